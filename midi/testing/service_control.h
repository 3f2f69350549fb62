// Control of the MIDI service that only tests (and benchmarks) need: changing
// the MIDI system mid-run, starting the service afresh, waiting until the
// delivery thread is idle, and putting the scripted backend in place of the
// service. Programs choose their service once, at start-up (midi/service.h).
#pragma once

#include <chrono>
#include <memory>

#include "midi/api_name.h"
#include "midi/backend.h"
#include "midi/service.h"

namespace pyrlen::midi {

// Chooses the MIDI system as ChooseApi does (Api::Auto: PYRLEN_MIDI_API
// decides again). When a service was already in use, its ports are closed
// and the next enumeration chooses again.
void SelectApi(Api api);

// Closes every port and forgets the chosen service; the next enumeration
// chooses again (a JACK server started later is then found).
void RestartService();

// Waits until no input callback runs and none is pending. The port
// operations themselves never wait for callbacks.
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

}  // namespace pyrlen::midi
