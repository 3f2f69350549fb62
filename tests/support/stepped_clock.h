// A clock for tests that moves only when the test moves it, one millisecond
// at a time, so that the protocol's windows (100 ms after a probe, 50 ms after
// the write request, 5 ms polls, the 1 s grace period, the reply handler's
// 100 ms steps) are exact and cost no real time, whatever the machine's load.
//
// The thread that made the clock steps it: its Sleep (and Advance) moves the
// clock on. Any other thread's Sleep waits until the clock has come far
// enough. At every millisecond, the clock first runs the step hooks (the
// scripted MIDI service hands over the replies due by then), waits until the
// process has settled, then wakes the sleepers that are due and waits until it
// has settled again. So a reply due at 40 ms is handled at exactly 40 ms, and
// what falls due at the very end of a sleep is handled before it returns.
//
// A wait for another thread's change (AwaitChange) moves the clock the same
// way, but ends at the first step after which the word it waits on changed.
//
// It can also play Windows' system timer (PlayWindowsTimer): sleeps then end
// on the timer's ticks and the tick count moves in the timer's steps, as
// Microsoft documents them for Sleep, GetTickCount and timeBeginPeriod.
//
// "Settled" means: every sleeper the clock woke has resumed, and either
// another thread sleeps on the clock again or the settled test given to
// SetSettled holds. It is meant for tests with one other thread at work at a
// time (the MIDI service's delivery thread, or one helper thread).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/clock.h"

namespace pyrlen::test {

class SteppedClock final : public platform::Clock {
 public:
  using Millis = std::chrono::milliseconds;

  // start: the tick count at virtual time 0 (to try the 32-bit wrap).
  explicit SteppedClock(DWORD start = 0);
  // Releases any thread still asleep on the clock; waits until none is inside Sleep.
  ~SteppedClock() override;
  SteppedClock(const SteppedClock&) = delete;
  SteppedClock& operator=(const SteppedClock&) = delete;

  // platform::Clock
  void Sleep(DWORD ms) override;
  DWORD TickCount() override;
  std::uint64_t MonotonicMicros() override { return static_cast<std::uint64_t>(now_.load()) * 1000; }
  // Ends at the first step after which the word no longer holds `seen`, so
  // an answer handled at t ends the wait at t; otherwise as Sleep(ms) would.
  void WaitWhileWordIs(const std::atomic<std::int32_t>& word, std::int32_t seen, DWORD ms) override;
  void FineTimerRequested(bool fine) override;

  // From now on, Windows' timer as Microsoft documents it ("Sleep function",
  // "GetTickCount function", "timeBeginPeriod function", learn.microsoft.com):
  //  - The system timer ticks every 15.625 ms; while the program holds a
  //    request for a fine timer (timeBeginPeriod(1)), every 1 ms.
  //  - Sleep(ms) ends at a tick: at the ceil(ms / tick)-th tick after the
  //    call, so it lasts between one tick less than that and that many ticks
  //    ("If dwMilliseconds is greater than one tick but less than two, the
  //    wait can be anywhere between one and two ticks"), and a sleep shorter
  //    than a tick may end at once at the next one.
  //  - The tick count moves only at the 15.625 ms ticks, in steps of 15 or
  //    16 ms, whatever the program asked for.
  // Virtual time still moves in whole milliseconds: a tick that falls between
  // two is taken at the later one.
  // honour_fine_timer false: the requests are heard but the ticks stay
  // coarse, as Windows 11 does for a minimised or covered window of a process
  // that did not opt out of timer throttling. Callable again to change that.
  void PlayWindowsTimer(bool honour_fine_timer = true);
  // Requests for a fine timer made and let go so far.
  int FineTimerRequests() const { return fine_requests_.load(); }
  int FineTimerReleases() const { return fine_releases_.load(); }

  // Virtual time since the clock was made.
  Millis Now() const { return Millis(now_.load()); }
  // Moves the clock on by `by`, as a Sleep of the stepping thread does. Only
  // on the thread that made the clock.
  void Advance(Millis by);

  // Runs at every step, on the stepping thread, with the new time; once more
  // with the current time at the start of every Sleep or Advance, so that what
  // is due now is not left for the next millisecond.
  void AddStepHook(std::function<void(Millis now)> hook);
  // What else must hold before a step counts as settled (see above).
  void SetSettled(std::function<bool()> settled);

  // Threads other than the stepping one asleep on the clock now.
  int Sleepers() const;
  // Waits, in real time and at most `timeout`, until pred() holds or another
  // thread sleeps on the clock; true when one does. For tests that must know
  // that a helper thread has gone to sleep before they step.
  bool WaitForSleeper(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

 private:
  struct Sleeper {
    std::int64_t due;
    // A wait that a change of this word ends early, or none.
    const std::atomic<std::int32_t>* word = nullptr;
    std::int32_t seen = 0;
    bool woken = false;
  };

  // The virtual time at which a Sleep(ms) begun now ends.
  std::int64_t DueOf(DWORD ms) const;
  // Another thread's Sleep, or its wait on a word.
  void SleepOffStepper(Sleeper sleeper);
  void Step();  // hooks, settle, wake due sleepers, settle
  void RunHooks();
  void Settle();
  void WakeDue();

  const DWORD start_;
  const std::thread::id stepper_;
  std::atomic<std::int64_t> now_{0};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint64_t, Sleeper> sleepers_;  // by ticket, for threads asleep here
  std::uint64_t next_ticket_ = 0;
  int waking_ = 0;  // sleepers woken that have not resumed yet
  int inside_ = 0;  // threads inside Sleep, the stepper's excepted
  bool closing_ = false;
  std::vector<std::function<void(Millis)>> hooks_;
  std::function<bool()> settled_;
  std::atomic<bool> windows_timer_{false};
  std::atomic<bool> honour_fine_{true};
  std::atomic<int> fine_held_{0};
  std::atomic<int> fine_requests_{0};
  std::atomic<int> fine_releases_{0};
};

}  // namespace pyrlen::test
