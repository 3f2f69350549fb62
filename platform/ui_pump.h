// The window's event pump, run during waits on the thread that installed it,
// so that the window keeps painting while the update procedure blocks that
// thread.
#pragma once

#include <functional>

namespace pyrlen {

// Installs (or, with an empty function, removes) a pump that runs on the
// calling thread only. The pump must return quickly and must not block.
void SetUiPump(std::function<void()> pump);

// Runs the UI pump once when the calling thread installed it; does nothing
// elsewhere. For waits that are not Sleeps (a libjack call on a helper thread),
// so that the window keeps painting during them too.
void PumpUi();

// Whether the calling thread installed the pump now in place.
bool IsUiPumpThread();

// Runs the pump when called on the thread that installed it; false when that
// is not this thread or no pump is installed. Sleep uses it to tell whether
// it must wake up to pump.
bool RunUiPumpIfOwner();

}  // namespace pyrlen
