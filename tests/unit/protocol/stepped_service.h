// The scripted MIDI service on a stepped clock, for tests of the connection
// and the Update command. While the object lives, Sleep and GetTickCount run
// on the clock, the backend's replies fall due on it and are handed to the
// service on the stepping thread, and a step has settled once the service's
// delivery thread has nothing left to do or sleeps on the clock (the reply
// handler's hold in DEVICE_READY).
#pragma once

#include <chrono>

#include "midi/testing/scripted_backend.h"
#include "midi/testing/service_control.h"
#include "platform/clock.h"
#include "tests/support/stepped_clock.h"

namespace pyrlen::test {

class SteppedService {
 public:
  // The backend must outlive this object. start: the tick count at time 0.
  explicit SteppedService(midi::ScriptedBackend& backend, DWORD start = 0) : clock_(start) {
    backend.UseSteppedTime([this] { return clock_.Now(); });
    clock_.AddStepHook([&backend](SteppedClock::Millis) { backend.DeliverDue(); });
    clock_.SetSettled([] { return midi::WaitForDeliveryIdle(std::chrono::milliseconds(0)); });
  }
  SteppedService(const SteppedService&) = delete;
  SteppedService& operator=(const SteppedService&) = delete;

  SteppedClock& Clock() { return clock_; }

 private:
  SteppedClock clock_;
  platform::ScopedClock in_use_{clock_};
};

}  // namespace pyrlen::test
