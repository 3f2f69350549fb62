// One observer of every wait of the calling code, called on the waiting
// thread before it waits: each Sleep ("Sleep") and each wait for another
// thread's change ("AwaitChange", platform/clock.h). The tests' ScopedBackend
// (midi/testing/) installs one that puts the port layer's waits into the
// scripted backend's call log; the programs install none.
#pragma once

#include <functional>
#include <string_view>

#include "platform/types.h"

namespace pyrlen {

// Installs (or, with an empty function, removes) the observer. It is told
// what kind of wait begins and its length (the longest it may last).
void SetSleepObserver(std::function<void(std::string_view what, DWORD ms)> observer);

// Calls the observer, if any, with a wait about to begin.
void NotifySleepObserver(std::string_view what, DWORD ms);

}  // namespace pyrlen
