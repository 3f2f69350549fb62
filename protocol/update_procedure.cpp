#include "protocol/update_procedure.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <optional>
#include <utility>

#include "midi/service.h"
#include "platform/clock.h"
#include "platform/fine_timer.h"
#include "platform/power_guard.h"
#include "protocol/midi_trans.h"
#include "protocol/reply_handler.h"
#include "protocol/sysex_messages.h"

std::atomic<int> g_nStopRequest{0};

namespace {

bool StopRequested() { return g_nStopRequest.load() != 0; }

// The command running on the user-interface thread, for EndUpdateFromWithin:
// the report as it stands and the connection. That thread only.
CUpdateReport* g_pRunningReport = nullptr;
CMidiTrans* g_pRunningTrans = nullptr;

// Points EndUpdateFromWithin at a report while it is being written. The
// transfer writes the report it was handed, so the command's own comes back
// when the transfer returns: the success message is shown after that, and a
// session may end while it is up.
class CRunningCommand {
 public:
  CRunningCommand(CUpdateReport& report, CMidiTrans& trans)
      : m_pOuterReport(g_pRunningReport), m_pOuterTrans(g_pRunningTrans) {
    g_pRunningReport = &report;
    g_pRunningTrans = &trans;
  }
  ~CRunningCommand() {
    g_pRunningReport = m_pOuterReport;
    g_pRunningTrans = m_pOuterTrans;
  }
  CRunningCommand(const CRunningCommand&) = delete;
  CRunningCommand& operator=(const CRunningCommand&) = delete;

 private:
  CUpdateReport* m_pOuterReport;
  CMidiTrans* m_pOuterTrans;
};

// The controller accepted the image: a plain success unless a packet was sent
// again after silence.
UpdateOutcome AcceptedOutcome(const CUpdateReport& report) {
  return report.m_nResentPacket == 0 ? UpdateOutcome::Success : UpdateOutcome::Unconfirmed;
}

constexpr int MAX_RETRIES = PACKET_ATTEMPTS - 1;  // after the first attempt

// Formats into local storage: tracing must not allocate in the packet loop.
[[gnu::format(printf, 2, 3)]] void TraceF(CUpdateView& view, const char* format, ...) {
  char line[160];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n > 0) view.Trace(std::string_view(line, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof line - 1)));
}

// The MIDI service's failures since a step began: a newer one is that step's reason.
class CServiceFailureMark {
 public:
  CServiceFailureMark() { Mark(); }
  void Mark() { m_nCount = pyrlen::midi::LastFailure().count; }
  std::string SinceMark() const {
    pyrlen::midi::ServiceFailure failure = pyrlen::midi::LastFailure();
    return failure.count != m_nCount ? std::move(failure.text) : std::string();
  }

 private:
  std::uint64_t m_nCount = 0;
};

void Interrupt(CUpdateReport& report, std::uint32_t packet, std::uint64_t offset) {
  report.m_eStep = UpdateStep::Interrupted;
  report.m_eFault = StepFault::None;
  report.m_nPacket = packet;
  report.m_nOffset = offset;
  report.m_nStopRequest = g_nStopRequest.load();
}

// The failed step's message, shown with the report as it stands.
void Fail(CUpdateView& view, CUpdateReport& report, UpdateStep step, StepFault fault, const char* text,
          const CServiceFailureMark& mark) {
  report.m_eStep = step;
  report.m_eFault = fault;
  report.m_pszFailure = text;
  report.m_strMidiFailure = mark.SinceMark();
  view.ShowFailure(text, report);
}

// What a step leaves to the next: nothing when the command goes on, else the
// outcome it ends with. Every step writes what it learned into the report.
using StepEnd = std::optional<UpdateOutcome>;
constexpr StepEnd GO_ON = std::nullopt;

