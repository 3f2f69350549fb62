#include "protocol/firmware_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

std::string Reason(int error) { return std::strerror(error); }

}  // namespace

FirmwareFileResult ReadFirmwareFile(const std::filesystem::path& path, std::vector<unsigned char>& image) {
  const std::string shown = path.string();
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(shown.c_str(), "rb"));
  if (!file) return {FirmwareFileStatus::CannotOpen, "Cannot open " + shown + ": " + Reason(errno) + "."};

  std::error_code ec;
  if (std::filesystem::is_directory(path, ec))
    return {FirmwareFileStatus::CannotOpen, "Cannot open " + shown + ": it is a folder, not a file."};
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return {FirmwareFileStatus::CannotRead, "Cannot read " + shown + ": " + ec.message() + "."};
  if (size > MAX_IMAGE_LEN)
    return {FirmwareFileStatus::TooLarge, "Cannot use " + shown + ": the file has " + std::to_string(size) +
                                              " bytes, but a firmware image must be smaller than 256 MiB (" +
                                              std::to_string(MAX_IMAGE_LEN + 1) + " bytes)."};

  std::vector<unsigned char> bytes(static_cast<std::size_t>(size));
  const std::size_t got = bytes.empty() ? 0 : std::fread(bytes.data(), 1, bytes.size(), file.get());
  if (got != bytes.size() || std::ferror(file.get()))
    return {FirmwareFileStatus::CannotRead, "Cannot read " + shown + ": " +
                                                (std::ferror(file.get()) ? Reason(errno) : "the file became shorter") +
                                                "."};
  image = std::move(bytes);
  return {};
}
