// The platform's clock: Sleep and a 32-bit millisecond tick count, and waits
// that another thread's change ends at once. They run on the machine's steady
// clock unless another clock is put in its place (the tests' stepped clock,
// tests/support/stepped_clock.h).
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/types.h"

#ifdef _WIN32
// GetTickCount is kernel32's (declared by platform/types.h), and so is the
// sleep beneath Sleep. The system's code sleeps through PumpingSleep there, as
// it does through the platform's clock on Linux: on the thread that installed
// a UI pump (platform/ui_pump.h) the pump runs during the wait, so the window
// keeps painting while the update procedure waits on its thread.
void PumpingSleep(DWORD ms);
// An object-like name, so that ::Sleep(ms) in any header read after this one
// takes the same way.
#define Sleep PumpingSleep
#else
namespace pyrlen::platform {

// What Sleep and GetTickCount run on.
class Clock {
 public:
  virtual ~Clock() = default;
  // Blocks the calling thread for at least ms milliseconds of this clock.
  virtual void Sleep(DWORD ms) = 0;
  // Milliseconds since an arbitrary start, wrapping at 32 bits.
  virtual DWORD TickCount() = 0;
  // Microseconds since an arbitrary start, never wrapping.
  virtual std::uint64_t MonotonicMicros() = 0;
  // Blocks the calling thread while `word` holds `seen`, for at most ms
  // milliseconds of this clock: WakeChangeWaiters after a change ends it at
  // once. It may also end early with the word unchanged; callers look again.
  virtual void WaitWhileWordIs(const std::atomic<std::int32_t>& word, std::int32_t seen, DWORD ms) = 0;
  // The program asks for a fine system timer (true) or lets it go (false):
  // what CFineTimer does on Windows. The machine's clock has no such timer;
  // a test clock that plays Windows' timer changes its ticks.
  virtual void FineTimerRequested(bool /*fine*/) {}
};

// The machine's steady clock. On the thread that installed a UI pump
// (platform/ui_pump.h) the pump runs during a sleep, so a window stays painted
// while the update procedure waits on that thread.
Clock& SteadyClock();

// Puts clock behind Sleep and GetTickCount for the lifetime of this object;
// the clock before comes back afterwards. Made before the first thread that
// should use it sleeps, ended after the last one has.
class ScopedClock {
 public:
  explicit ScopedClock(Clock& clock);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  Clock* previous_;
};

// Passes a request for a fine system timer on to the clock in use (CFineTimer).
void TellClockOfFineTimer(bool fine);

}  // namespace pyrlen::platform

// Blocks the calling thread for at least ms milliseconds of the clock in use.
// A sleep observer (platform/sleep_observer.h) hears of every sleep first.
void Sleep(DWORD ms);

// Milliseconds of the clock in use since an arbitrary start, wrapping at 32 bits.
DWORD GetTickCount();
#endif

// Microseconds of a monotonic clock since an arbitrary start, as fine as the
// machine's counter. Windows' tick count moves in steps of the system timer
// (15.6 ms unless a program asks for more), and its Sleep may end up to a
// tick early, so a protocol window measured on the tick count can end before
// its time. Every fixed wait of the protocol is measured on this clock.
std::uint64_t GetMonotonicMicros();

// A predicate on a word's value, for AwaitChange.
using PFN_WORDDONE = bool (*)(std::int32_t value);

// Waits until done(word) holds or ms milliseconds have passed on the
// monotonic clock, whichever comes first, and returns the value it saw last.
// A change is noticed the moment the thread that made it calls
// WakeChangeWaiters, not at the next look of a poll; the deadline is never
// shortened (a timer that ends waits up to a tick early is waited out). On
// the thread that installed a UI pump (platform/ui_pump.h) the pump runs at
// once and every few milliseconds of the wait, so a window stays painted.
std::int32_t AwaitChange(const std::atomic<std::int32_t>& word, PFN_WORDDONE done, DWORD ms);

// Wakes the threads in AwaitChange on word: called right after a store to it.
// Never blocks.
void WakeChangeWaiters(const std::atomic<std::int32_t>& word);

namespace pyrlen::platform {

// The one wait beneath AwaitChange, as Clock::WaitWhileWordIs describes it,
// on the clock in use (Windows: the platform's own waits).
void WaitWhileWordIs(const std::atomic<std::int32_t>& word, std::int32_t seen, DWORD ms);

}  // namespace pyrlen::platform