// The transfer's steps, writing into the report the command handed over.
class CUpdateTransfer {
 public:
  CUpdateTransfer(CMidiTrans& trans, CUpdateView& view, const unsigned char* image, std::int32_t length,
                  CUpdateReport& report)
      : m_trans(trans), m_view(view), m_pImage(image), m_nLength(length), m_report(report) {}

  UpdateOutcome Run() {
    Begin();
    if (const StepEnd end = StopBeforeRequest()) return *end;
    if (const StepEnd end = AnnounceImage()) return *end;
    if (const StepEnd end = SendPackets()) return *end;
    return AwaitVerdict();
  }

 private:
  void Begin();
  StepEnd StopBeforeRequest();
  StepEnd AnnounceImage();
  StepEnd SendPackets();
  StepEnd SendPacket(std::uint32_t packet, std::int32_t offset, std::int32_t n);
  StepEnd StopBeforeAttempt(std::uint32_t packet, std::int32_t offset);
  void TakeAcknowledgement(std::uint32_t packet, PacketAnswer answer, bool bIrregular);
  UpdateOutcome GiveUpPacket(std::uint32_t packet, PacketAnswer answer);
  void TraceResend(std::uint32_t packet, PacketAnswer answer);
  UpdateOutcome AwaitVerdict();

  unsigned Packets() const { return static_cast<unsigned>(m_report.m_nPackets); }

  CMidiTrans& m_trans;
  CUpdateView& m_view;
  const unsigned char* m_pImage;
  std::int32_t m_nLength;
  CUpdateReport& m_report;
  CServiceFailureMark m_failures;
  // How the attempts at the current packet ended, kept in the report only
  // when one of them was not a plain acknowledgement.
  CPacketAttempts m_attempts;
};

void CUpdateTransfer::Begin() {
  m_report.m_nResentPacket = 0;
  m_report.m_nAcknowledged = 0;
  m_report.m_nImageBytes = static_cast<std::uint32_t>(m_nLength);
  m_report.m_nPackets = PacketCount(static_cast<std::uint32_t>(m_nLength));
}

StepEnd CUpdateTransfer::StopBeforeRequest() {
  if (!StopRequested()) return GO_ON;
  Interrupt(m_report, 0, 0);
  return UpdateOutcome::Interrupted;
}

StepEnd CUpdateTransfer::AnnounceImage() {
  const std::uint32_t checksum = CalcChecksum(m_pImage, m_nLength);
  TraceF(m_view, "write request: %d bytes, checksum %u", m_nLength, static_cast<unsigned>(checksum));
  m_report.m_eStep = UpdateStep::WriteRequest;
  if (m_trans.WriteRequest(static_cast<std::uint32_t>(m_nLength), checksum)) return GO_ON;
  const StepFault fault = g_nProtoState.load() == WRITE_REQ_NAK ? StepFault::Refused : StepFault::NoAnswer;
  Fail(m_view, m_report, UpdateStep::WriteRequest, fault, MSG_WRITE_REQUEST_ERROR, m_failures);
  return UpdateOutcome::Failed;
}

StepEnd CUpdateTransfer::SendPackets() {
  // What went wrong with the search or the request is no reason for what
  // happens to the packets.
  m_failures.Mark();
  // The whole packet count: a progress range is not limited to 16 bits here.
  m_view.SetProgressRange(m_report.m_nPackets);
  m_view.SetProgressPos(0);
  m_report.m_eStep = UpdateStep::Packet;
  std::uint32_t packet = 1;
  for (std::int32_t offset = 0; offset < m_nLength; offset += MAX_PACKET_DATA, ++packet) {
    const std::int32_t n = std::min(m_nLength - offset, MAX_PACKET_DATA);
    if (const StepEnd end = SendPacket(packet, offset, n)) return end;
  }
  return GO_ON;
}

