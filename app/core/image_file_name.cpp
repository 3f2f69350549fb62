#include "app/core/image_file_name.h"

#include <filesystem>

std::string ApplyDefaultExtension(const std::string& path) {
  const std::filesystem::path p(path);
  std::error_code ec;
  if (p.has_extension() || !p.has_filename() || std::filesystem::exists(p, ec)) return path;
  return path + "." + IMAGE_DEFAULT_EXT;
}
