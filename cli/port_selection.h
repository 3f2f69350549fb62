// Which ports pyrlen-flash works with.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#ifndef _WIN32
#include "midi/service.h"
#endif

class CMidiDevice;
class CMidiTrans;

namespace pyrlen::cli {

struct ListOptions {
  // Probe each pair as the search does (the probe, then 100 ms for the
  // answer) and show which answered and their device-info bytes.
  bool probe = false;
  // One JSON object per pair ("event":"candidate") instead of plain lines.
  bool json = false;
};

// Prints the names that appear as both an input and an output port: the
// pairs a search would probe. False when there are none, or when probing,
// when none answered.
bool ListCandidates(CMidiTrans& trans, std::FILE* out, const ListOptions& options = {});
#ifndef _WIN32
// Limits the search to the pair named name for as long as `only` holds the
// filter it puts there. False (after telling the user on standard error) when
// no input and output port have that name. The port filter belongs to the
// Linux MIDI service; pyrlen-flash offers no --port on Windows.
bool RestrictToPort(CMidiTrans& trans, const std::string& name, std::optional<pyrlen::midi::PortNameFilter>& only);
#endif

// Enumerates the ports again; the names listed as both an input and an
// output port, in input order.
std::vector<std::string> CandidateNames(CMidiDevice& device);

using DeviceInfo = std::array<std::uint8_t, 4>;
// The four payload bytes (12 to 15) when message is a device-info reply.
std::optional<DeviceInfo> DeviceInfoOf(std::span<const std::uint8_t> message);

#ifndef _WIN32
// While it lasts, enumeration lists only the ports named `name`, so the
// search and the Update command work with that pair alone, and the
// device-info reply the pair sends to the probe is kept.
class OnePairSession {
 public:
  explicit OnePairSession(const std::string& name);
  ~OnePairSession() { Finish(); }
  OnePairSession(const OnePairSession&) = delete;
  OnePairSession& operator=(const OnePairSession&) = delete;

  // Lifts the limit, stops watching the replies (one being looked at is
  // finished first), and returns the device-info bytes, if the pair sent them.
  std::optional<DeviceInfo> Finish();

 private:
  std::optional<pyrlen::midi::PortNameFilter> only_;
  bool finished_ = false;
  std::mutex mutex_;
  std::optional<DeviceInfo> info_;
};
#endif

}  // namespace pyrlen::cli