// One packet, attempt after attempt, until it is acknowledged, its attempts
// run out or a stop is asked for.
StepEnd CUpdateTransfer::SendPacket(std::uint32_t packet, std::int32_t offset, std::int32_t n) {
  bool bIrregular = false;
  for (int attempt = 0;; ++attempt) {
    if (const StepEnd end = StopBeforeAttempt(packet, offset)) return end;
    TraceF(m_view, "packet %u/%u: offset %d, %d bytes, attempt %d", static_cast<unsigned>(packet), Packets(),
           offset, n, attempt + 1);
    PacketAnswer answer{};
    const int bAcknowledged = m_trans.SendPacket(m_pImage + offset, n, answer);
    m_attempts.m_nPacket = packet;
    m_attempts.m_answers[static_cast<std::size_t>(attempt)] = answer;
    m_attempts.m_nCount = static_cast<std::uint32_t>(attempt + 1);
    bIrregular = bIrregular || answer != PacketAnswer::Acknowledged;
    if (bAcknowledged) {
      TakeAcknowledgement(packet, answer, bIrregular);
      return GO_ON;
    }
    if (attempt == MAX_RETRIES) return GiveUpPacket(packet, answer);
    TraceResend(packet, answer);
  }
}

// Between attempts only: a packet that went out is waited for, so what the
// controller holds is known to the packet.
StepEnd CUpdateTransfer::StopBeforeAttempt(std::uint32_t packet, std::int32_t offset) {
  m_report.m_nPacket = packet;
  m_report.m_nOffset = static_cast<std::uint64_t>(offset);
  if (!StopRequested()) return GO_ON;
  TraceF(m_view, "packet %u/%u: stopped on request before sending", static_cast<unsigned>(packet), Packets());
  Interrupt(m_report, packet, static_cast<std::uint64_t>(offset));
  return UpdateOutcome::Interrupted;
}

void CUpdateTransfer::TakeAcknowledgement(std::uint32_t packet, PacketAnswer answer, bool bIrregular) {
  if (answer == PacketAnswer::Late)
    TraceF(m_view, "packet %u/%u: answered late, after its window", static_cast<unsigned>(packet), Packets());
  if (bIrregular) m_report.m_attempts.push_back(m_attempts);
  m_report.m_nAcknowledged = packet;
  // Read back from the control and raised by one: the position is the
  // number of acknowledged packets.
  m_view.SetProgressPos(m_view.GetProgressPos() + 1);
}

UpdateOutcome CUpdateTransfer::GiveUpPacket(std::uint32_t packet, PacketAnswer answer) {
  TraceF(m_view, "packet %u/%u: no acknowledgement after %d attempts", static_cast<unsigned>(packet), Packets(),
         MAX_RETRIES + 1);
  m_report.m_attempts.push_back(m_attempts);
  const StepFault fault = answer == PacketAnswer::Refused   ? StepFault::Refused
                          : answer == PacketAnswer::NotSent ? StepFault::NotSent
                                                            : StepFault::NoAnswer;
  Fail(m_view, m_report, UpdateStep::Packet, fault, MSG_SEND_PACKET_ERROR, m_failures);
  return UpdateOutcome::Failed;
}

void CUpdateTransfer::TraceResend(std::uint32_t packet, PacketAnswer answer) {
  if (answer == PacketAnswer::Silent) {
    // The controller may have taken the packet and only its answer got
    // lost or is later still: the resend may be appended a second time.
    if (m_report.m_nResentPacket == 0) m_report.m_nResentPacket = packet;
    TraceF(m_view, "packet %u/%u: no answer, not even late; sending it again, so the image cannot be confirmed",
           static_cast<unsigned>(packet), Packets());
  } else {
    TraceF(m_view, "packet %u/%u: %s", static_cast<unsigned>(packet), Packets(),
           answer == PacketAnswer::Refused ? "refused" : "not sent");
  }
}

