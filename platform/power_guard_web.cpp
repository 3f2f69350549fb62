// A page cannot hold the computer awake or read its battery from the core:
// the page itself asks the browser for a screen wake lock while an update
// runs (web/page/), which keeps the screen, and so the computer, from idling
// into sleep.
#include "platform/power_guard.h"

int CPowerGuard::Take() {
  Release();
  m_strWhy = "a browser page cannot hold the computer awake; the page keeps the screen on instead";
  return 0;
}

void CPowerGuard::Release() {
  m_bHeld = false;
  m_nFd = -1;
}

BatteryState ReadBatteryState() { return {}; }
