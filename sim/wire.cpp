/*
 * Builds the controller's replies and takes the updater's messages apart by fixed byte positions.
 * CommandOf tests the head and the closing F7 and yields the command byte; the readers test
 * neither, so that call belongs before them. Each reader then settles the length first, because
 * the later checks index straight into the message, and stops at the first failed check with its
 * text. No state is kept between calls.
 */
#include "sim/wire.h"

#include <cstdarg>
#include <cstdio>

#include "protocol/sysex_messages.h"

namespace pyrlen::sim::wire {

namespace {

// The text is cut at 239 characters; vsnprintf still terminates it.
__attribute__((format(printf, 1, 2))) std::string Format(const char* fmt, ...) {
  char buf[240];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  return buf;
}

// Every byte between F0 and F7 must be below 80, or it is a status byte that
// a MIDI link would have taken as the end of the message.
std::string CheckSevenBit(Bytes message) {
  for (std::size_t i = 1; i + 1 < message.size(); ++i) {
    if (message[i] >= 0x80) return Format("byte %02X at position %zu is not a 7-bit data byte", message[i], i);
  }
  return {};
}

// Needs at least 13 bytes, or the subtraction wraps, and 7-bit data, since the two field bytes are
// joined unmasked. Both callers make sure of this first.
std::string CheckLengthField(Bytes message) {
  const std::uint32_t field = message[10] | (static_cast<std::uint32_t>(message[11]) << 7);
  // 13 is the head (9), command, length field (2) and F7. A 1041-byte packet leaves 1028, sent as
  // 04 08: 4 + 8 * 128.
  const std::size_t follow = message.size() - 13;
  if (field != follow) {
    return Format("length field %02X %02X says %u bytes follow it, but %zu do", message[10], message[11], field,
                  follow);
  }
  return {};
}

// Both ends of the range are included, and the caller must have checked that the message reaches
// position `to`.
std::string CheckZeros(Bytes message, std::size_t from, std::size_t to, const char* what) {
  for (std::size_t i = from; i <= to; ++i) {
    if (message[i] != 0) return Format("%s: byte %02X at position %zu should be 00", what, message[i], i);
  }
  return {};
}

std::string CheckFixedLayout(Bytes message, std::size_t expected_length, const char* what) {
  if (message.size() != expected_length) {
    return Format("%s of %zu bytes, expected %zu", what, message.size(), expected_length);
  }
  if (auto e = CheckSevenBit(message); !e.empty()) return e;
  return CheckLengthField(message);
}

}  // namespace

std::vector<std::uint8_t> MakeReply(std::uint8_t command) {
  std::vector<std::uint8_t> out(SYSEX_HEAD, SYSEX_HEAD + SYSEX_HEAD_LEN);
  out.push_back(command);
  out.push_back(SYSEX_END);
  return out;
}

std::vector<std::uint8_t> MakeDeviceInfo(const std::array<std::uint8_t, 4>& payload) {
  std::vector<std::uint8_t> out(SYSEX_HEAD, SYSEX_HEAD + SYSEX_HEAD_LEN);
  out.push_back(CMD_DEVICE_INFO);
  out.push_back(0x04);  // length field: four payload bytes follow
  out.push_back(0x00);
  // The mask keeps a payload byte from turning into a status byte, which would end the SysEx
  // early.
  for (std::uint8_t b : payload) out.push_back(b & 0x7F);
  out.push_back(SYSEX_END);
  return out;
}

std::uint32_t Sum(Bytes bytes) {
  std::uint32_t sum = 0;
  for (std::uint8_t b : bytes) sum += b;
  return sum;
}

// 38 17 00 00 gives 0x38 + 0x17 * 128 = 3000. Fewer than four bytes count as if the missing high
// groups were zero.
std::uint32_t Read7BitGroups(Bytes four) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4 && i < four.size(); ++i) v |= static_cast<std::uint32_t>(four[i] & 0x7F) << (7 * i);
  return v;
}

