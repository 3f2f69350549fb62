#include "platform/thread_name.h"

#include <algorithm>
#include <array>

#ifdef __linux__
#include <pthread.h>
#endif

namespace pyrlen::platform {

#ifdef __linux__

namespace {
// The kernel's TASK_COMM_LEN, with the terminating zero.
constexpr std::size_t NAME_BYTES = 16;
thread_local bool t_named = false;
}  // namespace

void NameThisThread(std::string_view name) {
  // A copy on the stack: the name needs its terminating zero, and a real-time
  // caller must not allocate. For the calling thread glibc makes this one
  // prctl(PR_SET_NAME), which never blocks.
  std::array<char, NAME_BYTES> text{};
  const std::size_t n = std::min(name.size(), NAME_BYTES - 1);
  std::copy_n(name.data(), n, text.data());
  ::pthread_setname_np(::pthread_self(), text.data());
  t_named = true;
}

void NameThisThreadOnce(std::string_view name) {
  if (!t_named) NameThisThread(name);
}

std::string ThisThreadName() {
  std::array<char, NAME_BYTES> text{};
  if (::pthread_getname_np(::pthread_self(), text.data(), text.size()) != 0) return {};
  return std::string(text.data());
}

#else

void NameThisThread(std::string_view /*name*/) {}
void NameThisThreadOnce(std::string_view /*name*/) {}
std::string ThisThreadName() { return {}; }

#endif

}  // namespace pyrlen::platform
