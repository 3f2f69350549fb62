#include "platform/clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/sleep_observer.h"
#include "platform/ui_pump.h"

namespace pyrlen::platform {

namespace {

class Steady final : public Clock {
 public:
  void Sleep(DWORD ms) override {
    using clock = std::chrono::steady_clock;
    const auto end = clock::now() + std::chrono::milliseconds(ms);
    // On the window's thread the pump keeps the window painted; it is run at
    // least once per sleep and again every few milliseconds of a long sleep.
    while (RunUiPumpIfOwner()) {
      const auto now = clock::now();
      if (now >= end) return;
      std::this_thread::sleep_for(std::min<clock::duration>(end - now, std::chrono::milliseconds(5)));
      if (clock::now() >= end) return;
    }
    std::this_thread::sleep_until(end);
  }

  DWORD TickCount() override {
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
  }

  std::uint64_t MonotonicMicros() override {
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
  }
};

// Null: the steady clock. Read by every Sleep, on any thread.
std::atomic<Clock*> g_pClockInUse{nullptr};

Clock& InUse() {
  Clock* clock = g_pClockInUse.load();
  return clock != nullptr ? *clock : SteadyClock();
}

}  // namespace

Clock& SteadyClock() {
  // Never destroyed: the MIDI delivery thread may still sleep while the program ends.
  static Steady* clock = new Steady;
  return *clock;
}

ScopedClock::ScopedClock(Clock& clock) : previous_(g_pClockInUse.exchange(&clock)) {}

ScopedClock::~ScopedClock() { g_pClockInUse.store(previous_); }

}  // namespace pyrlen::platform

void Sleep(DWORD ms) {
  pyrlen::NotifySleepObserver(ms);
  pyrlen::platform::InUse().Sleep(ms);
}

DWORD GetTickCount() { return pyrlen::platform::InUse().TickCount(); }

std::uint64_t GetMonotonicMicros() { return pyrlen::platform::InUse().MonotonicMicros(); }

namespace pyrlen::platform {

void TellClockOfFineTimer(bool fine) { InUse().FineTimerRequested(fine); }

}  // namespace pyrlen::platform
