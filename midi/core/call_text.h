// "operation(arg)" for the call log, in storage of its own: the send path and
// Sleep note a call for every packet, and that must not allocate.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <string_view>

namespace pyrlen::midi::detail {

class WithArg {
 public:
  WithArg(std::string_view operation, std::uint64_t arg) {
    const int n = std::snprintf(text_.data(), text_.size(), "%.*s(%llu)", static_cast<int>(operation.size()),
                                operation.data(), static_cast<unsigned long long>(arg));
    length_ = n < 0 ? 0 : std::min(static_cast<std::size_t>(n), text_.size() - 1);
  }
  operator std::string_view() const { return {text_.data(), length_}; }

 private:
  std::array<char, 64> text_{};
  std::size_t length_ = 0;
};

}  // namespace pyrlen::midi::detail
