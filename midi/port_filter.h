// Limits the ports that the MIDI service lists to one name, so that a device
// search probes only the pair the user asked for (pyrlen-flash --port).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pyrlen::midi {

// From the next enumeration on, both port lists hold only the ports named
// exactly `name` (whole name, case-sensitive). No name lists every port.
void SetPortNameFilter(std::optional<std::string> name);

// True when a port of this name is listed under the current filter.
bool PortNamePassesFilter(std::string_view name);

}  // namespace pyrlen::midi
