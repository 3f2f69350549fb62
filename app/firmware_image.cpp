#include "app/firmware_image.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>

namespace {

struct CFileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using CFileHandle = std::unique_ptr<std::FILE, CFileCloser>;

std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

}  // namespace

ImageBuffer AllocImage(std::size_t n) { return ImageBuffer(new (std::nothrow) unsigned char[n]); }

std::string ApplyDefaultExtension(const std::string& path) {
  const std::filesystem::path p(path);
  std::error_code ec;
  if (p.has_extension() || !p.has_filename() || std::filesystem::exists(p, ec)) return path;
  return path + "." + IMAGE_DEFAULT_EXT;
}

int LoadFirmwareFile(const std::string& path, ImageBuffer& image, std::int32_t& length, CImageLoadView& view,
                     ImageAllocator alloc) {
  CFileHandle file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    const int err = errno;
    view.ShowMessage("Cannot open " + Quoted(path) + ": " + std::strerror(err) + ".");
    return 0;
  }
  // The length of the file that is open, not of whatever the path names by now.
  struct stat st {};
  if (fstat(fileno(file.get()), &st) != 0) {
    const int err = errno;
    view.ShowMessage("Cannot open " + Quoted(path) + ": " + std::strerror(err) + ".");
    return 0;
  }
  if (S_ISDIR(st.st_mode)) {
    view.ShowMessage("Cannot open " + Quoted(path) + ": it is a folder, not a file.");
    return 0;
  }
  // Refused here, while the previous image is still held: a length of 2^28 or
  // more cannot be announced in the write request's 28-bit field.
  const auto fileLen = static_cast<std::uint64_t>(st.st_size);
  if (fileLen > MAX_IMAGE_LEN) {
    view.ShowMessage("Cannot use " + Quoted(path) + ": the file has " + std::to_string(fileLen) +
                     " bytes, but a firmware image must be smaller than 256 MiB (" +
                     std::to_string(MAX_IMAGE_LEN + 1) + " bytes).");
    return 0;
  }

  view.SetPathText(path);
  // The old image goes before the new one is allocated, so two never compete
  // for memory; from here on a failure leaves no image at all.
  image.reset();
  length = 0;

  const auto n = static_cast<std::size_t>(fileLen);
  ImageBuffer buffer = alloc(n);
  if (!buffer) {
    view.ShowMessage(MSG_MEMORY_ERROR);
    return 0;
  }
  if (n > 0) {
    const std::size_t got = std::fread(buffer.get(), 1, n, file.get());
    if (got != n) {
      const int err = errno;
      const std::string reason =
          std::ferror(file.get()) ? std::string(std::strerror(err)) : "the file ended before its announced length";
      view.ShowMessage("Cannot read " + Quoted(path) + ": " + reason + ".");
      return 0;
    }
  }
  image = std::move(buffer);
  length = static_cast<std::int32_t>(n);
  return 1;
}
