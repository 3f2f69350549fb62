// The updater's messages as the message tables lay them out, written for the
// tests apart from both the updater's builders and the controller's reader.
// The small cases are checked against bytes written out by hand
// (wire_test.cpp), so the larger messages built here can be trusted.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace pyrlen::sim::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes Head() { return {0xF0, 0x00, 0x20, 0x2B, 0x4D, 0x49, 0x44, 0x49, 0x7F}; }

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes Groups(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v & 0x7F), static_cast<std::uint8_t>((v >> 7) & 0x7F),
          static_cast<std::uint8_t>((v >> 14) & 0x7F), static_cast<std::uint8_t>((v >> 21) & 0x7F)};
}

inline std::uint32_t SumOf(const Bytes& bytes, std::size_t from = 0, std::size_t count = SIZE_MAX) {
  std::uint32_t sum = 0;
  for (std::size_t i = from; i < bytes.size() && i - from < count; ++i) sum += bytes[i];
  return sum;
}

inline Bytes Probe() { return Concat({Head(), {0x01, 0x09, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF7}}); }

inline Bytes WriteRequest(std::uint32_t length, std::uint32_t checksum) {
  return Concat({Head(), {0x02, 0x0D, 0x00, 0, 0, 0, 0, 0}, Groups(length), Groups(checksum), {0xF7}});
}

// A data packet for image bytes [from, from + n).
inline Bytes Packet(const Bytes& image, std::size_t from, std::size_t n) {
  const std::uint32_t follow = static_cast<std::uint32_t>(2 * n + 4);
  Bytes out = Concat({Head(), {0x03, static_cast<std::uint8_t>(follow & 0x7F), static_cast<std::uint8_t>(follow >> 7)}});
  for (std::size_t i = from; i < from + n; ++i) {
    out.push_back(image[i] & 0x7F);
    out.push_back(image[i] >> 7);
  }
  const Bytes sum = Groups(SumOf(image, from, n));
  out.insert(out.end(), sum.begin(), sum.end());
  out.push_back(0xF7);
  return out;
}

inline Bytes Packet(const Bytes& image) { return Packet(image, 0, image.size()); }

// Replies in their 11-byte form.
inline Bytes Reply(std::uint8_t command) { return Concat({Head(), {command, 0xF7}}); }
inline Bytes Ack() { return Reply(0x04); }
inline Bytes Nak() { return Reply(0x05); }
inline Bytes ImageOk() { return Reply(0x06); }
inline Bytes ImageBad() { return Reply(0x07); }
inline Bytes DeviceInfo() { return Concat({Head(), {0x02, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0xF7}}); }

// A test image whose bytes cover all values, top bit set and clear.
inline Bytes TestImage(std::size_t n) {
  Bytes image(n);
  for (std::size_t i = 0; i < n; ++i) image[i] = static_cast<std::uint8_t>((i * 37 + 11) & 0xFF);
  return image;
}

}  // namespace pyrlen::sim::testing
