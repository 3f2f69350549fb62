// The file dialog's side of choosing an image: its filter, and the extension
// given to a name typed without one.
#pragma once

#include <string>

inline constexpr const char* IMAGE_FILE_FILTER = "Binary Files(*.bin)|*.bin";
inline constexpr const char* IMAGE_DEFAULT_EXT = "bin";

// A name typed without an extension gets ".bin", unless a file of exactly
// that name exists (one picked from the list is taken as it is).
std::string ApplyDefaultExtension(const std::string& path);
