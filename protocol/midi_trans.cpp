#include "protocol/midi_trans.h"

#include <span>
#include <string>
#include <vector>

#include "midi/midi_device.h"
#include "midi/service.h"
#include "platform/clock.h"
#include "protocol/reply_handler.h"
#include "protocol/sysex_messages.h"

namespace {

// What ends each window early. A refusal ends none: the controller's refusal
// leaves the state where no later answer is taken, and the protocol still
// waits the window out before it sends again.
bool ProbeAnswered(std::int32_t state) { return state == DEVICE_READY; }
bool WriteRequestAcknowledged(std::int32_t state) { return state == WRITE_REQ_ACK; }
// An acknowledgement, or an image verdict (which implies one).
bool PacketAcknowledged(std::int32_t state) { return state == PACKET_ACK || state == IMAGE_OK || state == IMAGE_BAD; }
bool PacketAnswered(std::int32_t state) { return state != PACKET_SENT; }
bool VerdictIn(std::int32_t state) { return state != PACKET_ACK; }

}  // namespace

CMidiTrans::CMidiTrans() {
  // A connection created after an earlier last one went may hold replies again.
  AllowHeldReplies();
  m_pDevice = AcquireMidiDevice();
  // The program allocates the packet buffer at start-up; a connection created
  // after the last one released it brings it back, so it can send again.
  AllocPacketBuffer();
}

CMidiTrans::~CMidiTrans() {
  const bool bLast = g_nTransCount == 1;
  if (bLast) {
    // The reply handler may be holding a message that lies in the assembly
    // buffer; end that hold before the buffer is freed.
    EndHeldReplies();
  }
  ReleaseMidiDevice();
  // The packet buffer must outlive every connection that may still send, so
  // only the last one releases it.
  if (bLast) FreePacketBuffer();
}

int CMidiTrans::FindDevice() {
  m_unitLock.Release();
  m_strBusyUnit.clear();
  m_strPortInUse.clear();
  m_inputsSeen.clear();
  m_outputsSeen.clear();
  if (m_pDevice == nullptr) return 0;
  m_pDevice->EnumDevices();
  g_pfnOnMessage.store(&OnDeviceMessage);

  std::vector<std::string>& inNames = m_inputsSeen;
  std::vector<std::string>& outNames = m_outputsSeen;
  for (const MIDI_PORT_ENTRY& port : m_pDevice->InPorts()) inNames.push_back(port.strName);
  for (const MIDI_PORT_ENTRY& port : m_pDevice->OutPorts()) outNames.push_back(port.strName);
  // Windows opens a port for one program at a time: a pair that another
  // program holds is never probed, and the user must hear why.
  const auto noteOpen = [&](MMRESULT result, const std::string& name) {
    if (result == MMSYSERR_ALLOCATED && m_strPortInUse.empty()) m_strPortInUse = name;
  };

  // Set once per search: a refusal from an earlier pair stays in force, so
  // later pairs can no longer be taken in this search.
  g_nProtoState.store(PROBE_SENT);
  g_nDeviceInfo.store(0);

  unsigned char probe[PROBE_LEN];
  BuildProbe(probe);
  for (std::size_t i = 0; i < inNames.size(); ++i) {
    for (std::size_t j = 0; j < outNames.size(); ++j) {
      if (inNames[i] != outNames[j]) continue;
      // A unit that another program is updating is left alone, not even
      // probed: a probe would end its transfer.
      const std::string unit = pyrlen::midi::UnitKeyOfInputPort(static_cast<std::uint32_t>(i));
      if (!m_unitLock.TryTake(unit)) {
        m_strBusyUnit = unit;
        continue;
      }
      MMRESULT inOpen = MMSYSERR_NOERROR;
      MMRESULT outOpen = MMSYSERR_NOERROR;
      if (m_pDevice->OpenPair(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j), &inOpen, &outOpen)) {
        m_pDevice->SendSysEx(probe, PROBE_LEN);
        // A pair that only acknowledged keeps the whole window for its
        // device-info reply.
        AwaitChange(g_nProtoState, ProbeAnswered, PROBE_WAIT_MS);
        m_pDevice->ClosePair();
      }
      noteOpen(inOpen, inNames[i]);
      noteOpen(outOpen, outNames[j]);
      const std::int32_t state = g_nProtoState.load();
      if (state == PROBE_ACK || state == DEVICE_READY) {
        // The unit stays ours until its ports are closed for good.
        m_nInDevice = static_cast<std::int32_t>(i);
        m_nOutDevice = static_cast<std::int32_t>(j);
        return 1;
      }
      m_unitLock.Release();
    }
  }
  return 0;
}

