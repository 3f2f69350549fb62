// The MIDI service as a program sees it: the choice of MIDI system, made once
// at start-up, which one is in use (or why none is), and the ports it lists.
#pragma once

#include <optional>
#include <string>

#include "midi/api_name.h"

namespace pyrlen::midi {

// Chooses the MIDI system for this program, overriding PYRLEN_MIDI_API
// (Api::Auto too). Called at start-up, before the first MIDI operation.
// chosen_by names where the choice came from ("--api jack"), for the line
// that says why that system is not available.
void ChooseApi(Api api, std::string chosen_by);

// One line for people: the service in use ("JACK (server 'default')",
// "ALSA sequencer"), or why there is none ("no MIDI service: ..."). Chooses the
// service if that has not happened yet.
std::string DescribeService();
bool ServiceAvailable();

// While it lives, both port lists hold only the ports named exactly `name`
// (whole name, case-sensitive), from the next enumeration on, so that a device
// search probes only that pair (pyrlen-flash --port, and --list --probe one
// pair at a time). When it ends, the filter before it is back.
class PortNameFilter {
 public:
  explicit PortNameFilter(std::string name);
  ~PortNameFilter();
  PortNameFilter(PortNameFilter&& other) noexcept;
  PortNameFilter& operator=(PortNameFilter&&) = delete;
  PortNameFilter(const PortNameFilter&) = delete;
  PortNameFilter& operator=(const PortNameFilter&) = delete;

 private:
  bool active_ = true;
  std::optional<std::string> previous_;
};

// The reason of the backend's last failure (e.g. a message too long for the
// JACK MIDI buffer), or empty.
std::string LastServiceError();

}  // namespace pyrlen::midi
