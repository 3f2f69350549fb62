// One observer of every Sleep, called on the sleeping thread before it
// sleeps. The tests' ScopedBackend (midi/testing/) installs one that puts the
// port layer's sleeps into the scripted backend's call log; the programs
// install none.
#pragma once

#include <functional>

#include "platform/types.h"

namespace pyrlen {

// Installs (or, with an empty function, removes) the observer.
void SetSleepObserver(std::function<void(DWORD ms)> observer);

// Calls the observer, if any, with the duration of a sleep about to begin.
void NotifySleepObserver(DWORD ms);

}  // namespace pyrlen
