// How an Update command ended, in pyrlen-flash's terms: its exit code and the
// outcome's name in --json lines and the station log.
#pragma once

#include <string_view>

#include "cli/exit_codes.h"
#include "protocol/update_report.h"

namespace pyrlen::cli {

// An interrupted update exits with 128 + the signal instead; UpdateFailed
// stands for it here.
constexpr ExitCode ExitFor(UpdateOutcome outcome) {
  switch (outcome) {
    case UpdateOutcome::Success: return ExitCode::Success;
    case UpdateOutcome::NoImage: return ExitCode::BadFile;
    case UpdateOutcome::NoDevice: return ExitCode::NoDevice;
    case UpdateOutcome::OpenError: return ExitCode::OpenError;
    case UpdateOutcome::Unconfirmed: return ExitCode::Unconfirmed;
    case UpdateOutcome::Busy: return ExitCode::Busy;
    case UpdateOutcome::LowBattery: return ExitCode::LowBattery;
    case UpdateOutcome::PortInUse: return ExitCode::PortInUse;
    case UpdateOutcome::Failed:
    case UpdateOutcome::Interrupted: return ExitCode::UpdateFailed;
  }
  return ExitCode::UpdateFailed;
}

// The program's exit code for a finished command: 128 + the signal for one
// that a signal stopped.
constexpr int ExitCodeOf(const CUpdateReport& report) {
  return report.m_eOutcome == UpdateOutcome::Interrupted ? 128 + report.m_nStopRequest
                                                         : ToInt(ExitFor(report.m_eOutcome));
}

constexpr std::string_view OutcomeName(UpdateOutcome outcome) {
  switch (outcome) {
    case UpdateOutcome::Success: return "success";
    case UpdateOutcome::NoImage: return "bad-file";
    case UpdateOutcome::NoDevice: return "no-device";
    case UpdateOutcome::OpenError: return "open-error";
    case UpdateOutcome::Failed: return "failed";
    case UpdateOutcome::Unconfirmed: return "unconfirmed";
    case UpdateOutcome::Interrupted: return "interrupted";
    case UpdateOutcome::Busy: return "busy";
    case UpdateOutcome::LowBattery: return "low-battery";
    case UpdateOutcome::PortInUse: return "port-in-use";
  }
  return "failed";
}

constexpr std::string_view StepName(UpdateStep step) {
  switch (step) {
    case UpdateStep::Search: return "search";
    case UpdateStep::Battery: return "battery";
    case UpdateStep::Open: return "open";
    case UpdateStep::WriteRequest: return "write-request";
    case UpdateStep::Packet: return "packet";
    case UpdateStep::Verdict: return "verdict";
    case UpdateStep::Interrupted: return "interrupted";
  }
  return "search";
}

constexpr std::string_view AnswerName(PacketAnswer answer) {
  switch (answer) {
    case PacketAnswer::Acknowledged: return "acknowledged";
    case PacketAnswer::Late: return "late";
    case PacketAnswer::Refused: return "refused";
    case PacketAnswer::Silent: return "silent";
    case PacketAnswer::NotSent: return "not-sent";
  }
  return "silent";
}

}  // namespace pyrlen::cli
