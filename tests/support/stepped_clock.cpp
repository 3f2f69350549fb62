#include "tests/support/stepped_clock.h"

#include <cstdio>
#include <cstdlib>

namespace pyrlen::test {

namespace {

// A step that has not settled after this long hangs: something the test runs
// neither finishes nor goes to sleep on the clock.
constexpr auto kSettleLimit = std::chrono::seconds(60);
// How often settling looks at the settled test, which cannot wake it.
constexpr auto kSettlePoll = std::chrono::microseconds(100);

// Windows' system timer: 64 ticks a second, or 1 ms while a fine timer is requested.
constexpr std::int64_t kWindowsTickUs = 15625;
constexpr std::int64_t kFineTickUs = 1000;

}  // namespace

SteppedClock::SteppedClock(DWORD start) : start_(start), stepper_(std::this_thread::get_id()) {}

SteppedClock::~SteppedClock() {
  std::unique_lock lock(mutex_);
  closing_ = true;
  changed_.notify_all();
  changed_.wait(lock, [this] { return inside_ == 0; });
}

std::int64_t SteppedClock::DueOf(DWORD ms) const {
  const std::int64_t now = now_.load();
  if (!windows_timer_.load() || ms == 0) return now + ms;
  const std::int64_t tick = fine_held_.load() > 0 && honour_fine_.load() ? kFineTickUs : kWindowsTickUs;
  const std::int64_t ticks = (static_cast<std::int64_t>(ms) * 1000 + tick - 1) / tick;
  const std::int64_t next_tick = (now * 1000 / tick + 1) * tick;
  const std::int64_t due_us = next_tick + (ticks - 1) * tick;
  return (due_us + 999) / 1000;
}

void SteppedClock::PlayWindowsTimer(bool honour_fine_timer) {
  honour_fine_.store(honour_fine_timer);
  windows_timer_.store(true);
}

void SteppedClock::FineTimerRequested(bool fine) {
  if (fine) {
    fine_held_.fetch_add(1);
    fine_requests_.fetch_add(1);
  } else {
    fine_held_.fetch_sub(1);
    fine_releases_.fetch_add(1);
  }
}

void SteppedClock::Sleep(DWORD ms) {
  if (std::this_thread::get_id() == stepper_) {
    Advance(Millis(DueOf(ms) - now_.load()));
    return;
  }
  if (ms == 0) return;
  SleepOffStepper(Sleeper{DueOf(ms)});
}

void SteppedClock::WaitWhileWordIs(const std::atomic<std::int32_t>& word, std::int32_t seen, DWORD ms) {
  // A timed wait ends on Windows' timer as a Sleep does; a wake, at once.
  const std::int64_t due = DueOf(ms);
  if (std::this_thread::get_id() == stepper_) {
    Advance(Millis(0));  // what is due now is handled first
    while (word.load() == seen && now_.load() < due) Advance(Millis(1));
    return;
  }
  if (ms == 0) return;
  SleepOffStepper(Sleeper{due, &word, seen});
}

void SteppedClock::SleepOffStepper(Sleeper sleeper) {
  std::unique_lock lock(mutex_);
  if (closing_) return;
  ++inside_;
  const std::uint64_t ticket = next_ticket_++;
  const auto it = sleepers_.emplace(ticket, sleeper).first;
  changed_.notify_all();
  changed_.wait(lock, [&] { return it->second.woken || closing_; });
  if (it->second.woken) --waking_;
  sleepers_.erase(it);
  --inside_;
  changed_.notify_all();
}

DWORD SteppedClock::TickCount() {
  std::int64_t ms = now_.load();
  if (windows_timer_.load()) ms = ms * 1000 / kWindowsTickUs * kWindowsTickUs / 1000;
  return static_cast<DWORD>(start_ + static_cast<DWORD>(ms));
}

void SteppedClock::Advance(Millis by) {
  if (std::this_thread::get_id() != stepper_) {
    std::fprintf(stderr, "SteppedClock::Advance called on a thread that does not step the clock\n");
    std::abort();
  }
  RunHooks();
  Settle();
  for (std::int64_t i = 0; i < by.count(); ++i) {
    now_.fetch_add(1);
    Step();
  }
}

void SteppedClock::AddStepHook(std::function<void(Millis now)> hook) {
  std::lock_guard lock(mutex_);
  hooks_.push_back(std::move(hook));
}

void SteppedClock::SetSettled(std::function<bool()> settled) {
  std::lock_guard lock(mutex_);
  settled_ = std::move(settled);
}

int SteppedClock::Sleepers() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(sleepers_.size()) - waking_;
}

bool SteppedClock::WaitForSleeper(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (static_cast<int>(sleepers_.size()) - waking_ > 0) return true;
    lock.unlock();
    const bool done = pred && pred();
    lock.lock();
    if (done) return static_cast<int>(sleepers_.size()) - waking_ > 0;
    if (std::chrono::steady_clock::now() >= end) return false;
    changed_.wait_for(lock, std::chrono::milliseconds(1));
  }
}

void SteppedClock::Step() {
  RunHooks();
  Settle();
  WakeDue();
  Settle();
}

void SteppedClock::RunHooks() {
  std::vector<std::function<void(Millis)>> hooks;
  {
    std::lock_guard lock(mutex_);
    hooks = hooks_;
  }
  for (const auto& hook : hooks) hook(Now());
}

void SteppedClock::WakeDue() {
  std::lock_guard lock(mutex_);
  for (auto& [ticket, sleeper] : sleepers_) {
    const bool changed = sleeper.word != nullptr && sleeper.word->load() != sleeper.seen;
    if (!sleeper.woken && (sleeper.due <= now_.load() || changed)) {
      sleeper.woken = true;
      ++waking_;
    }
  }
  changed_.notify_all();
}

void SteppedClock::Settle() {
  const auto limit = std::chrono::steady_clock::now() + kSettleLimit;
  std::unique_lock lock(mutex_);
  for (;;) {
    // Every woken sleeper has resumed, so the entries left are asleep.
    if (waking_ == 0) {
      if (!sleepers_.empty()) return;
      const std::function<bool()> settled = settled_;
      lock.unlock();
      const bool quiet = !settled || settled();
      lock.lock();
      if (quiet) return;
    }
    if (std::chrono::steady_clock::now() >= limit) {
      std::fprintf(stderr, "SteppedClock: the process did not settle at %lld ms within %lld s\n",
                   static_cast<long long>(now_.load()), static_cast<long long>(kSettleLimit.count()));
      std::abort();
    }
    changed_.wait_for(lock, kSettlePoll);
  }
}

}  // namespace pyrlen::test
