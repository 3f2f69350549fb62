// Control of the MIDI service for programs and tests: which MIDI system it
// uses (and why none is available), and a way to put a test backend in its place.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "midi/api_name.h"  // Api, ParseApiName
#include "midi/backend.h"

namespace pyrlen::midi {

// Chooses the MIDI system, overriding PYRLEN_MIDI_API. Meant to be called
// before the first MIDI operation; later, it takes effect at the next
// enumeration and closes the ports that are open.
void SelectApi(Api api);

// One line for people: the service in use ("JACK (server 'default')",
// "ALSA sequencer"), or why there is none ("no MIDI service: ..."). Chooses the
// service if that has not happened yet.
std::string DescribeService();
bool ServiceAvailable();

// The reason of the backend's last failure (e.g. a message too long for the
// JACK MIDI buffer), or empty.
std::string LastServiceError();

// Closes every port and forgets the chosen service; the next enumeration
// chooses again (a JACK server started later is then found).
void RestartService();

// Waits until no input callback runs and none is pending. For tests and for
// orderly shutdown; the port operations themselves never wait for callbacks.
bool WaitForDeliveryIdle(std::chrono::milliseconds timeout);

// Puts a backend (normally the scripted one) in place of the chosen service
// for the lifetime of this object. Ports still open are closed on both ends
// of that lifetime; port handles of before are then invalid.
class ScopedBackend {
 public:
  explicit ScopedBackend(std::shared_ptr<Backend> backend);
  ~ScopedBackend();
  ScopedBackend(const ScopedBackend&) = delete;
  ScopedBackend& operator=(const ScopedBackend&) = delete;

 private:
  std::shared_ptr<Backend> previous_;
};

namespace detail {
enum class Lookup {
  InPlace,   // whatever is in use now, without looking for a service
  FirstUse,  // look for a service if that has never been done
  Again,     // also look again when none was found or the one in use has gone
};
// The backend that service operations use now; null when there is none.
std::shared_ptr<Backend> ServiceBackend(Lookup lookup);
}  // namespace detail

}  // namespace pyrlen::midi
