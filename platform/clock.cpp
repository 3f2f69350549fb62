#include "platform/clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <thread>

#ifdef __EMSCRIPTEN__
#include <emscripten/threading.h>
#else
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>
#endif

#include "platform/sleep_observer.h"
#include "platform/ui_pump.h"

namespace pyrlen::platform {

namespace {

// The kernel's futex (and the browser's Atomics.wait beneath emscripten's)
// waits on the word's own four bytes: no lock, and no wake can be missed
// between the look at the word and the wait, as the kernel compares first.
static_assert(sizeof(std::atomic<std::int32_t>) == sizeof(std::int32_t) &&
              std::atomic<std::int32_t>::is_always_lock_free);

volatile std::int32_t* WordAddress(const std::atomic<std::int32_t>& word) {
  return const_cast<volatile std::int32_t*>(reinterpret_cast<const volatile std::int32_t*>(&word));
}

void FutexWait(const std::atomic<std::int32_t>& word, std::int32_t seen, std::chrono::nanoseconds timeout) {
#ifdef __EMSCRIPTEN__
  emscripten_futex_wait(WordAddress(word), static_cast<std::uint32_t>(seen),
                        std::chrono::duration<double, std::milli>(timeout).count());
#else
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  const timespec relative{static_cast<time_t>(secs.count()), static_cast<long>((timeout - secs).count())};
  syscall(SYS_futex, WordAddress(word), FUTEX_WAIT_PRIVATE, seen, &relative, nullptr, 0);
#endif
}

void FutexWakeAll(const std::atomic<std::int32_t>& word) {
#ifdef __EMSCRIPTEN__
  emscripten_futex_wake(WordAddress(word), INT_MAX);
#else
  syscall(SYS_futex, WordAddress(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
#endif
}

// How often the window's thread pumps during a wait: as often as in a sleep.
constexpr auto PUMP_SLICE = std::chrono::milliseconds(5);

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

  void WaitWhileWordIs(const std::atomic<std::int32_t>& word, std::int32_t seen, DWORD ms) override {
    using clock = std::chrono::steady_clock;
    const auto end = clock::now() + std::chrono::milliseconds(ms);
    // Any other thread blocks outright; the window's thread wakes between
    // slices to pump, as it does in a sleep.
    const bool pumping = IsUiPumpThread();
    for (auto now = clock::now(); now < end; now = clock::now()) {
      FutexWait(word, seen, pumping ? std::min<clock::duration>(end - now, PUMP_SLICE) : end - now);
      if (word.load() != seen) return;
      if (pumping) RunUiPumpIfOwner();
    }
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
  pyrlen::NotifySleepObserver("Sleep", ms);
  pyrlen::platform::InUse().Sleep(ms);
}

DWORD GetTickCount() { return pyrlen::platform::InUse().TickCount(); }

std::uint64_t GetMonotonicMicros() { return pyrlen::platform::InUse().MonotonicMicros(); }

void WakeChangeWaiters(const std::atomic<std::int32_t>& word) { pyrlen::platform::FutexWakeAll(word); }

namespace pyrlen::platform {

void TellClockOfFineTimer(bool fine) { InUse().FineTimerRequested(fine); }

void WaitWhileWordIs(const std::atomic<std::int32_t>& word, std::int32_t seen, DWORD ms) {
  InUse().WaitWhileWordIs(word, seen, ms);
}

}  // namespace pyrlen::platform
