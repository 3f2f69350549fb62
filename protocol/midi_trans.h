// CMidiTrans: the connection to the controller. Finds the controller among the
// name-matched port pairs, opens and closes that pair, and carries out the
// write request and data-packet exchanges with their waits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/unit_lock.h"
#include "protocol/update_report.h"

class CMidiDevice;

// The protocol's windows, in milliseconds. Each ends the moment the answer it
// waits for is in, and otherwise lasts its whole length, measured on the
// monotonic clock.
inline constexpr std::uint32_t PROBE_WAIT_MS = 100;
inline constexpr std::uint32_t WRITE_REQUEST_WAIT_MS = 50;
inline constexpr std::uint32_t PACKET_TIMEOUT_MS = 200;
// Replies carry no sequence number, so an answer that comes after a resend
// would be credited to the resend, and the controller would hold the packet
// twice. Before sending again after a silent window, a late answer gets this
// much longer: erasing a flash sector can keep a controller busy past 200 ms.
// One answer up to 1 s late (and its way through the MIDI service) fits.
inline constexpr std::uint32_t PACKET_GRACE_MS = 1000;
// The verdict follows the last acknowledgement, possibly a little later.
inline constexpr std::uint32_t VERDICT_WAIT_MS = 100;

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
  // counts for this packet. answer says how the attempt ended: silence (no
  // answer at all, not even late) is told apart from a refusal.
  int SendPacket(const unsigned char* data, std::int32_t n, PacketAnswer& answer);
  int SendPacket(const unsigned char* data, std::int32_t n);

  // The waits of the exchanges, for whoever must see one out: each returns
  // once its answer is in or its window is over. The write request's answer
  // within its window; the state it ended in.
  std::int32_t AwaitWriteRequestAnswer();
  // A packet's answer: its window, which only an acknowledgement ends early,
  // then, when the window ended in silence and the packet was sent, the
  // grace period for a late answer (an acknowledgement or a refusal).
  PacketAnswer AwaitPacketAnswer(bool bSent);
  // The verdict after the last acknowledgement: the state at once when it
  // holds one, else the state when one came or the second look is due.
  std::int32_t AwaitVerdict();

  // The unit of the pair the search took stays this program's until
  // CloseDevice (or a failed OpenDevice); ReleaseUnit lets it go earlier, for
  // a search that is not followed by an update.
  void ReleaseUnit() { m_unitLock.Release(); }
  // What names the unit that the last search left alone because another
  // program is updating it; empty when there was none.
  const std::string& BusyUnit() const { return m_strBusyUnit; }
  // The name of the first name-matched pair the last search could not open
  // because another program holds one of its ports (MMSYSERR_ALLOCATED);
  // empty when there was none.
  const std::string& PortInUse() const { return m_strPortInUse; }
  // The port names the last search saw, input and output.
  const std::vector<std::string>& InputsSeen() const { return m_inputsSeen; }
  const std::vector<std::string>& OutputsSeen() const { return m_outputsSeen; }

  // The name of the input port the search took (m_nInDevice), empty before.
  std::string InputPortName() const;
  // The device-info reply that pair sent to the probe, when one came.
  std::optional<DeviceInfo> ReceivedDeviceInfo() const;

  CMidiDevice* m_pDevice = nullptr;
  std::int32_t m_nInDevice = -1;
  std::int32_t m_nOutDevice = -1;

 private:
  CUnitLock m_unitLock;
  std::string m_strBusyUnit;
  std::string m_strPortInUse;
  std::vector<std::string> m_inputsSeen;
  std::vector<std::string> m_outputsSeen;
};
