#include "protocol/update_procedure.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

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

// The command running on the user-interface thread, for EndUpdateFromWithin.
// That thread only.
CUpdateReport* g_pRunningReport = nullptr;
CMidiTrans* g_pRunningTrans = nullptr;

class CRunningCommand {
 public:
  CRunningCommand(CUpdateReport& report, CMidiTrans& trans) {
    g_pRunningReport = &report;
    g_pRunningTrans = &trans;
  }
  ~CRunningCommand() {
    g_pRunningReport = nullptr;
    g_pRunningTrans = nullptr;
  }
  CRunningCommand(const CRunningCommand&) = delete;
  CRunningCommand& operator=(const CRunningCommand&) = delete;
};

// An acknowledgement, or an image verdict (which implies one).
bool Acknowledged(std::int32_t state) { return state == PACKET_ACK || state == IMAGE_OK || state == IMAGE_BAD; }

// The controller accepted the image: a plain success unless a packet was sent
// again after silence.
UpdateOutcome AcceptedOutcome(const CUpdateReport& report) {
  return report.m_nResentPacket == 0 ? UpdateOutcome::Success : UpdateOutcome::Unconfirmed;
}

// Waits while the state stays `state`, at most ms; the state it ended in.
std::int32_t WaitWhile(std::int32_t state, DWORD ms) {
  const std::uint64_t t0 = GetMonotonicMicros();
  std::int32_t now = g_nProtoState.load();
  while (now == state && GetMonotonicMicros() - t0 < std::uint64_t{ms} * 1000) {
    Sleep(PACKET_POLL_MS);
    now = g_nProtoState.load();
  }
  return now;
}

constexpr int MAX_RETRIES = PACKET_ATTEMPTS - 1;  // after the first attempt
constexpr DWORD VERDICT_WAIT_MS = 100;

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

}  // namespace

