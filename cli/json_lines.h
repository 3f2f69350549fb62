// pyrlen-flash's JSON: one object per line (--json, --list --json, the
// station log), written with nlohmann-json. Members keep the order in which
// they are added, so the lines read well too.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "protocol/update_report.h"  // DeviceInfo, UnitIdentity

namespace pyrlen::cli {

using Json = nlohmann::ordered_json;

// The object as one line. Text that is not UTF-8 (a file name, say) has its
// stray bytes replaced rather than refused.
std::string JsonText(const Json& object);
// One line on out, flushed: a reader of a pipe sees each event when it happens.
void PrintJsonLine(std::FILE* out, const Json& object);

// {"event":"outcome","outcome":...,"exit":...,"reason":...}: the start of an
// outcome line (cli/outcome_line.h writes the whole of it).
Json OutcomeEvent(std::string_view outcome, int exit_code, std::string_view reason);

Json DeviceInfoJson(const std::optional<DeviceInfo>& info);

// "identity": "usb:1-1.3" with "usb_path" and "serial", or "identity": null
// for a port with no device behind it.
void AddUnitMembers(Json& object, const std::optional<midi::UnitIdentity>& unit);

}  // namespace pyrlen::cli
