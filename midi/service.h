// The MIDI service as a program sees it: which one is in use (or why none
// is), the reason of its last failure, and a trace of the messages it carries.
// On Linux also the choice of MIDI system, made once at start-up, and a filter
// on the ports it lists. On Windows the service is the platform's own
// multimedia functions (midi/winmm/), which keep no reason and no trace.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "midi/api_name.h"
#include "midi/units/unit_identity_value.h"

namespace pyrlen::midi {

// One line for people: the service in use ("JACK (server 'default')",
// "ALSA sequencer", "Windows multimedia MIDI (2 inputs, 2 outputs)"), or why
// there is none ("no MIDI service: ..."). Chooses the service if that has not
// happened yet.
std::string DescribeService();

// The last operation that failed and why, for people: "midiOutLongMsg: the
// JACK server has gone". count grows with every failure, so a caller can tell
// a new one from one it has seen. Always empty on Windows.
struct ServiceFailure {
  std::uint64_t count = 0;
  std::string text;
};
ServiceFailure LastFailure();

// Called with every whole SysEx message sent (outgoing true, on the sender's
// thread) and received (on the service's delivery thread), for a trace.
// Empty: no trace, no cost. Returns once no call of the previous observer runs
// any more, so that what it refers to may go right after. False where the
// service cannot trace (Windows).
using MessageObserver = std::function<void(bool outgoing, std::span<const std::uint8_t> message)>;
bool SetMessageObserver(MessageObserver observer);

// The device behind the input port listed as `index` at the last
// enumeration: its USB socket and serial. Nothing for a port with no device
// behind it (a JACK port, a program's own client), and on Windows.
std::optional<UnitIdentity> UnitOfInputPort(std::uint32_t index);

// What names the unit behind the input port listed as `index`, for the lock
// that keeps two updates off one unit: its USB identity ("usb:1-1.3") where
// it has one, else the service's and the port's own exact names. Empty when
// there is no such port.
std::string UnitKeyOfInputPort(std::uint32_t index);

#ifndef _WIN32
// Chooses the MIDI system for this program, overriding PYRLEN_MIDI_API
// (Api::Auto too). Called at start-up, before the first MIDI operation.
// chosen_by names where the choice came from ("--api jack"), for the line
// that says why that system is not available.
void ChooseApi(Api api, std::string chosen_by);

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
#endif

}  // namespace pyrlen::midi
