#include "protocol/image_file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <io.h>
#include <windows.h>

#include "platform/wide_text.h"
#endif

namespace pyrlen::files {

namespace {

ImageFileError Failed(ImageFileStep step, std::string reason) { return {step, std::move(reason)}; }
ImageFileError FromErrno(ImageFileStep step, int error) { return {step, std::strerror(error)}; }

// Why a file of this type is not read as an image; empty for a regular file.
std::string WrongType(mode_t mode) {
  if (S_ISREG(mode)) return {};
  if (S_ISDIR(mode)) return "it is a folder, not a file";
  if (S_ISFIFO(mode)) return "it is a named pipe (FIFO), not a regular file";
  if (S_ISCHR(mode)) return "it is a character device, not a regular file";
#ifndef _WIN32
  if (S_ISBLK(mode)) return "it is a block device, not a regular file";
  if (S_ISSOCK(mode)) return "it is a socket, not a regular file";
#endif
  return "it is not a regular file";
}

}  // namespace

ImageFileReader::~ImageFileReader() {
  if (fd_ >= 0) ::close(fd_);
}

ImageFileError ImageFileReader::Open(const std::string& path) {
  // The type is looked at before opening: opening some devices already does
  // something (a tape rewinds, a modem line is raised).
  struct stat st {};
#ifdef _WIN32
  // Names are UTF-16 on Windows: the path goes to the wide functions, in the
  // form that has no length limit. The C runtime's stat is not used, as it
  // refuses the "?" of that form.
  const std::wstring widePath = pyrlen::WideFilePath(path);
  const DWORD attributes = GetFileAttributesW(widePath.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return Failed(ImageFileStep::Open, WrongType(S_IFDIR));
  // In binary mode: the C runtime would otherwise translate line ends.
  const int fd = ::_wopen(widePath.c_str(), O_RDONLY | O_BINARY);
#else
  if (::stat(path.c_str(), &st) != 0) return FromErrno(ImageFileStep::Open, errno);
  if (std::string why = WrongType(st.st_mode); !why.empty()) return Failed(ImageFileStep::Open, why);

  // Without blocking, in case the path names something else by now: opening a
  // named pipe for reading would otherwise wait for a writer for ever.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
#endif
  if (fd < 0) return FromErrno(ImageFileStep::Open, errno);
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  // The file that is open is what counts, not whatever the path names now.
  if (::fstat(fd_, &st) != 0) return FromErrno(ImageFileStep::Open, errno);
  if (std::string why = WrongType(st.st_mode); !why.empty()) return Failed(ImageFileStep::Open, why);
#ifndef _WIN32
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) return FromErrno(ImageFileStep::Open, errno);
#endif
  size_ = static_cast<std::uint64_t>(st.st_size);
  return {};
}

ImageFileError ImageFileReader::ReadAll(unsigned char* to) {
  if (fd_ < 0) return Failed(ImageFileStep::Read, "the file is not open");
  std::uint64_t got = 0;
  while (got < size_) {
    const ssize_t n = ::read(fd_, to + got, static_cast<std::size_t>(size_ - got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FromErrno(ImageFileStep::Read, errno);
    if (n == 0) return Failed(ImageFileStep::Read, "the file became shorter while it was read");
    got += static_cast<std::uint64_t>(n);
  }
  unsigned char extra = 0;
  for (;;) {
    const ssize_t n = ::read(fd_, &extra, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FromErrno(ImageFileStep::Read, errno);
    if (n > 0) return Failed(ImageFileStep::Read, "the file grew while it was read");
    break;
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return FromErrno(ImageFileStep::Read, errno);
  if (static_cast<std::uint64_t>(st.st_size) != size_)
    return Failed(ImageFileStep::Read, "the file changed size while it was read");
  return {};
}

}  // namespace pyrlen::files
