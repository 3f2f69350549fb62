#include "platform/clock.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/sleep_observer.h"
#include "platform/ui_pump.h"

void Sleep(DWORD ms) {
  pyrlen::NotifySleepObserver(ms);
  using clock = std::chrono::steady_clock;
  const auto end = clock::now() + std::chrono::milliseconds(ms);
  // On the window's thread the pump keeps the window painted; it is run at
  // least once per sleep and again every few milliseconds of a long sleep.
  while (pyrlen::RunUiPumpIfOwner()) {
    const auto now = clock::now();
    if (now >= end) return;
    std::this_thread::sleep_for(std::min<clock::duration>(end - now, std::chrono::milliseconds(5)));
    if (clock::now() >= end) return;
  }
  std::this_thread::sleep_until(end);
}

DWORD GetTickCount() {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}
