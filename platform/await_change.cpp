#include "platform/clock.h"
#include "platform/sleep_observer.h"
#include "platform/ui_pump.h"

std::int32_t AwaitChange(const std::atomic<std::int32_t>& word, PFN_WORDDONE done, DWORD ms) {
  pyrlen::NotifySleepObserver("AwaitChange", ms);
  // Once per wait, even one that ends at once: when every answer is in by
  // the first look, a window would otherwise never paint during an update.
  pyrlen::RunUiPumpIfOwner();
  const std::uint64_t t0 = GetMonotonicMicros();
  const std::uint64_t span = std::uint64_t{ms} * 1000;
  for (;;) {
    const std::int32_t value = word.load();
    if (done(value)) return value;
    const std::uint64_t elapsed = GetMonotonicMicros() - t0;
    if (elapsed >= span) return value;
    pyrlen::platform::WaitWhileWordIs(word, value, static_cast<DWORD>((span - elapsed + 999) / 1000));
  }
}
