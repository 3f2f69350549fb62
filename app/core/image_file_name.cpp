#include "app/core/image_file_name.h"

#include <filesystem>

std::string ApplyDefaultExtension(const std::string& path) {
  // Taken as UTF-8 on every system: from plain chars, Windows' library would
  // read the name in the ANSI code page and miss a file named outside it.
  const std::filesystem::path p(std::u8string(path.begin(), path.end()));
  std::error_code ec;
  if (p.has_extension() || !p.has_filename() || std::filesystem::exists(p, ec)) return path;
  return path + "." + IMAGE_DEFAULT_EXT;
}
