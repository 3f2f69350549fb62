// Byte layouts of the controller's SysEx protocol: the probe, the write
// request and the data packet that the updater sends, the command bytes of the
// replies, the 7-bit encodings and the byte-sum checksum.
#pragma once

#include <cstddef>
#include <cstdint>

// Command bytes, updater to controller.
inline constexpr unsigned char CMD_PROBE = 0x01;
inline constexpr unsigned char CMD_WRITE_REQUEST = 0x02;
inline constexpr unsigned char CMD_DATA = 0x03;
// Command bytes, controller to updater.
inline constexpr unsigned char CMD_DEVICE_INFO = 0x02;
inline constexpr unsigned char CMD_ACK = 0x04;
inline constexpr unsigned char CMD_NAK = 0x05;
inline constexpr unsigned char CMD_IMAGE_OK = 0x06;
inline constexpr unsigned char CMD_IMAGE_BAD = 0x07;

inline constexpr unsigned char SYSEX_START = 0xF0;
inline constexpr unsigned char SYSEX_END = 0xF7;
// F0, manufacturer 00 20 2B, "MIDI", device byte 7F: the first nine bytes of
// every message in both directions.
inline constexpr unsigned char SYSEX_HEAD[9] = {0xF0, 0x00, 0x20, 0x2B, 0x4D, 0x49, 0x44, 0x49, 0x7F};
inline constexpr int SYSEX_HEAD_LEN = 9;

inline constexpr int PROBE_LEN = 22;
inline constexpr int WRITE_REQUEST_LEN = 26;
inline constexpr int DEVICE_INFO_LEN = 17;
inline constexpr int MAX_PACKET_DATA = 512;
// 2 bytes per image byte plus head, command, length field, checksum and F7.
inline constexpr int PACKET_OVERHEAD = 17;
inline constexpr int PACKET_BUF_SIZE = 2 * MAX_PACKET_DATA + PACKET_OVERHEAD;  // 1041

// The outgoing data-packet buffer: allocated once at start-up, reused for
// every packet, released with the connection object.
extern unsigned char* g_pPacketBuf;
// Allocates g_pPacketBuf if it is not allocated; 1 on success, 0 on failure.
int AllocPacketBuffer();
// Frees g_pPacketBuf and sets it to null.
void FreePacketBuffer();

// Sum of count bytes as an unsigned 32-bit value that wraps; 0 when count <= 0.
std::uint32_t CalcChecksum(const unsigned char* data, std::int32_t count);

// Writes v as four 7-bit groups, least significant first; bits 28-31 are lost.
void Put7BitGroups(unsigned char* out, std::uint32_t v);

// Builds the 22-byte probe.
void BuildProbe(unsigned char (&out)[PROBE_LEN]);
// Builds the 26-byte write request announcing the image length and checksum.
void BuildWriteRequest(unsigned char (&out)[WRITE_REQUEST_LEN], std::uint32_t length, std::uint32_t checksum);
// Builds a data packet of n image bytes (1..512) in out, which must hold
// 2n + 17 bytes; returns the packet length 2n + 17.
std::int32_t BuildDataPacket(unsigned char* out, const unsigned char* data, std::int32_t n);
