// Sleep and a 32-bit millisecond tick count over the standard clock.
#pragma once

#include "platform/types.h"

// Blocks the calling thread for at least ms milliseconds. On the thread that
// installed a UI pump (platform/ui_pump.h) the pump runs during the sleep, so
// a window stays painted while the update procedure waits on that thread.
// A sleep observer (platform/sleep_observer.h) hears of every sleep first.
void Sleep(DWORD ms);

// Milliseconds since an arbitrary start, wrapping at 32 bits.
DWORD GetTickCount();