std::optional<std::uint8_t> CommandOf(Bytes message) {
  // Room for the head, a command and F7; it also keeps the indexing and back() below within the
  // message.
  if (message.size() < static_cast<std::size_t>(SYSEX_HEAD_LEN) + 2) return std::nullopt;
  for (int i = 0; i < SYSEX_HEAD_LEN; ++i) {
    if (message[static_cast<std::size_t>(i)] != SYSEX_HEAD[i]) return std::nullopt;
  }
  if (message.back() != SYSEX_END) return std::nullopt;
  return message[SYSEX_HEAD_LEN];
}

std::string CheckProbe(Bytes message) {
  if (auto e = CheckFixedLayout(message, PROBE_LEN, "probe"); !e.empty()) return e;
  return CheckZeros(message, 12, 20, "probe");
}

// `out` is written only once every check has passed.
std::string ReadWriteRequest(Bytes message, WriteRequest& out) {
  if (auto e = CheckFixedLayout(message, WRITE_REQUEST_LEN, "write request"); !e.empty()) return e;
  if (auto e = CheckZeros(message, 12, 16, "write request"); !e.empty()) return e;
  out.length = Read7BitGroups(message.subspan(17, 4));
  out.checksum = Read7BitGroups(message.subspan(21, 4));
  return {};
}

// `out` is cleared first but filled along the way, so after an error it may hold some or all of
// the image bytes; only an empty return makes it valid.
std::string ReadDataPacket(Bytes message, DataPacket& out) {
  out.image_bytes.clear();
  out.checksum_field = 0;
  // Head, command, length field, at least one split byte, checksum, F7.
  if (message.size() < 19) return Format("packet of %zu bytes, the shortest (one image byte) has 19", message.size());
  if (auto e = CheckSevenBit(message); !e.empty()) return e;
  if (auto e = CheckLengthField(message); !e.empty()) return e;
  // 17 bytes are not image data: the 12 before it, the four checksum groups and F7.
  const std::size_t split_len = message.size() - 17;
  if (split_len % 2 != 0) return Format("packet of %zu bytes holds an odd number of split bytes", message.size());
  const std::size_t n = split_len / 2;
  if (n > kMaxPacketImageBytes) return Format("packet carries %zu image bytes, more than 512", n);
  out.image_bytes.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t pos = 12 + 2 * i;
    const std::uint8_t low = message[pos];
    const std::uint8_t top = message[pos + 1];
    if (top > 0x01) {
      return Format("split byte %zu (position %zu): top part %02X, must be 00 or 01", i, pos + 1, top);
    }
    // Each image byte travels as its low seven bits, then its top bit: C5 arrives as 45 01.
    out.image_bytes.push_back(static_cast<std::uint8_t>(low | (top << 7)));
  }
  out.checksum_field = Read7BitGroups(message.subspan(12 + 2 * n, 4));
  const std::uint32_t sum = Sum(out.image_bytes);
  // No mask is needed: 512 bytes of FF sum to 130560, far below 28 bits.
  if (sum != out.checksum_field) {
    return Format("packet checksum field says %s, the %zu image bytes sum to %s", Hex(out.checksum_field, 8).c_str(),
                  n, Hex(sum, 8).c_str());
  }
  return {};
}

// The direction picks the table, so a byte known only from the other side falls through to its
// number.
std::string CommandName(std::uint8_t command, bool from_updater) {
  if (from_updater) {
    switch (command) {
      case CMD_PROBE: return "probe";
      case CMD_WRITE_REQUEST: return "write request";
      case CMD_DATA: return "packet";
      default: break;
    }
  } else {
    switch (command) {
      case CMD_DEVICE_INFO: return "device info";
      case CMD_ACK: return "ACK";
      case CMD_NAK: return "NAK";
      case CMD_IMAGE_OK: return "IMAGE_OK";
      case CMD_IMAGE_BAD: return "IMAGE_BAD";
      default: break;
    }
  }
  return Format("command %02X", command);
}

std::string DescribeReply(Bytes reply) {
  const auto command = CommandOf(reply);
  const std::string name = command ? CommandName(*command, false) : std::string("foreign message");
  return Format("%s (%zu bytes)", name.c_str(), reply.size());
}

// `digits` is a minimum that leaves out the 0x: 130560 with 8 gives 0x0001FE00, and a longer value
// is not cut.
std::string Hex(std::uint32_t value, int digits) { return Format("0x%0*X", digits, value); }

}  // namespace pyrlen::sim::wire
