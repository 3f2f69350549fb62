#include "protocol/outcome_words.h"

#include <csignal>
#include <cstdio>

#include "platform/power_guard.h"
#include "protocol/midi_trans.h"
#include "protocol/stop_request.h"
#include "protocol/sysex_messages.h"

void FormatUnconfirmedMessage(char* text, std::size_t size, std::uint32_t packet, std::uint32_t packets) {
  std::snprintf(text, size, MSG_UPDATE_UNCONFIRMED_FORMAT, static_cast<unsigned>(packet),
                static_cast<unsigned>(packets));
}

const char* FailureMessage(UpdateOutcome outcome, UpdateStep step) {
  switch (outcome) {
    case UpdateOutcome::NoDevice:
    case UpdateOutcome::PortInUse: return MSG_NO_DEVICE;
    case UpdateOutcome::Busy: return MSG_UNIT_BUSY;
    case UpdateOutcome::LowBattery: return MSG_LOW_BATTERY;
    case UpdateOutcome::OpenError: return MSG_OPEN_ERROR;
    case UpdateOutcome::Failed:
      switch (step) {
        case UpdateStep::WriteRequest: return MSG_WRITE_REQUEST_ERROR;
        case UpdateStep::Packet: return MSG_SEND_PACKET_ERROR;
        case UpdateStep::Verdict: return MSG_CHECKSUM_ERROR;
        default: return nullptr;
      }
    case UpdateOutcome::Success:
    case UpdateOutcome::NoImage:
    case UpdateOutcome::Unconfirmed:
    case UpdateOutcome::Interrupted: return nullptr;
  }
  return nullptr;
}

std::string StopCauseName(int stopRequest) {
  switch (stopRequest) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
#ifdef _WIN32
    case SIGBREAK: return "SIGBREAK";
#else
    case SIGHUP: return "SIGHUP";
#endif
    case STOP_SESSION_END: return "the session ended";
    case STOP_DISPLAY_LOST: return "the display was lost";
    default: return "signal " + std::to_string(stopRequest);
  }
}

CStopText DescribeStop(const CUpdateReport& report) {
  if (report.m_nPacket == 0) return {"before the image was sent", "The controller was not changed."};
  return {"at packet " + std::to_string(report.m_nPacket) + " of " + std::to_string(report.m_nPackets) +
              " (byte offset " + std::to_string(report.m_nOffset) + "); " + std::to_string(report.m_nAcknowledged) +
              (report.m_nAcknowledged == 1 ? " packet was" : " packets were") + " acknowledged",
          "The controller holds a partial image: update it again before you power-cycle it."};
}

std::string InterruptedUpdateLine(const CUpdateReport& report) {
  const CStopText stop = DescribeStop(report);
  return "pyrlen-updater: update interrupted (" + StopCauseName(report.m_nStopRequest) + ") " + stop.m_strWhere +
         ". " + stop.m_strConsequence;
}

std::string UnitReason(const char* failure, const std::string& reason) {
  if (failure != nullptr) return std::string(failure) + " " + reason;
  return reason;
}

namespace {

std::string LastOfAttempts(const char* what) {
  return std::string(what) + ", the last of " + std::to_string(PACKET_ATTEMPTS) + " attempts";
}

std::string Within(std::uint32_t ms) { return "no acknowledgement within " + std::to_string(ms) + " ms"; }

std::string Quoted(const std::vector<std::string>& names) {
  if (names.empty()) return "none";
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "\"" : ", \"") + name + "\"";
  return text;
}

}  // namespace

std::string PortsSeen(const CUpdateReport& report) {
  return "input ports seen: " + Quoted(report.m_inputsSeen) + "; output ports seen: " + Quoted(report.m_outputsSeen);
}

