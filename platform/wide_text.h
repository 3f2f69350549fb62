// Windows keeps names in UTF-16; the system's code keeps every text, paths
// included, in UTF-8. These convert at the edge, where a path goes to or comes
// from a wide (…W) function. The ANSI (…A) functions would see only the
// machine's ANSI code page, and a name outside it ("Прошивка-v2.bin" on a
// Western machine) would reach them as question marks.
#pragma once

#include <string>
#include <string_view>

namespace pyrlen {

std::wstring WideFromUtf8(std::string_view text);
std::string Utf8FromWide(std::wstring_view text);

// path as the wide file functions take it. A full path longer than MAX_PATH
// gets the "\\?\" form, which the wide functions accept at any length on
// every Windows version, without the registry switch that lifting the limit
// otherwise needs (Windows 10 1607+, LongPathsEnabled); a relative path is made
// full first, since that form admits no relative parts.
std::wstring WideFilePath(const std::string& path);

}  // namespace pyrlen
