// Text as a JSON string literal, for pyrlen-flash's --json lines.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace pyrlen::cli {

// "text" with quotes, backslashes and control characters escaped. Bytes from
// 0x80 up pass as they are: the MIDI services hand out UTF-8 names.
inline std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace pyrlen::cli
