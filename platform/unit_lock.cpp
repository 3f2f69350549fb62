#include "platform/unit_lock.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#ifdef _WIN32
#include "platform/types.h"
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

std::string UnitLockFileName(std::string_view key) {
  std::string name = "pyrlen-unit-";
  for (const char c : key) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '.' || b == '_' ||
        b == '-') {
      name += c;
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", b);
      name += escaped;
    }
  }
  return name;
}

#ifdef _WIN32

int CUnitLock::TryTake(std::string_view key) {
  Release();
  // A named object lives as long as a handle to it: whoever made it first
  // holds the unit until it closes the handle or ends.
  const std::string name = "Local\\" + UnitLockFileName(key);
  HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
  if (mutex != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    return 0;
  }
  m_hMutex = mutex;
  m_bHeld = true;
  return 1;
}

void CUnitLock::Release() {
  if (m_hMutex != nullptr) CloseHandle(static_cast<HANDLE>(m_hMutex));
  m_hMutex = nullptr;
  m_bHeld = false;
}

#else

namespace {

// PYRLEN_LOCK_DIR where set, else /run/lock, shared by every user of the
// machine, else the temporary folder.
std::filesystem::path LockFolder() {
  if (const char* dir = std::getenv("PYRLEN_LOCK_DIR"); dir != nullptr && *dir != '\0') return dir;
  if (::access("/run/lock", W_OK | X_OK) == 0) return "/run/lock";
  std::error_code ec;
  const std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : temp;
}

}  // namespace

int CUnitLock::TryTake(std::string_view key) {
  Release();
  const std::filesystem::path path = LockFolder() / UnitLockFileName(key);
  // Read-only is enough for flock, so a lock file another user made serves
  // too; never through a link someone left in the shared folder.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    m_bHeld = true;  // no lock to be had: nothing to wait for either
    return 1;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return 0;
  }
  m_nFd = fd;
  m_bHeld = true;
  return 1;
}

void CUnitLock::Release() {
  if (m_nFd >= 0) ::close(m_nFd);
  m_nFd = -1;
  m_bHeld = false;
}

#endif
