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
  int SendPacket(const unsigned char* data, std::int32_t n);

  CMidiDevice* m_pDevice = nullptr;
  std::int32_t m_nInDevice = -1;
  std::int32_t m_nOutDevice = -1;
};
