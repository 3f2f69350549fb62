#include "app/core/image_file_name.h"

#include <filesystem>

#ifdef _WIN32
#include <windows.h>

#include <vector>

#include "platform/wide_text.h"
#else
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#endif

std::string ApplyDefaultExtension(const std::string& path) {
  // Taken as UTF-8 on every system: from plain chars, Windows' library would
  // read the name in the ANSI code page and miss a file named outside it.
  const std::filesystem::path p(std::u8string(path.begin(), path.end()));
  std::error_code ec;
  if (p.has_extension() || !p.has_filename() || std::filesystem::exists(p, ec)) return path;
  return path + "." + IMAGE_DEFAULT_EXT;
}

#ifdef _WIN32

// Through the wide function: the ANSI one would turn a name outside the ANSI
// code page into question marks.
std::string FullPath(const std::string& path) {
  // Room for a path of any length the file functions take (32767 characters).
  constexpr DWORD LONGEST_PATH = 32768;
  const std::wstring wide = pyrlen::WideFromUtf8(path);
  std::vector<wchar_t> full(LONGEST_PATH);
  const DWORD n = GetFullPathNameW(wide.c_str(), LONGEST_PATH, full.data(), nullptr);
  return n > 0 && n < LONGEST_PATH ? pyrlen::Utf8FromWide({full.data(), n}) : path;
}

#else

namespace {

// The home folder of user, or of the one running the program when user is
// empty ($HOME first, as the shell would); empty when there is none.
std::string HomeOf(const std::string& user) {
  if (user.empty()) {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  }
  const passwd* entry = user.empty() ? getpwuid(getuid()) : getpwnam(user.c_str());
  return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

}  // namespace

std::string FullPath(const std::string& path) {
  std::string expanded = path;
  // Only a leading folder is a home folder; a file named "~" is a file.
  if (const std::size_t slash = path.find('/'); !path.empty() && path[0] == '~' && slash != std::string::npos) {
    const std::string home = HomeOf(path.substr(1, slash - 1));
    if (!home.empty()) expanded = home + path.substr(slash);
  }
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::absolute(std::filesystem::path(expanded), ec);
  if (ec) return path;
  return full.lexically_normal().string();
}

#endif