int CMidiTrans::OpenDevice() {
  if (m_pDevice == nullptr) return 0;
  if (m_pDevice->OpenPair(static_cast<std::uint32_t>(m_nInDevice), static_cast<std::uint32_t>(m_nOutDevice)))
    return 1;
  // The pair does not open: closed, it is left to others.
  m_unitLock.Release();
  return 0;
}

int CMidiTrans::CloseDevice() {
  if (m_pDevice == nullptr) return 0;
  m_pDevice->ClosePair();
  m_unitLock.Release();
  return 1;
}

int CMidiTrans::WriteRequest(std::uint32_t length, std::uint32_t checksum) {
  if (m_pDevice == nullptr) return 0;
  // The state is set before sending, so an answer that comes while the send
  // is still in progress is not lost.
  g_nProtoState.store(WRITE_REQ_SENT);
  unsigned char request[WRITE_REQUEST_LEN];
  BuildWriteRequest(request, length, checksum);
  m_pDevice->SendSysEx(request, WRITE_REQUEST_LEN);
  return AwaitWriteRequestAnswer() == WRITE_REQ_ACK ? 1 : 0;
}

std::int32_t CMidiTrans::AwaitWriteRequestAnswer() {
  return AwaitChange(g_nProtoState, WriteRequestAcknowledged, WRITE_REQUEST_WAIT_MS);
}

int CMidiTrans::SendPacket(const unsigned char* data, std::int32_t n) {
  PacketAnswer answer{};
  return SendPacket(data, n, answer);
}

int CMidiTrans::SendPacket(const unsigned char* data, std::int32_t n, PacketAnswer& answer) {
  answer = PacketAnswer::NotSent;
  if (m_pDevice == nullptr) return 0;
  // The buffer has room for 512 image bytes; it is gone only after the last
  // connection was destroyed or when its start-up allocation failed.
  if (g_pPacketBuf == nullptr || data == nullptr || n < 1 || n > MAX_PACKET_DATA) return 0;
  const std::int32_t length = BuildDataPacket(g_pPacketBuf, data, n);
  g_nProtoState.store(PACKET_SENT);
  const int bSent = m_pDevice->SendSysEx(g_pPacketBuf, length);
  answer = AwaitPacketAnswer(bSent != 0);
  return answer == PacketAnswer::Acknowledged || answer == PacketAnswer::Late ? 1 : 0;
}

PacketAnswer CMidiTrans::AwaitPacketAnswer(bool bSent) {
  // Each decision is taken on the state its wait ended with: an answer that
  // comes a moment later belongs to the next wait, never to a resend.
  const std::int32_t state = AwaitChange(g_nProtoState, PacketAcknowledged, PACKET_TIMEOUT_MS);
  if (PacketAcknowledged(state)) return PacketAnswer::Acknowledged;
  // A packet the service never sent cannot be answered late either.
  if (!bSent) return PacketAnswer::NotSent;
  // A refusal is an answer: the controller did not take the packet, and the
  // resend follows at once.
  if (state != PACKET_SENT) return PacketAnswer::Refused;
  // Silence: wait for a late answer before the packet may be sent again.
  const std::int32_t late = AwaitChange(g_nProtoState, PacketAnswered, PACKET_GRACE_MS);
  if (PacketAcknowledged(late)) return PacketAnswer::Late;
  return late != PACKET_SENT ? PacketAnswer::Refused : PacketAnswer::Silent;  // a late refusal, or none
}

std::int32_t CMidiTrans::AwaitVerdict() {
  const std::int32_t state = g_nProtoState.load();
  return state == IMAGE_OK ? state : AwaitChange(g_nProtoState, VerdictIn, VERDICT_WAIT_MS);
}

std::string CMidiTrans::InputPortName() const {
  if (m_pDevice == nullptr || m_nInDevice < 0) return {};
  const std::span<const MIDI_PORT_ENTRY> ports = m_pDevice->InPorts();
  if (static_cast<std::size_t>(m_nInDevice) >= ports.size()) return {};
  return ports[static_cast<std::size_t>(m_nInDevice)].strName;
}

std::optional<DeviceInfo> CMidiTrans::ReceivedDeviceInfo() const {
  const std::uint64_t bytes = g_nDeviceInfo.load();
  if ((bytes & DEVICE_INFO_SEEN) == 0) return std::nullopt;
  return DeviceInfo{static_cast<std::uint8_t>(bytes), static_cast<std::uint8_t>(bytes >> 8),
                    static_cast<std::uint8_t>(bytes >> 16), static_cast<std::uint8_t>(bytes >> 24)};
}
