// What pyrlen-flash says beyond the Update command's own messages, read from
// the command's report: where a failed update stopped and why, and why an
// update did not end in plain success, in one line.
#pragma once

#include <string>

#include "protocol/update_report.h"

namespace pyrlen::cli {

// "packet 3 of 10 (byte offset 1024): the controller refused it, the last of
// 6 attempts; MIDI: ..." for the step the report ended in, as a failed step
// (the report of a failure, or the one CUpdateView::ShowFailure is given);
// empty for an interrupted one.
std::string DescribeFailure(const CUpdateReport& report);

// One line on why the command did not end in plain success: the failure's
// description, the unconfirmed image's message, where a signal stopped it, or
// the missing image; empty for a success.
std::string OutcomeReason(const CUpdateReport& report);

// 'input ports seen: "A", "B"; output ports seen: "A"' (or "none"), from a
// search that found no controller: support's first question.
std::string PortsSeen(const CUpdateReport& report);

// "the battery is at 5 %, below 10 %: no image was sent to the controller; ..."
// for an update not begun on a nearly empty battery.
std::string LowBatteryDetail(double percent);

}  // namespace pyrlen::cli
