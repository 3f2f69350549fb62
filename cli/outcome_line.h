// The outcome line: how one Update command ended, as the last --json line
// says it and the parallel station's workers hand it over, written from a
// value and read back into the same value. The station log's entries carry
// the same members. Every name in it comes from the tables in cli/outcome.h.
//   {"event":"outcome","outcome":"failed","exit":6,"reason":"packet 4 of 10 ...",
//    "step":"packet","packet":4,"device_info":[1,0,0,0],"attempts":{"4":6},
//    "answers":{"4":["silent",...]},"battery_percent":42.0,"kept_awake":true,
//    "fault":"no-answer"}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/exit_codes.h"
#include "cli/json_lines.h"
#include "protocol/update_report.h"

namespace pyrlen::cli {

// What a finished command's report adds to its outcome: where it ended and
// how each irregular packet went.
struct OutcomeDetail {
  UpdateStep step = UpdateStep::Search;
  StepFault fault = StepFault::None;
  std::uint32_t packet = 0;  // 0: before the packets
  std::optional<DeviceInfo> device_info;
  std::vector<CPacketAttempts> attempts;
  std::optional<double> battery_percent;
  // Once the ports were open: whether the computer was kept awake, and why not.
  bool kept_awake = false;
  std::string not_kept_awake_because;

  bool operator==(const OutcomeDetail&) const = default;
};

struct OutcomeLine {
  UpdateOutcome outcome = UpdateOutcome::Failed;
  int exit_code = ToInt(ExitCode::UpdateFailed);
  std::string reason;
  // Absent when the command did not run (an image that cannot be used, no
  // such port, a worker that ended without a word).
  std::optional<OutcomeDetail> detail;

  bool operator==(const OutcomeLine&) const = default;
};

OutcomeDetail DetailOf(const CUpdateReport& report);
// The outcome of a finished command: its exit code, its reason and its detail.
OutcomeLine OutcomeLineOf(const CUpdateReport& report);

// The failed step's message (MSG_NO_DEVICE ... MSG_CHECKSUM_ERROR), null when
// no step failed or the command did not run.
const char* FailureMessageOf(const OutcomeLine& line);

// Why a unit was not updated, as a station's line and log entry say it: the
// failed step's message, then the outcome's reason.
std::string UnitReason(const OutcomeLine& line);

// {"event":"outcome","outcome":...,"exit":...,"reason":...}, then the
// detail's members, then "fault".
Json EncodeOutcomeLine(const OutcomeLine& line);
// An "outcome" event read back; nothing for any other line, or one whose
// names are not in the tables.
std::optional<OutcomeLine> DecodeOutcomeLine(const Json& event);
std::optional<OutcomeLine> DecodeOutcomeText(std::string_view text);

// The detail's members, as an outcome line and a log entry carry them: the
// step it ended in, the packet, the pair's device-info bytes (null when none
// came), and the packets that needed more than one attempt: "attempts" maps
// each to its count, "answers" lists how each of its attempts ended
// ("refused", "silent", "late", "not-sent", "acknowledged"); a packet
// answered late is listed in "answers" only. Then the battery's charge and
// whether the computer was kept awake, when known.
void AddDetailMembers(Json& object, const OutcomeDetail& detail);
void AddReportMembers(Json& object, const CUpdateReport& report);

}  // namespace pyrlen::cli
