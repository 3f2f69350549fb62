#include "platform/power_guard.h"

#include "platform/types.h"

int CPowerGuard::Take() {
  Release();
  m_strWhy.clear();
  // For this thread, until it says otherwise: the system does not sleep.
  if (SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED) == 0) {
    m_strWhy = "Windows did not take the execution state";
    return 0;
  }
  m_bHeld = true;
  return 1;
}

void CPowerGuard::Release() {
  if (m_bHeld) SetThreadExecutionState(ES_CONTINUOUS);
  m_bHeld = false;
}

BatteryState ReadBatteryState() {
  SYSTEM_POWER_STATUS status{};
  if (!GetSystemPowerStatus(&status)) return {};
  // 128: no system battery; 255: unknown.
  if (status.BatteryFlag == 128 || status.BatteryFlag == 255 || status.BatteryLifePercent == 255)
    return {status.ACLineStatus != 255, false, 0};
  return {true, status.ACLineStatus == 0, static_cast<double>(status.BatteryLifePercent)};
}
