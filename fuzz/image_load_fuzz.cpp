// Image loading fed arbitrary file contents, through LoadFirmwareFile as the
// window and pyrlen-flash use it. The file lives in memory (memfd), so a run
// costs no disk. Checked: the pair (buffer, length) holds exactly the file's
// bytes, and nothing is reported.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/firmware_file.h"

namespace {

class SilentView final : public CImageLoadView {
 public:
  void SetPathText(const std::string& path) override { shown = path; }
  void ShowMessage(const std::string& text) override { messages.push_back(text); }
  std::string shown;
  std::vector<std::string> messages;
};

int g_fd = -1;
std::string g_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_fd = memfd_create("pyrlen-image", 0);
  if (g_fd < 0) std::abort();
  g_path = "/proc/self/fd/" + std::to_string(g_fd);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (ftruncate(g_fd, 0) != 0 || pwrite(g_fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();

  ImageBuffer held;
  std::int32_t length = -1;
  SilentView view;
  if (LoadFirmwareFile(g_path, held, length, view) != 1 || !view.messages.empty()) std::abort();
  if (length != static_cast<std::int32_t>(size) || (size != 0 && std::memcmp(held.get(), data, size) != 0))
    std::abort();
  return 0;
}