// The verdict follows the last acknowledgement, possibly a little later.
UpdateOutcome CUpdateTransfer::AwaitVerdict() {
  m_report.m_eStep = UpdateStep::Verdict;
  m_report.m_nPacket = m_report.m_nPackets;
  const std::int32_t state = m_trans.AwaitVerdict();
  if (state == IMAGE_OK) {
    m_view.Trace("verdict: image accepted");
    return AcceptedOutcome(m_report);
  }
  m_view.Trace(state == IMAGE_BAD ? "verdict: image rejected" : "verdict: none received");
  Fail(m_view, m_report, UpdateStep::Verdict, state == IMAGE_BAD ? StepFault::ImageRejected : StepFault::NoVerdict,
       MSG_CHECKSUM_ERROR, m_failures);
  return UpdateOutcome::Failed;
}

// The command's steps, from the image to the closed ports, with the messages
// in their order. The report is the one record of what happened.
class CUpdateCommand {
 public:
  CUpdateCommand(CMidiTrans& trans, CUpdateView& view, const unsigned char* image, std::int32_t length)
      : m_trans(trans), m_view(view), m_pImage(image), m_nLength(length) {}

  CUpdateReport Run() {
    const CRunningCommand running(m_report, m_trans);
    if (const StepEnd end = CheckImage()) return Ended(*end);
    if (const StepEnd end = StopBeforeSearch()) return Ended(*end);
    // From the search until the ports are closed, waits that sleep (a send
    // still under way, a refused close) need a timer finer than Windows'
    // default tick; every step that ends the command after the open has
    // closed them.
    const CFineTimer fineTimer;
    m_failures.Mark();
    if (const StepEnd end = FindController()) return Ended(*end);
    if (const StepEnd end = StopAfterSearch()) return Ended(*end);
    if (const StepEnd end = CheckBattery()) return Ended(*end);
    if (const StepEnd end = OpenPorts()) return Ended(*end);
    // From here until the ports are closed the computer does not sleep or
    // shut down. Without the guard the update goes on, as it always could.
    CPowerGuard awake;
    KeepAwake(awake);
    return Ended(CloseAndTell(Transfer()));
  }

 private:
  StepEnd CheckImage();
  StepEnd StopBeforeSearch();
  StepEnd FindController();
  UpdateOutcome NotFound();
  void TakePair();
  StepEnd StopAfterSearch();
  StepEnd CheckBattery();
  StepEnd OpenPorts();
  void KeepAwake(CPowerGuard& awake);
  UpdateOutcome Transfer();
  UpdateOutcome CloseAndTell(UpdateOutcome transferred);
  CUpdateReport Ended(UpdateOutcome outcome);

  CMidiTrans& m_trans;
  CUpdateView& m_view;
  const unsigned char* m_pImage;
  std::int32_t m_nLength;
  CUpdateReport m_report;
  CServiceFailureMark m_failures;
};

// Without an image there is nothing to announce: tell the user instead of
// sending an empty write request that can only end in a wrong diagnosis.
StepEnd CUpdateCommand::CheckImage() {
  m_report.m_nImageBytes = m_nLength > 0 ? static_cast<std::uint32_t>(m_nLength) : 0;
  m_report.m_nPackets = PacketCount(m_report.m_nImageBytes);
  // Room for a few irregular packets before the loop, so that recording one
  // does not allocate while packets are timed.
  m_report.m_attempts.reserve(8);
  if (m_pImage != nullptr && m_nLength > 0) return GO_ON;
  m_view.ShowMessage(MSG_NO_IMAGE);
  return UpdateOutcome::NoImage;
}

// Asked to stop before anything was sent: the controller is not touched.
StepEnd CUpdateCommand::StopBeforeSearch() {
  if (!StopRequested()) return GO_ON;
  Interrupt(m_report, 0, 0);
  return UpdateOutcome::Interrupted;
}

StepEnd CUpdateCommand::FindController() {
  m_view.Trace("searching for the controller");
  m_report.m_eStep = UpdateStep::Search;
  if (!m_trans.FindDevice()) return NotFound();
  TakePair();
  return GO_ON;
}

