// pyrlen-flash's JSON: one object per line (--json, --list --json, the
// station log), written with nlohmann-json. Members keep the order in which
// they are added, so the lines read well too.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "protocol/update_report.h"

namespace pyrlen::cli {

using Json = nlohmann::ordered_json;

// The object as one line. Text that is not UTF-8 (a file name, say) has its
// stray bytes replaced rather than refused.
std::string JsonText(const Json& object);
// One line on out, flushed: a reader of a pipe sees each event when it happens.
void PrintJsonLine(std::FILE* out, const Json& object);

// {"event":"outcome","outcome":...,"exit":...,"reason":...}
Json OutcomeEvent(std::string_view outcome, int exit_code, std::string_view reason);

// What a report adds to an outcome line or a log entry: the step it ended in,
// the packet, the pair's device-info bytes (null when none came), and the
// packets that needed more than one attempt: "attempts" maps each to its
// count, "answers" lists how each of its attempts ended ("refused", "silent",
// "late", "not-sent", "acknowledged"); a packet answered late is listed in
// "answers" only.
void AddReportMembers(Json& object, const CUpdateReport& report);

Json DeviceInfoJson(const std::optional<DeviceInfo>& info);

// "identity": "usb:1-1.3" with "usb_path" and "serial", or "identity": null
// for a port with no device behind it.
void AddUnitMembers(Json& object, const std::optional<midi::UnitIdentity>& unit);

}  // namespace pyrlen::cli
