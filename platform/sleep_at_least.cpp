#include "platform/clock.h"

void SleepAtLeast(DWORD ms) {
  const std::uint64_t t0 = GetMonotonicMicros();
  const std::uint64_t span = std::uint64_t{ms} * 1000;
  Sleep(ms);
  for (std::uint64_t elapsed = GetMonotonicMicros() - t0; elapsed < span; elapsed = GetMonotonicMicros() - t0)
    Sleep(static_cast<DWORD>((span - elapsed + 999) / 1000));
}