UpdateOutcome CUpdateCommand::NotFound() {
  m_report.m_inputsSeen = m_trans.InputsSeen();
  m_report.m_outputsSeen = m_trans.OutputsSeen();
  if (!m_trans.BusyUnit().empty()) {
    m_report.m_strBusyUnit = m_trans.BusyUnit();
    Fail(m_view, m_report, UpdateStep::Search, StepFault::Busy, MSG_UNIT_BUSY, m_failures);
    return UpdateOutcome::Busy;
  }
  if (!m_trans.PortInUse().empty()) {
    m_report.m_strPortInUse = m_trans.PortInUse();
    Fail(m_view, m_report, UpdateStep::Search, StepFault::PortInUse, MSG_NO_DEVICE, m_failures);
    return UpdateOutcome::PortInUse;
  }
  Fail(m_view, m_report, UpdateStep::Search, StepFault::NoAnswer, MSG_NO_DEVICE, m_failures);
  return UpdateOutcome::NoDevice;
}

void CUpdateCommand::TakePair() {
  TraceF(m_view, "controller found: input port %d, output port %d", m_trans.m_nInDevice, m_trans.m_nOutDevice);
  m_report.m_nInDevice = m_trans.m_nInDevice;
  m_report.m_nOutDevice = m_trans.m_nOutDevice;
  m_report.m_strPort = m_trans.InputPortName();
  m_report.m_unit = pyrlen::midi::UnitOfInputPort(static_cast<std::uint32_t>(m_trans.m_nInDevice));
  m_report.m_deviceInfo = m_trans.ReceivedDeviceInfo();
  m_view.OnControllerFound(m_report);
}

// The search has claimed the unit: a stop lets it go again.
StepEnd CUpdateCommand::StopAfterSearch() {
  const StepEnd end = StopBeforeSearch();
  if (end) m_trans.ReleaseUnit();
  return end;
}

// A computer that runs out of battery cuts the update: on a nearly empty
// one the view decides whether to begin at all (the window asks).
StepEnd CUpdateCommand::CheckBattery() {
  m_report.m_eStep = UpdateStep::Battery;
  const BatteryState battery = ReadBatteryState();
  if (battery.known && battery.on_battery) m_report.m_batteryPercent = battery.percent;
  if (!BatteryLow(battery)) return GO_ON;
  TraceF(m_view, "battery at %.1f %%, below %.0f %%", battery.percent, LOW_BATTERY_PERCENT);
  if (!m_view.GoOnWithLowBattery(battery.percent)) {
    m_report.m_eFault = StepFault::LowBattery;
    m_report.m_pszFailure = MSG_LOW_BATTERY;
    m_trans.ReleaseUnit();
    return UpdateOutcome::LowBattery;
  }
  // The question may have taken a while.
  return StopAfterSearch();
}

StepEnd CUpdateCommand::OpenPorts() {
  m_failures.Mark();
  m_report.m_eStep = UpdateStep::Open;
  if (m_trans.OpenDevice()) return GO_ON;
  Fail(m_view, m_report, UpdateStep::Open, StepFault::None, MSG_OPEN_ERROR, m_failures);
  return UpdateOutcome::OpenError;
}

void CUpdateCommand::KeepAwake(CPowerGuard& awake) {
  m_report.m_bKeptAwake = awake.Take() != 0;
  if (m_report.m_bKeptAwake) {
    m_view.Trace("keeping the computer from sleeping and shutting down until the ports are closed");
  } else {
    m_report.m_strNotKeptAwake = awake.Why();
    m_view.Trace("no inhibitor taken, the computer may sleep or shut down during the update: " + awake.Why());
  }
}

UpdateOutcome CUpdateCommand::Transfer() {
  m_report = DoUpdateTransfer(m_trans, m_view, m_pImage, m_nLength, std::move(m_report));
  return m_report.m_eOutcome;
}

