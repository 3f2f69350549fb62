/*
 * Derives the names the virtual controllers appear under and refuses those that would not work.
 * CheckDeviceName looks at the characters of the base name, but measures the finished names from
 * DeviceNames.
 */
#include "sim/port_names.h"

namespace pyrlen::sim {

std::vector<std::string> DeviceNames(std::string_view name, int count) {
  std::vector<std::string> names;
  if (count == 1) {
    names.emplace_back(name);
    return names;
  }
  for (int i = 1; i <= count; ++i) names.push_back(std::string(name) + " " + std::to_string(i));
  return names;
}

std::string CheckDeviceName(std::string_view name, int count) {
  if (name.empty()) return "the device name is empty";
  for (char c : name) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control characters.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return "the device name contains a control character";
    // JACK separates client and port with ':', so a colon would split the name.
    if (c == ':') return "the device name contains ':'";
  }
  if (name.front() == ' ' || name.back() == ' ') return "the device name starts or ends with a space";
  // The number counts too: 30 characters fit alone, but with count 2 "NAME 1" has 32 and is
  // refused.
  for (const auto& full : DeviceNames(name, count)) {
    if (full.size() > kMaxDeviceNameLength) {
      return "the device name '" + full + "' has " + std::to_string(full.size()) + " characters, at most " +
             std::to_string(kMaxDeviceNameLength) + " fit";
    }
  }
  return {};
}

std::string JackCapturePortName(std::string_view device) { return std::string(device) + " (capture)"; }
std::string JackPlaybackPortName(std::string_view device) { return std::string(device) + " (playback)"; }

}  // namespace pyrlen::sim
