#include "app/win32/last_update_log.h"

#include <windows.h>

#include <shlobj.h>

#include <utility>

namespace {

constexpr wchar_t FILE_NAME[] = L"last-update.log";
// An entry is one short line and its numbers; anything longer is not ours.
constexpr DWORD MAX_ENTRY_BYTES = 64 * 1024;

// The known folder rather than the LOCALAPPDATA variable, which whoever
// started the program may have changed or left out; through the shell32 entry
// point that needs no COM allocator (SHGetKnownFolderPath's result is freed
// with CoTaskMemFree from ole32, a DLL this program does not otherwise load).
std::wstring LocalAppDataFolder() {
  wchar_t path[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path)) || path[0] == 0)
    return {};
  return std::wstring(path) + L"\\Pyrlen";
}

class CFileHandle {
 public:
  explicit CFileHandle(HANDLE handle) : m_hFile(handle) {}
  ~CFileHandle() {
    if (m_hFile != INVALID_HANDLE_VALUE) CloseHandle(m_hFile);
  }
  CFileHandle(const CFileHandle&) = delete;
  CFileHandle& operator=(const CFileHandle&) = delete;
  HANDLE Get() const { return m_hFile; }
  bool IsOpen() const { return m_hFile != INVALID_HANDLE_VALUE; }

 private:
  HANDLE m_hFile;
};

}  // namespace

CLastUpdateLogFile::CLastUpdateLogFile() : CLastUpdateLogFile(LocalAppDataFolder()) {}

CLastUpdateLogFile::CLastUpdateLogFile(std::wstring folder)
    : m_strFolder(std::move(folder)), m_strPath(m_strFolder.empty() ? L"" : m_strFolder + L"\\" + FILE_NAME) {}

std::optional<std::string> CLastUpdateLogFile::Read() {
  if (m_strPath.empty()) return std::nullopt;
  CFileHandle file(CreateFileW(m_strPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.IsOpen()) return std::nullopt;
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.Get(), &size) || size.QuadPart > MAX_ENTRY_BYTES) return std::nullopt;
  std::string text(static_cast<std::size_t>(size.QuadPart), '\0');
  DWORD got = 0;
  if (!text.empty() && !ReadFile(file.Get(), text.data(), static_cast<DWORD>(text.size()), &got, nullptr))
    return std::nullopt;
  text.resize(got);
  return text;
}

int CLastUpdateLogFile::Write(const std::string& entry) {
  if (m_strPath.empty()) return 0;
  if (!CreateDirectoryW(m_strFolder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return 0;
  CFileHandle file(
      CreateFileW(m_strPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.IsOpen()) return 0;
  DWORD written = 0;
  if (!WriteFile(file.Get(), entry.data(), static_cast<DWORD>(entry.size()), &written, nullptr) ||
      written != entry.size())
    return 0;
  // The session's end writes this just before the process is ended and the
  // machine may go down: the entry must be on the disk, not in a cache.
  return FlushFileBuffers(file.Get()) ? 1 : 0;
}

void CLastUpdateLogFile::Clear() {
  if (!m_strPath.empty()) DeleteFileW(m_strPath.c_str());
}