// The last word on the transfer, and the ports closed: after a plain success
// they stay open while the user reads the message.
UpdateOutcome CUpdateCommand::CloseAndTell(UpdateOutcome transferred) {
  switch (transferred) {
    case UpdateOutcome::Success:
      m_view.ShowMessage(MSG_UPDATE_OK);
      m_trans.CloseDevice();
      break;
    case UpdateOutcome::Unconfirmed: {
      m_trans.CloseDevice();
      char text[UNCONFIRMED_MESSAGE_SIZE];
      FormatUnconfirmedMessage(text, sizeof text, m_report.m_nResentPacket, m_report.m_nPackets);
      m_view.ShowMessage(text);
      break;
    }
    case UpdateOutcome::Interrupted:
      // A transfer that stopped on request shows nothing more; the caller
      // says what it means, from the report.
      m_trans.CloseDevice();
      break;
    default:
      m_trans.CloseDevice();
      m_view.ShowMessage(MSG_UPDATE_FAILED);
      break;
  }
  return transferred;
}

CUpdateReport CUpdateCommand::Ended(UpdateOutcome outcome) {
  m_report.m_eOutcome = outcome;
  if (m_report.m_nInDevice >= 0) m_report.m_deviceInfo = m_trans.ReceivedDeviceInfo();
  return m_report;
}

}  // namespace

CUpdateReport DoUpdateTransfer(CMidiTrans& trans, CUpdateView& view, const unsigned char* image, std::int32_t length,
                               CUpdateReport report) {
  const CRunningCommand running(report, trans);
  report.m_eOutcome = CUpdateTransfer(trans, view, image, length, report).Run();
  return report;
}

CUpdateReport RunUpdateCommand(CMidiTrans& trans, CUpdateView& view, const unsigned char* image,
                               std::int32_t length) {
  return CUpdateCommand(trans, view, image, length).Run();
}

CUpdateReport EndUpdateFromWithin() {
  if (g_pRunningReport == nullptr) return {};
  CUpdateReport report = *g_pRunningReport;
  report.m_nStopRequest = g_nStopRequest.load();
  CMidiTrans& trans = *g_pRunningTrans;
  // The verdict is looked for before the ports close: it may follow the last
  // acknowledgement by a moment, and a closed input hears nothing more.
  bool bVerdictDue = report.m_eStep == UpdateStep::Verdict;
  switch (report.m_eStep) {
    case UpdateStep::Packet:
      // The packet in flight is waited for as the transfer waits for it: its
      // window, then the grace period for a late answer.
      if (const PacketAnswer answer = trans.AwaitPacketAnswer(true);
          answer == PacketAnswer::Acknowledged || answer == PacketAnswer::Late) {
        report.m_nAcknowledged = report.m_nPacket;
        report.m_nOffset = std::min<std::uint64_t>(report.m_nOffset + MAX_PACKET_DATA, report.m_nImageBytes);
        ++report.m_nPacket;
        // The last one: the image is whole, and the verdict worth a look.
        bVerdictDue = report.m_nAcknowledged == report.m_nPackets;
      }
      break;
    case UpdateStep::WriteRequest:
      // The controller has been told of an image from now on.
      trans.AwaitWriteRequestAnswer();
      report.m_nPacket = 1;
      report.m_nOffset = 0;
      break;
    default:
      break;
  }
  const bool bAccepted = bVerdictDue && trans.AwaitVerdict() == IMAGE_OK;
  trans.CloseDevice();
  if (bAccepted) {
    report.m_eStep = UpdateStep::Verdict;
    report.m_eOutcome = AcceptedOutcome(report);
    return report;
  }
  report.m_eStep = UpdateStep::Interrupted;
  report.m_eOutcome = UpdateOutcome::Interrupted;
  return report;
}
