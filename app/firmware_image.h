// Reading a firmware file into the dialog's image pair (bytes, length), with
// the rules that keep the pair sound whatever happens to the file. Nothing
// here needs a window: the dialog supplies the path field and the message
// boxes through CImageLoadView.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "protocol/firmware_file.h"  // MAX_IMAGE_LEN, the protocol's length limit

inline constexpr const char* MSG_MEMORY_ERROR = "Memory error!";

// The file dialog's filter and the extension given to a name typed without one.
inline constexpr const char* IMAGE_FILE_FILTER = "Binary Files(*.bin)|*.bin";
inline constexpr const char* IMAGE_DEFAULT_EXT = "bin";

// What loading needs of the window.
class CImageLoadView {
 public:
  virtual ~CImageLoadView() = default;
  // Shows the path of the file being loaded in the read-only path field.
  virtual void SetPathText(const std::string& path) = 0;
  // Shows text in a modal message box and returns when it is dismissed.
  virtual void ShowMessage(const std::string& text) = 0;
};

using ImageBuffer = std::unique_ptr<unsigned char[]>;
// Allocates n bytes for an image; null when the memory cannot be had.
using ImageAllocator = ImageBuffer (*)(std::size_t n);
ImageBuffer AllocImage(std::size_t n);

// A name typed without an extension gets ".bin", unless a file of exactly
// that name exists (one picked from the list is taken as it is).
std::string ApplyDefaultExtension(const std::string& path);

// Reads the file at path into (image, length), in the dialog's order: the path
// field and the release of the old image come before the new buffer, whose
// allocation may fail ("Memory error!"). The command line's ReadFirmwareFile
// has no such order to keep. On success the file's bytes are held and 1 is
// returned. A file that cannot be opened, anything but a regular file (a
// folder, a named pipe, a device: refused without blocking), or one too large to
// announce is reported and leaves image, length and path field unchanged.
// Once the file is accepted the path field shows it and the old image is
// released; if the new one cannot be allocated or read, the failure is reported
// and no image is held (null, length 0). Returns 0 on every failure.
int LoadFirmwareFile(const std::string& path, ImageBuffer& image, std::int32_t& length, CImageLoadView& view,
                     ImageAllocator alloc = AllocImage);

