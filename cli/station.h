// pyrlen-flash --station: one image onto many controllers in a row, as a
// production line flashes units. It waits for a controller to appear,
// updates it, prints one line for the unit, waits until that controller is
// gone, and waits for the next. A signal ends it: between units at once,
// during an update after the packet in flight, as for a single update.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>

class CMidiTrans;

namespace pyrlen::cli {

struct StationSettings {
  std::string image_path;
  // Appended one JSON object per unit when set: time, port, device-info
  // bytes, image size and SHA-256, outcome, exit code, reason, the packets
  // that needed more than one attempt, duration.
  std::optional<std::string> log_path;
  // How often the port lists are read while waiting. Reading them opens
  // nothing; a name not seen before is probed, and one that did not answer
  // again every few seconds.
  std::chrono::milliseconds poll = std::chrono::milliseconds(500);
  // --allow-low-battery: units are updated even on a nearly empty battery.
  bool allow_low_battery = false;
};

// Runs until a stop is requested (g_nStopRequest). Returns the exit code: 0
// when every unit was updated, 6 when one failed or could not be confirmed,
// 128 + signal when the stop came during an update, 5 when the log cannot be
// written.
int RunStation(CMidiTrans& trans, std::span<const unsigned char> image, const StationSettings& settings,
               std::FILE* out);

}  // namespace pyrlen::cli