int DoUpdateTransfer(CMidiTrans& trans, CUpdateView& view, const unsigned char* image, std::int32_t length,
                     CUpdateReport& report) {
  CServiceFailureMark failures;
  report.m_nResentPacket = 0;
  report.m_nAcknowledged = 0;
  report.m_nImageBytes = static_cast<std::uint32_t>(length);
  report.m_nPackets = PacketCount(static_cast<std::uint32_t>(length));
  if (StopRequested()) {
    Interrupt(report, 0, 0);
    return 0;
  }
  const std::uint32_t checksum = CalcChecksum(image, length);
  TraceF(view, "write request: %d bytes, checksum %u", length, static_cast<unsigned>(checksum));
  report.m_eStep = UpdateStep::WriteRequest;
  if (!trans.WriteRequest(static_cast<std::uint32_t>(length), checksum)) {
    const StepFault fault = g_nProtoState.load() == WRITE_REQ_NAK ? StepFault::Refused : StepFault::NoAnswer;
    Fail(view, report, UpdateStep::WriteRequest, fault, MSG_WRITE_REQUEST_ERROR, failures);
    return 0;
  }
  // What went wrong with the search or the request is no reason for what
  // happens to the packets.
  failures.Mark();

  // The whole packet count: a progress range is not limited to 16 bits here.
  const std::uint32_t packets = report.m_nPackets;
  view.SetProgressRange(packets);
  view.SetProgressPos(0);
  report.m_eStep = UpdateStep::Packet;

  std::int32_t offset = 0;
  std::int32_t remaining = length;
  int retries = 0;
  std::uint32_t packet = 1;
  // How the attempts at the current packet ended, kept only when one of
  // them was not a plain acknowledgement.
  CPacketAttempts attempts;
  bool irregular = false;
  while (remaining > 0) {
    report.m_nPacket = packet;
    report.m_nOffset = static_cast<std::uint64_t>(offset);
    // Between packets only: a packet that went out is waited for, so what the
    // controller holds is known to the packet.
    if (StopRequested()) {
      TraceF(view, "packet %u/%u: stopped on request before sending", static_cast<unsigned>(packet),
             static_cast<unsigned>(packets));
      Interrupt(report, packet, static_cast<std::uint64_t>(offset));
      return 0;
    }
    const std::int32_t n = remaining >= MAX_PACKET_DATA ? MAX_PACKET_DATA : remaining;
    TraceF(view, "packet %u/%u: offset %d, %d bytes, attempt %d", static_cast<unsigned>(packet),
           static_cast<unsigned>(packets), offset, n, retries + 1);
    PacketAnswer answer{};
    const int bAcknowledged = trans.SendPacket(image + offset, n, answer);
    attempts.m_nPacket = packet;
    attempts.m_answers[static_cast<std::size_t>(retries)] = answer;
    attempts.m_nCount = static_cast<std::uint32_t>(retries + 1);
    irregular = irregular || answer != PacketAnswer::Acknowledged;
    if (bAcknowledged) {
      if (answer == PacketAnswer::Late)
        TraceF(view, "packet %u/%u: answered late, after its window", static_cast<unsigned>(packet),
               static_cast<unsigned>(packets));
      if (irregular) report.m_attempts.push_back(attempts);
      irregular = false;
      retries = 0;
      offset += n;
      remaining -= n;
      ++packet;
      report.m_nAcknowledged = packet - 1;
      // Read back from the control and raised by one: the position is the
      // number of acknowledged packets.
      view.SetProgressPos(view.GetProgressPos() + 1);
    } else {
      ++retries;
      if (retries > MAX_RETRIES) {
        TraceF(view, "packet %u/%u: no acknowledgement after %d attempts", static_cast<unsigned>(packet),
               static_cast<unsigned>(packets), MAX_RETRIES + 1);
        report.m_attempts.push_back(attempts);
        const StepFault fault = answer == PacketAnswer::Refused ? StepFault::Refused
                                : answer == PacketAnswer::NotSent ? StepFault::NotSent
                                                                  : StepFault::NoAnswer;
        Fail(view, report, UpdateStep::Packet, fault, MSG_SEND_PACKET_ERROR, failures);
        return 0;
      }
      if (answer == PacketAnswer::Silent) {
        // The controller may have taken the packet and only its answer got
        // lost or is later still: the resend may be appended a second time.
        if (report.m_nResentPacket == 0) report.m_nResentPacket = packet;
        TraceF(view, "packet %u/%u: no answer, not even late; sending it again, so the image cannot be confirmed",
               static_cast<unsigned>(packet), static_cast<unsigned>(packets));
      } else {
        TraceF(view, "packet %u/%u: %s", static_cast<unsigned>(packet), static_cast<unsigned>(packets),
               answer == PacketAnswer::Refused ? "refused" : "not sent");
      }
    }
  }

  // The verdict follows the last acknowledgement, possibly a little later:
  // one look at once and, unless it is there, one more 100 ms later.
  report.m_eStep = UpdateStep::Verdict;
  report.m_nPacket = packets;
  if (g_nProtoState.load() != IMAGE_OK) SleepAtLeast(VERDICT_WAIT_MS);
  const std::int32_t state = g_nProtoState.load();
  if (state == IMAGE_OK) {
    view.Trace("verdict: image accepted");
    return 1;
  }
  view.Trace(state == IMAGE_BAD ? "verdict: image rejected" : "verdict: none received");
  Fail(view, report, UpdateStep::Verdict, state == IMAGE_BAD ? StepFault::ImageRejected : StepFault::NoVerdict,
       MSG_CHECKSUM_ERROR, failures);
  return 0;
}

