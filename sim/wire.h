// The controller's own reading and writing of the SysEx protocol. Written
// apart from the updater's message builders and checksums on purpose: a peer
// that reads the layouts independently catches mistakes on either side. It
// takes only the constants from protocol/sysex_messages.h (the head, the
// command bytes, the fixed lengths); the tests of both sides spell those
// bytes out themselves, so a wrong constant does not go unnoticed either.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pyrlen::sim::wire {

using Bytes = std::span<const std::uint8_t>;

// Replies are sent in their shortest form: head, command byte, F7.
inline constexpr std::size_t kReplyLength = 11;
inline constexpr std::size_t kDeviceInfoLength = 17;
inline constexpr std::size_t kMaxPacketImageBytes = 512;
inline constexpr std::size_t kMaxPacketLength = 2 * kMaxPacketImageBytes + 17;

// What the device-info reply carries in its four payload bytes; the updater
// does not interpret them.
inline constexpr std::array<std::uint8_t, 4> kDeviceInfoPayload = {0x01, 0x00, 0x00, 0x00};

std::vector<std::uint8_t> MakeReply(std::uint8_t command);
std::vector<std::uint8_t> MakeDeviceInfo(const std::array<std::uint8_t, 4>& payload = kDeviceInfoPayload);

// Byte sum, wrapping at 32 bits.
std::uint32_t Sum(Bytes bytes);
// Four 7-bit groups, least significant first, into a 28-bit value.
std::uint32_t Read7BitGroups(Bytes four);
inline constexpr std::uint32_t kMask28 = 0x0FFFFFFF;

// The command byte of a message addressed to this device: the head matches,
// the last byte is F7 and there is a command byte. Anything else is not ours.
std::optional<std::uint8_t> CommandOf(Bytes message);

struct WriteRequest {
  std::uint32_t length = 0;    // 28 bits
  std::uint32_t checksum = 0;  // 28 bits
};

struct DataPacket {
  std::vector<std::uint8_t> image_bytes;
  std::uint32_t checksum_field = 0;
};

// Each reader returns an empty string for a sound message, else the reason it
// is not, naming the position of the first offending byte where there is one.
std::string CheckProbe(Bytes message);
std::string ReadWriteRequest(Bytes message, WriteRequest& out);
std::string ReadDataPacket(Bytes message, DataPacket& out);

// One-line description for traces: "ACK (11 bytes)", "packet (1041 bytes)".
std::string DescribeReply(Bytes reply);
std::string CommandName(std::uint8_t command, bool from_updater);

std::string Hex(std::uint32_t value, int digits);

}  // namespace pyrlen::sim::wire
