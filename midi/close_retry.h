// The one retry loop of the port layer: a port that refuses to close is reset
// and tried again after 10 ms, twelve closes at most.
#pragma once

#include "midi/midi_service.h"
#include "platform/clock.h"

inline constexpr int CLOSE_ATTEMPTS = 12;
inline constexpr DWORD CLOSE_RETRY_DELAY_MS = 10;

// Calls close() until refused(result) is false or CLOSE_ATTEMPTS closes were
// refused; between two closes calls reset() (its result is of no interest)
// and sleeps. Returns the answer of the last close.
template <typename Close, typename Reset, typename Refused>
MMRESULT CloseWithRetries(Close close, Reset reset, Refused refused) {
  MMRESULT result = close();
  for (int nAttempt = 1; refused(result) && nAttempt < CLOSE_ATTEMPTS; ++nAttempt) {
    reset();
    Sleep(CLOSE_RETRY_DELAY_MS);
    result = close();
  }
  return result;
}
