#include "platform/clock.h"

#include <chrono>

#include "platform/ui_pump.h"

#undef Sleep  // kernel32's own, from here on

void PumpingSleep(DWORD ms) {
  if (!pyrlen::RunUiPumpIfOwner()) {
    Sleep(ms);
    return;
  }
  // On the window's thread: wake for every message that comes while the wait
  // lasts and let the pump dispatch it.
  using clock = std::chrono::steady_clock;
  const auto end = clock::now() + std::chrono::milliseconds(ms);
  for (auto now = clock::now(); now < end; now = clock::now()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now).count();
    MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(left), QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    pyrlen::RunUiPumpIfOwner();
  }
}

std::uint64_t GetMonotonicMicros() {
  // steady_clock is the performance counter here: not in the system timer's steps.
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}
