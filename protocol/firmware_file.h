// Reading a firmware file into an image pair (bytes, length), for the window
// and pyrlen-flash alike: raw bytes, any extension, no content check. The one
// limit is the protocol's: the write request carries the length in 28 bits,
// so an image of 256 MiB or more cannot be announced. Only a regular file is
// read, whole, and its size must not change meanwhile
// (protocol/image_file_reader.h). What the user is told goes through
// CImageLoadView: the window shows message boxes, pyrlen-flash prints lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

inline constexpr std::uint64_t MAX_IMAGE_LEN = (std::uint64_t{1} << 28) - 1;

inline constexpr const char* MSG_MEMORY_ERROR = "Memory error!";

// What loading needs of its caller.
class CImageLoadView {
 public:
  virtual ~CImageLoadView() = default;
  // Shows the path of the file being loaded (the window's read-only path field).
  virtual void SetPathText(const std::string& path) = 0;
  // Tells the user text and returns when it has been seen (a modal box).
  virtual void ShowMessage(const std::string& text) = 0;
  // The image of size bytes cannot be held. The window says only "Memory
  // error!"; a view with room for more may name the file and its size.
  virtual void ShowMemoryError(const std::string& path, std::uint64_t size) {
    (void)path;
    (void)size;
    ShowMessage(MSG_MEMORY_ERROR);
  }
};

using ImageBuffer = std::unique_ptr<unsigned char[]>;
// Allocates n bytes for an image; null when the memory cannot be had.
using ImageAllocator = ImageBuffer (*)(std::size_t n);
ImageBuffer AllocImage(std::size_t n);

// Reads the file at path into (image, length), in the window's order: the path
// field and the release of the old image come before the new buffer, whose
// allocation may fail ("Memory error!"). On success the file's bytes are held
// and 1 is returned. A file that cannot be opened, anything but a regular file
// (a folder, a named pipe, a device: refused without blocking), or one too
// large to announce is reported and leaves image, length and path field
// unchanged. Once the file is accepted the path field shows it and the old
// image is released; if the new one cannot be allocated or read, the failure
// is reported and no image is held (null, length 0). Returns 0 on every failure.
int LoadFirmwareFile(const std::string& path, ImageBuffer& image, std::int32_t& length, CImageLoadView& view,
                     ImageAllocator alloc = AllocImage);