CUpdateReport RunUpdateCommand(CMidiTrans& trans, CUpdateView& view, const unsigned char* image,
                               std::int32_t length) {
  CUpdateReport report;
  const CRunningCommand running(report, trans);
  report.m_nImageBytes = length > 0 ? static_cast<std::uint32_t>(length) : 0;
  report.m_nPackets = PacketCount(report.m_nImageBytes);
  // Room for a few irregular packets before the loop, so that recording one
  // does not allocate while packets are timed.
  report.m_attempts.reserve(8);
  const auto ended = [&](UpdateOutcome outcome) {
    report.m_eOutcome = outcome;
    if (report.m_nInDevice >= 0) report.m_deviceInfo = trans.ReceivedDeviceInfo();
    return report;
  };
  // Without an image there is nothing to announce: tell the user instead of
  // sending an empty write request that can only end in a wrong diagnosis.
  if (image == nullptr || length <= 0) {
    view.ShowMessage(MSG_NO_IMAGE);
    return ended(UpdateOutcome::NoImage);
  }
  // Asked to stop before anything was sent: the controller is not touched.
  const auto stopped = [&] {
    if (!StopRequested()) return false;
    Interrupt(report, 0, 0);
    return true;
  };
  if (stopped()) return ended(UpdateOutcome::Interrupted);
  // From the search until the ports are closed, the protocol's 5 ms polls
  // need a timer finer than Windows' default tick; every return below has
  // closed them before it goes.
  const CFineTimer fineTimer;
  CServiceFailureMark failures;
  view.Trace("searching for the controller");
  report.m_eStep = UpdateStep::Search;
  if (!trans.FindDevice()) {
    report.m_inputsSeen = trans.InputsSeen();
    report.m_outputsSeen = trans.OutputsSeen();
    if (!trans.BusyUnit().empty()) {
      report.m_strBusyUnit = trans.BusyUnit();
      Fail(view, report, UpdateStep::Search, StepFault::Busy, MSG_UNIT_BUSY, failures);
      return ended(UpdateOutcome::Busy);
    }
    if (!trans.PortInUse().empty()) {
      report.m_strPortInUse = trans.PortInUse();
      Fail(view, report, UpdateStep::Search, StepFault::PortInUse, MSG_NO_DEVICE, failures);
      return ended(UpdateOutcome::PortInUse);
    }
    Fail(view, report, UpdateStep::Search, StepFault::NoAnswer, MSG_NO_DEVICE, failures);
    return ended(UpdateOutcome::NoDevice);
  }
  TraceF(view, "controller found: input port %d, output port %d", trans.m_nInDevice, trans.m_nOutDevice);
  report.m_nInDevice = trans.m_nInDevice;
  report.m_nOutDevice = trans.m_nOutDevice;
  report.m_strPort = trans.InputPortName();
  report.m_unit = pyrlen::midi::UnitOfInputPort(static_cast<std::uint32_t>(trans.m_nInDevice));
  report.m_deviceInfo = trans.ReceivedDeviceInfo();
  view.OnControllerFound(report);
  const auto stoppedAfterSearch = [&] {
    if (!stopped()) return false;
    trans.ReleaseUnit();
    return true;
  };
  if (stoppedAfterSearch()) return ended(UpdateOutcome::Interrupted);

  // A computer that runs out of battery cuts the update: on a nearly empty
  // one the view decides whether to begin at all (the window asks).
  report.m_eStep = UpdateStep::Battery;
  const BatteryState battery = ReadBatteryState();
  if (battery.known && battery.on_battery) report.m_batteryPercent = battery.percent;
  if (BatteryLow(battery)) {
    TraceF(view, "battery at %.1f %%, below %.0f %%", battery.percent, LOW_BATTERY_PERCENT);
    if (!view.GoOnWithLowBattery(battery.percent)) {
      report.m_eFault = StepFault::LowBattery;
      report.m_pszFailure = MSG_LOW_BATTERY;
      trans.ReleaseUnit();
      return ended(UpdateOutcome::LowBattery);
    }
    // The question may have taken a while.
    if (stoppedAfterSearch()) return ended(UpdateOutcome::Interrupted);
  }

  failures.Mark();
  report.m_eStep = UpdateStep::Open;
  if (!trans.OpenDevice()) {
    Fail(view, report, UpdateStep::Open, StepFault::None, MSG_OPEN_ERROR, failures);
    return ended(UpdateOutcome::OpenError);
  }
  // From here until the ports are closed (every return below closes them
  // before the guard goes) the computer does not sleep or shut down. Without
  // the guard the update goes on, as it always could.
  CPowerGuard awake;
  report.m_bKeptAwake = awake.Take() != 0;
  if (report.m_bKeptAwake) {
    view.Trace("keeping the computer from sleeping and shutting down until the ports are closed");
  } else {
    report.m_strNotKeptAwake = awake.Why();
    view.Trace("no inhibitor taken, the computer may sleep or shut down during the update: " + awake.Why());
  }
  if (DoUpdateTransfer(trans, view, image, length, report)) {
    if (report.m_nResentPacket == 0) {
      // The ports stay open while the user reads the success message.
      view.ShowMessage(MSG_UPDATE_OK);
      trans.CloseDevice();
      return ended(UpdateOutcome::Success);
    }
    trans.CloseDevice();
    char text[UNCONFIRMED_MESSAGE_SIZE];
    FormatUnconfirmedMessage(text, sizeof text, report.m_nResentPacket, report.m_nPackets);
    view.ShowMessage(text);
    return ended(UpdateOutcome::Unconfirmed);
  }
  trans.CloseDevice();
  // A transfer that stopped on request shows nothing more; the caller says
  // what it means, from the report.
  if (report.m_eStep == UpdateStep::Interrupted) return ended(UpdateOutcome::Interrupted);
  view.ShowMessage(MSG_UPDATE_FAILED);
  return ended(UpdateOutcome::Failed);
}

