// Names under which the virtual controllers appear. The updater pairs an
// input and an output port by equal names, and shows at most 31 characters of
// a name, so every device name fits in 31.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pyrlen::sim {

inline constexpr std::size_t kMaxDeviceNameLength = 31;
inline constexpr std::string_view kDefaultDeviceName = "Pyrlen Virtual Controller";
inline constexpr std::string_view kClientName = "pyrlen-sim";

// "name" for one controller; "name 1", "name 2", ... for several.
std::vector<std::string> DeviceNames(std::string_view name, int count);

// Empty when every name DeviceNames gives is usable, else why not.
std::string CheckDeviceName(std::string_view name, int count);

// JACK gives a device two ports. By the convention of the ALSA-to-JACK
// bridges, the one that carries the device's output to the computer is
// "<name> (capture)" and the one the computer writes to is "<name> (playback)";
// the updater strips the suffixes so both show up as "<name>".
std::string JackCapturePortName(std::string_view device);
std::string JackPlaybackPortName(std::string_view device);

}  // namespace pyrlen::sim
