#include "platform/clock.h"

#include <algorithm>
#include <chrono>

#include "platform/ui_pump.h"

#undef Sleep  // kernel32's own, from here on

namespace {

// Set by every WakeChangeWaiters: the window's thread waits on it beside its
// message queue, which WaitOnAddress cannot do. Auto-reset: a set that no
// wait took is taken by the next one, which looks at the word and waits on.
HANDLE ChangeEvent() {
  static const HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  return event;
}

// Milliseconds left until end, rounded up: a wait never ends before it.
DWORD MillisUntil(std::chrono::steady_clock::time_point end) {
  const auto left = end - std::chrono::steady_clock::now();
  return static_cast<DWORD>(std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
}

}  // namespace

void PumpingSleep(DWORD ms) {
  if (!pyrlen::RunUiPumpIfOwner()) {
    Sleep(ms);
    return;
  }
  // On the window's thread: wake for every message that comes while the wait
  // lasts and let the pump dispatch it.
  using clock = std::chrono::steady_clock;
  const auto end = clock::now() + std::chrono::milliseconds(ms);
  while (clock::now() < end) {
    MsgWaitForMultipleObjectsEx(0, nullptr, MillisUntil(end), QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    pyrlen::RunUiPumpIfOwner();
  }
}

std::uint64_t GetMonotonicMicros() {
  // steady_clock is the performance counter here: not in the system timer's steps.
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

void WakeChangeWaiters(const std::atomic<std::int32_t>& word) {
  WakeByAddressAll(const_cast<std::atomic<std::int32_t>*>(&word));
  SetEvent(ChangeEvent());
}

namespace pyrlen::platform {

void WaitWhileWordIs(const std::atomic<std::int32_t>& word, std::int32_t seen, DWORD ms) {
  if (!IsUiPumpThread()) {
    // Compares the word with seen before it sleeps, so no wake is missed.
    std::int32_t compare = seen;
    WaitOnAddress(const_cast<std::atomic<std::int32_t>*>(&word), &compare, sizeof compare, ms);
    return;
  }
  // The window's thread: woken by a change or by a message for the pump.
  using clock = std::chrono::steady_clock;
  const auto end = clock::now() + std::chrono::milliseconds(ms);
  const HANDLE event = ChangeEvent();
  while (word.load() == seen && clock::now() < end) {
    MsgWaitForMultipleObjectsEx(1, &event, MillisUntil(end), QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    if (word.load() != seen) return;
    RunUiPumpIfOwner();
  }
}

}  // namespace pyrlen::platform
