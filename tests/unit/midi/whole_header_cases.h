// Replies as a driver that fills whole-size input headers hands them over
// (the platform's own functions on Windows: a header comes back when it is
// full or holds the F7 that ends a message), and the messages that the port
// layer must hand to the protocol from them: the same as from the Linux
// service's 4-byte pieces of the same bytes. Shared by the Linux test, which
// also runs the bytes through the service, and the Windows test under Wine.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

namespace pyrlen::midi::test {

using HeaderBytes = std::vector<std::uint8_t>;

// The 11-byte acknowledgement and the 17-byte device-info reply of the
// message tables (payload bytes 12..15 arbitrary).
inline const HeaderBytes WHOLE_ACK{0xF0, 0x00, 0x20, 0x2B, 0x4D, 0x49, 0x44, 0x49, 0x7F, 0x04, 0xF7};
inline const HeaderBytes WHOLE_DEVICE_INFO{0xF0, 0x00, 0x20, 0x2B, 0x4D, 0x49, 0x44, 0x49, 0x7F,
                                           0x02, 0x04, 0x00, 0x11, 0x22, 0x33, 0x44, 0xF7};

// A SysEx message of n bytes: F0, data bytes counting up, F7.
inline HeaderBytes WholeSysEx(std::size_t n) {
  HeaderBytes m(n);
  m.front() = 0xF0;
  for (std::size_t i = 1; i + 1 < n; ++i) m[i] = static_cast<std::uint8_t>(i & 0x7F);
  m.back() = 0xF7;
  return m;
}

inline HeaderBytes Concat(std::initializer_list<HeaderBytes> parts) {
  HeaderBytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// bytes in headers of at most `size` bytes each, as a driver fills them.
inline std::vector<HeaderBytes> InHeadersOf(const HeaderBytes& bytes, std::size_t size) {
  std::vector<HeaderBytes> headers;
  for (std::size_t at = 0; at < bytes.size(); at += size)
    headers.emplace_back(bytes.begin() + at, bytes.begin() + std::min(bytes.size(), at + size));
  return headers;
}

inline std::vector<HeaderBytes> Headers(std::initializer_list<std::vector<HeaderBytes>> parts) {
  std::vector<HeaderBytes> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

struct WholeHeaderCase {
  std::string description;
  std::vector<HeaderBytes> headers;  // the bytes each header recorded, in order
  std::vector<HeaderBytes> expected;
  std::int32_t assembly_after = 0;  // bytes of an unfinished message left behind
};

inline void PrintTo(const WholeHeaderCase& c, std::ostream* os) { *os << c.description; }

inline constexpr std::size_t WHOLE_HEADER_SIZE = 1100;

inline std::vector<WholeHeaderCase> WholeHeaderCases() {
  const HeaderBytes m1200 = WholeSysEx(1200);
  return {
      {"a reply in a header of its own", {WHOLE_ACK}, {WHOLE_ACK}},
      {"the probe's two replies, one header each", {WHOLE_ACK, WHOLE_DEVICE_INFO}, {WHOLE_ACK, WHOLE_DEVICE_INFO}},
      {"two replies in one header (a driver that does not return the header at F7)",
       {Concat({WHOLE_ACK, WHOLE_DEVICE_INFO})},
       {WHOLE_ACK, WHOLE_DEVICE_INFO}},
      {"a reply over headers of 3 bytes each (a driver that hands over every USB-MIDI packet)",
       InHeadersOf(WHOLE_DEVICE_INFO, 3),
       {WHOLE_DEVICE_INFO}},
      {"a reply over headers of 5 bytes each, across the 4-byte pieces", InHeadersOf(WHOLE_DEVICE_INFO, 5),
       {WHOLE_DEVICE_INFO}},
      {"1099 bytes, the most that fits, in one header", {WholeSysEx(1099)}, {WholeSysEx(1099)}},
      {"1200 bytes over a full header and the rest: 1096 assembled, nothing handed over",
       InHeadersOf(m1200, WHOLE_HEADER_SIZE),
       {},
       1096},
      {"after a message too long to assemble, the next reply is handed over",
       Headers({InHeadersOf(m1200, WHOLE_HEADER_SIZE), {WHOLE_ACK}}),
       {WHOLE_ACK}},
      {"a reply cut off after 8 bytes is dropped when the next one starts in the same header",
       {Concat({HeaderBytes(WHOLE_ACK.begin(), WHOLE_ACK.begin() + 8), WHOLE_DEVICE_INFO})},
       {WHOLE_DEVICE_INFO}},
      {"real-time bytes inside a reply are skipped",
       {Concat({HeaderBytes(WHOLE_ACK.begin(), WHOLE_ACK.begin() + 5), {0xF8, 0xFE},
                HeaderBytes(WHOLE_ACK.begin() + 5, WHOLE_ACK.end())})},
       {WHOLE_ACK}},
      {"a status byte ends an unfinished reply; what follows up to the next F0 is dropped",
       {Concat({HeaderBytes(WHOLE_ACK.begin(), WHOLE_ACK.begin() + 6), {0x90, 0x3C, 0x40}, WHOLE_DEVICE_INFO})},
       {WHOLE_DEVICE_INFO}},
      {"headers that recorded nothing change nothing", {{}, WHOLE_ACK, {}}, {WHOLE_ACK}},
  };
}

}  // namespace pyrlen::midi::test