CUpdateReport EndUpdateFromWithin() {
  if (g_pRunningReport == nullptr) return {};
  CUpdateReport report = *g_pRunningReport;
  report.m_nStopRequest = g_nStopRequest.load();
  CMidiTrans& trans = *g_pRunningTrans;
  switch (report.m_eStep) {
    case UpdateStep::Packet:
      // The packet in flight is waited for as the transfer waits for it: its
      // window, then the grace period for a late answer.
      if (Acknowledged(WaitWhile(PACKET_SENT, PACKET_TIMEOUT_MS + PACKET_GRACE_MS))) {
        report.m_nAcknowledged = report.m_nPacket;
        report.m_nOffset = std::min<std::uint64_t>(report.m_nOffset + MAX_PACKET_DATA, report.m_nImageBytes);
        ++report.m_nPacket;
      }
      break;
    case UpdateStep::WriteRequest:
      // The controller has been told of an image from now on.
      WaitWhile(WRITE_REQ_SENT, WRITE_REQUEST_WAIT_MS);
      report.m_nPacket = 1;
      report.m_nOffset = 0;
      break;
    case UpdateStep::Verdict:
      if (WaitWhile(PACKET_ACK, VERDICT_WAIT_MS) == IMAGE_OK) {
        trans.CloseDevice();
        report.m_eOutcome = AcceptedOutcome(report);
        return report;
      }
      break;
    default:
      break;
  }
  trans.CloseDevice();
  // A packet that came back acknowledged was the last: the image is whole,
  // and the verdict is still worth a look.
  if (report.m_eStep == UpdateStep::Packet && report.m_nAcknowledged == report.m_nPackets &&
      WaitWhile(PACKET_ACK, VERDICT_WAIT_MS) == IMAGE_OK) {
    report.m_eStep = UpdateStep::Verdict;
    report.m_eOutcome = AcceptedOutcome(report);
    return report;
  }
  report.m_eStep = UpdateStep::Interrupted;
  report.m_eOutcome = UpdateOutcome::Interrupted;
  return report;
}
