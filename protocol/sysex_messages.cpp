#include "protocol/sysex_messages.h"

#include <cstring>
#include <new>

unsigned char* g_pPacketBuf = nullptr;

int AllocPacketBuffer() {
  if (g_pPacketBuf == nullptr) g_pPacketBuf = new (std::nothrow) unsigned char[PACKET_BUF_SIZE];
  return g_pPacketBuf != nullptr ? 1 : 0;
}

void FreePacketBuffer() {
  delete[] g_pPacketBuf;
  g_pPacketBuf = nullptr;
}

std::uint32_t CalcChecksum(const unsigned char* data, std::int32_t count) {
  std::uint32_t sum = 0;
  for (std::int32_t i = 0; i < count; ++i) sum += data[i];
  return sum;
}

void Put7BitGroups(unsigned char* out, std::uint32_t v) {
  out[0] = static_cast<unsigned char>(v & 0x7F);
  out[1] = static_cast<unsigned char>((v >> 7) & 0x7F);
  out[2] = static_cast<unsigned char>((v >> 14) & 0x7F);
  out[3] = static_cast<unsigned char>((v >> 21) & 0x7F);
}

namespace {

// Head, command byte and the two 7-bit groups of the count of bytes that
// follow the length field up to the closing F7.
void PutHeadAndLength(unsigned char* out, unsigned char command, std::uint32_t following) {
  std::memcpy(out, SYSEX_HEAD, SYSEX_HEAD_LEN);
  out[9] = command;
  out[10] = static_cast<unsigned char>(following & 0x7F);
  out[11] = static_cast<unsigned char>((following >> 7) & 0x7F);
}

}  // namespace

void BuildProbe(unsigned char (&out)[PROBE_LEN]) {
  PutHeadAndLength(out, CMD_PROBE, PROBE_LEN - 13);
  std::memset(out + 12, 0, 9);
  out[PROBE_LEN - 1] = SYSEX_END;
}

void BuildWriteRequest(unsigned char (&out)[WRITE_REQUEST_LEN], std::uint32_t length, std::uint32_t checksum) {
  PutHeadAndLength(out, CMD_WRITE_REQUEST, WRITE_REQUEST_LEN - 13);
  std::memset(out + 12, 0, 5);
  Put7BitGroups(out + 17, length);
  Put7BitGroups(out + 21, checksum);
  out[WRITE_REQUEST_LEN - 1] = SYSEX_END;
}

std::int32_t BuildDataPacket(unsigned char* out, const unsigned char* data, std::int32_t n) {
  const std::uint32_t checksum = CalcChecksum(data, n);
  unsigned char* split = out + 12;
  for (std::int32_t i = 0; i < n; ++i) {
    split[2 * i] = static_cast<unsigned char>(data[i] & 0x7F);
    split[2 * i + 1] = static_cast<unsigned char>(data[i] >> 7);
  }
  PutHeadAndLength(out, CMD_DATA, static_cast<std::uint32_t>(2 * n + 4));
  Put7BitGroups(out + 12 + 2 * n, checksum);
  out[16 + 2 * n] = SYSEX_END;
  return 2 * n + PACKET_OVERHEAD;
}
