// How an Update command ended, in pyrlen-flash's terms: its exit code and the
// names of its outcome, step, fault and packet answers in --json lines and
// the station log. Each name table is read both ways: a line written with
// these names is read back into the same values, never compared as text.
#pragma once

#include <array>
#include <optional>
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

template <typename Value>
struct Named {
  Value value;
  std::string_view name;
};

inline constexpr std::array<Named<UpdateOutcome>, 10> kOutcomeNames = {{
    {UpdateOutcome::Success, "success"},
    {UpdateOutcome::NoImage, "bad-file"},
    {UpdateOutcome::NoDevice, "no-device"},
    {UpdateOutcome::OpenError, "open-error"},
    {UpdateOutcome::Failed, "failed"},
    {UpdateOutcome::Unconfirmed, "unconfirmed"},
    {UpdateOutcome::Interrupted, "interrupted"},
    {UpdateOutcome::Busy, "busy"},
    {UpdateOutcome::LowBattery, "low-battery"},
    {UpdateOutcome::PortInUse, "port-in-use"},
}};

inline constexpr std::array<Named<UpdateStep>, 7> kStepNames = {{
    {UpdateStep::Search, "search"},
    {UpdateStep::Battery, "battery"},
    {UpdateStep::Open, "open"},
    {UpdateStep::WriteRequest, "write-request"},
    {UpdateStep::Packet, "packet"},
    {UpdateStep::Verdict, "verdict"},
    {UpdateStep::Interrupted, "interrupted"},
}};

inline constexpr std::array<Named<StepFault>, 9> kFaultNames = {{
    {StepFault::None, "none"},
    {StepFault::NoAnswer, "no-answer"},
    {StepFault::Refused, "refused"},
    {StepFault::NotSent, "not-sent"},
    {StepFault::ImageRejected, "image-rejected"},
    {StepFault::NoVerdict, "no-verdict"},
    {StepFault::Busy, "busy"},
    {StepFault::LowBattery, "low-battery"},
    {StepFault::PortInUse, "port-in-use"},
}};

inline constexpr std::array<Named<PacketAnswer>, 5> kAnswerNames = {{
    {PacketAnswer::Acknowledged, "acknowledged"},
    {PacketAnswer::Late, "late"},
    {PacketAnswer::Refused, "refused"},
    {PacketAnswer::Silent, "silent"},
    {PacketAnswer::NotSent, "not-sent"},
}};

// The name of value in table; fallback for a value the table lacks (none
// does: the tables' test walks every enumerator).
template <typename Value, std::size_t N>
constexpr std::string_view NameIn(const std::array<Named<Value>, N>& table, Value value, std::string_view fallback) {
  for (const Named<Value>& entry : table)
    if (entry.value == value) return entry.name;
  return fallback;
}

// The value named name in table; nothing for a name it does not hold.
template <typename Value, std::size_t N>
constexpr std::optional<Value> ValueIn(const std::array<Named<Value>, N>& table, std::string_view name) {
  for (const Named<Value>& entry : table)
    if (entry.name == name) return entry.value;
  return std::nullopt;
}

constexpr std::string_view OutcomeName(UpdateOutcome outcome) { return NameIn(kOutcomeNames, outcome, "failed"); }
constexpr std::string_view StepName(UpdateStep step) { return NameIn(kStepNames, step, "search"); }
constexpr std::string_view FaultName(StepFault fault) { return NameIn(kFaultNames, fault, "none"); }
constexpr std::string_view AnswerName(PacketAnswer answer) { return NameIn(kAnswerNames, answer, "silent"); }

// Outcomes after which the station looks at the pair again later rather
// than counting a unit: nothing answered, another program is updating the
// unit, or another program holds its ports.
constexpr bool LookAgainLater(UpdateOutcome outcome) {
  return outcome == UpdateOutcome::NoDevice || outcome == UpdateOutcome::Busy ||
         outcome == UpdateOutcome::PortInUse;
}

}  // namespace pyrlen::cli
