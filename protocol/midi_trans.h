// CMidiTrans: the connection to the controller. Finds the controller among the
// name-matched port pairs, opens and closes that pair, and carries out the
// write request and data-packet exchanges with their waits.
#pragma once

#include <cstdint>

class CMidiDevice;

class CMidiTrans {
 public:
  CMidiTrans();
  virtual ~CMidiTrans();
  CMidiTrans(const CMidiTrans&) = delete;
  CMidiTrans& operator=(const CMidiTrans&) = delete;

  int FindDevice();
  int OpenDevice();
  int CloseDevice();
  int WriteRequest(std::uint32_t length, std::uint32_t checksum);
  // 1 when the packet was acknowledged. When its 200 ms window ends in
  // silence, waits up to a further grace period for a late answer, which then
  // counts for this packet; m_bNoAnswer tells silence from a refusal.
  int SendPacket(const unsigned char* data, std::int32_t n);

  CMidiDevice* m_pDevice = nullptr;
  // Set by SendPacket: the packet left and got no answer at all, neither in
  // its window nor in the grace period after it.
  int m_bNoAnswer = 0;
  // Set by the transfer: the first packet (counted from 1) that was sent
  // again after an attempt without any answer, 0 when there was none. Such a
  // resend may have been taken twice by the controller, so its verdict can no
  // longer confirm the image.
  std::uint32_t m_nResentPacket = 0;
  std::int32_t m_nInDevice = -1;
  std::int32_t m_nOutDevice = -1;
};