std::string DescribeFailure(const CUpdateReport& report) {
  std::string where;
  std::string why;
  switch (report.m_eStep) {
    case UpdateStep::Search:
      where = "search";
      why = report.m_eFault == StepFault::Busy ? "another program is updating " + report.m_strBusyUnit +
                                                     "; it was left alone"
            : report.m_eFault == StepFault::PortInUse
                ? "the port pair \"" + report.m_strPortInUse +
                      "\" is held open by another program (a DAW, editor or MIDI monitor): close it and run the "
                      "update again"
                : "no port pair answered the probe as a Pyrlen controller";
      if (report.m_eFault != StepFault::Busy) why += "; " + PortsSeen(report);
      break;
    case UpdateStep::Battery: return LowBatteryDetail(report.m_batteryPercent.value_or(0.0));
    case UpdateStep::Open: where = "opening the controller's ports"; break;
    case UpdateStep::WriteRequest:
      where = "write request (" + std::to_string(report.m_nImageBytes) + " bytes)";
      why = report.m_eFault == StepFault::Refused ? "the controller refused it" : Within(WRITE_REQUEST_WAIT_MS);
      break;
    case UpdateStep::Packet:
      where = "packet " + std::to_string(report.m_nPacket) + " of " + std::to_string(report.m_nPackets) +
              " (byte offset " + std::to_string(report.m_nOffset) + ")";
      why = report.m_eFault == StepFault::Refused   ? LastOfAttempts("the controller refused it")
            : report.m_eFault == StepFault::NotSent ? LastOfAttempts("the MIDI service could not send it")
                                                    : LastOfAttempts(Within(PACKET_TIMEOUT_MS).c_str());
      break;
    case UpdateStep::Verdict:
      where = "after packet " + std::to_string(report.m_nAcknowledged) + " of " + std::to_string(report.m_nPackets);
      why = report.m_eFault == StepFault::ImageRejected
                ? "the controller rejected the image: its length or byte sum did not match"
                : "no verdict from the controller";
      break;
    case UpdateStep::Interrupted: return {};
  }
  if (!report.m_strMidiFailure.empty())
    why += (why.empty() ? "MIDI: " : "; MIDI: ") + report.m_strMidiFailure;
  const std::string described = why.empty() ? where : where + ": " + why;
  const std::string note = OtherSenderNote(report);
  return note.empty() ? described : described + ". " + note;
}

// By step and fault alone: the failed step's message is shown before the
// command has set its outcome.
bool AnotherSenderMayExplain(const CUpdateReport& report) {
  switch (report.m_eStep) {
    case UpdateStep::WriteRequest:
    case UpdateStep::Packet: return report.m_eFault == StepFault::Refused;
    case UpdateStep::Verdict: return report.m_eFault == StepFault::ImageRejected;
    default: return false;
  }
}

std::string OtherSenderNote([[maybe_unused]] const CUpdateReport& report) {
#ifdef _WIN32
  if (AnotherSenderMayExplain(report)) return MSG_OTHER_SENDER;
#endif
  return {};
}

std::string LowBatteryDetail(double percent) {
  return "the battery is at " + std::to_string(static_cast<int>(percent)) + " %, below " +
         std::to_string(static_cast<int>(LOW_BATTERY_PERCENT)) +
         " %: no image was sent to the controller; connect the computer to mains power and run the update again, "
         "or go on anyway with --allow-low-battery";
}

std::string OutcomeReason(const CUpdateReport& report) {
  switch (report.m_eOutcome) {
    case UpdateOutcome::Success: return {};
    case UpdateOutcome::NoImage: return MSG_NO_IMAGE;
    case UpdateOutcome::Unconfirmed: {
      char text[UNCONFIRMED_MESSAGE_SIZE];
      FormatUnconfirmedMessage(text, sizeof text, report.m_nResentPacket, report.m_nPackets);
      return text;
    }
    case UpdateOutcome::Interrupted: {
      const CStopText stop = DescribeStop(report);
      return StopCauseName(report.m_nStopRequest) + " " + stop.m_strWhere + ". " + stop.m_strConsequence;
    }
    case UpdateOutcome::NoDevice:
    case UpdateOutcome::PortInUse:
    case UpdateOutcome::Busy:
    case UpdateOutcome::LowBattery:
    case UpdateOutcome::OpenError:
    case UpdateOutcome::Failed: return DescribeFailure(report);
  }
  return {};
}
