// The file dialog's side of choosing an image: its filter, the extension
// given to a name typed without one, and the full path it gives.
#pragma once

#include <string>

inline constexpr const char* IMAGE_FILE_FILTER = "Binary Files(*.bin)|*.bin";
inline constexpr const char* IMAGE_DEFAULT_EXT = "bin";

// A name typed without an extension gets ".bin", unless a file of exactly
// that name exists (one picked from the list is taken as it is).
std::string ApplyDefaultExtension(const std::string& path);

// The full path of a file named on the command line or dropped, as the file
// dialog would give it (UTF-8): made absolute from the current folder, with
// "." and ".." taken out; on Linux a leading "~/" or "~user/" is the home
// folder, on Windows the platform's own rules apply (GetFullPathNameW). The
// path as given when it cannot be made full.
std::string FullPath(const std::string& path);
