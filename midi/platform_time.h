// Sleep and a 32-bit millisecond tick count over the standard clock.
#pragma once

#include <functional>

#include "midi/midi_service.h"

// Blocks the calling thread for at least ms milliseconds. On the thread that
// installed a UI pump (see SetUiPump) the pump runs during the sleep, so a
// window stays painted while the update procedure waits on that thread.
void Sleep(DWORD ms);

// Milliseconds since an arbitrary start, wrapping at 32 bits.
DWORD GetTickCount();

namespace pyrlen {
// Installs (or, with an empty function, removes) a pump that Sleep calls on the
// calling thread only. The pump must return quickly and must not block.
void SetUiPump(std::function<void()> pump);

// Runs the UI pump once when the calling thread installed it; does nothing
// elsewhere. For waits that are not Sleeps (a libjack call on a helper thread),
// so that the window keeps painting during them too.
void PumpUi();

// Installs (or, with an empty function, removes) an observer that every Sleep
// calls first, on the sleeping thread, with its duration. The MIDI service
// uses it to put the port layer's sleeps into the scripted backend's log.
void SetSleepObserver(std::function<void(DWORD ms)> observer);
}  // namespace pyrlen
