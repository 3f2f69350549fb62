#include "protocol/firmware_file.h"

#include <new>

#include "protocol/image_file_reader.h"

namespace {

std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

}  // namespace

ImageBuffer AllocImage(std::size_t n) { return ImageBuffer(new (std::nothrow) unsigned char[n]); }

int LoadFirmwareFile(const std::string& path, ImageBuffer& image, std::int32_t& length, CImageLoadView& view,
                     ImageAllocator alloc) {
  // Only a regular file is opened, without blocking: choosing a named pipe or
  // a device must not freeze the window or the command line.
  pyrlen::files::ImageFileReader file;
  if (const auto error = file.Open(path)) {
    view.ShowMessage("Cannot open " + Quoted(path) + ": " + error.reason + ".");
    return 0;
  }
  // Refused here, while the previous image is still held: a length of 2^28 or
  // more cannot be announced in the write request's 28-bit field.
  const std::uint64_t fileLen = file.Size();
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
    view.ShowMemoryError(path, fileLen);
    return 0;
  }
  // Read to its end; a file that changes size meanwhile is refused.
  if (const auto error = file.ReadAll(buffer.get())) {
    view.ShowMessage("Cannot read " + Quoted(path) + ": " + error.reason + ".");
    return 0;
  }
  image = std::move(buffer);
  length = static_cast<std::int32_t>(n);
  return 1;
}
