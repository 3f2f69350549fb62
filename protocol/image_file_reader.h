// Opening and reading the file that holds a firmware image, for the window and
// the command line alike. Only a regular file is read: a named pipe, a device
// or a folder is refused by its type before anything is read from it, so that
// choosing one never blocks. The whole file is read, and a file whose size
// changes meanwhile is refused: the image sent must be one whole version of it.
#pragma once

#include <cstdint>
#include <string>

namespace pyrlen::files {

// Which step failed, so that callers can word it ("Cannot open", "Cannot read").
enum class ImageFileStep { Open, Read };

struct ImageFileError {
  ImageFileStep step = ImageFileStep::Open;
  // Why, for people, without the file name: "it is a folder, not a file".
  std::string reason;
  explicit operator bool() const { return !reason.empty(); }
};

class ImageFileReader {
 public:
  ImageFileReader() = default;
  ~ImageFileReader();
  ImageFileReader(const ImageFileReader&) = delete;
  ImageFileReader& operator=(const ImageFileReader&) = delete;

  // Opens path when it names a regular file and learns its size.
  ImageFileError Open(const std::string& path);
  // The size found by Open.
  std::uint64_t Size() const { return size_; }
  // Reads exactly Size() bytes into to, then makes sure that the file ends
  // there and still has that size.
  ImageFileError ReadAll(unsigned char* to);

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace pyrlen::files
