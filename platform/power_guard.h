// Keeping the computer from cutting an update. A controller whose update is
// cut holds a partial image and must be updated again before it is
// power-cycled; a laptop that suspends when its lid closes, a session that
// shuts down, a battery that runs out all cut it.
//
// While a CPowerGuard holds, the computer does not sleep, shut down or idle
// into sleep: on Linux a systemd-logind inhibitor lock (what
// "sleep:shutdown:idle", mode "block"; desktops show its reason when the user
// tries to suspend or shut down), on Windows the thread's execution state.
// The lock is a file descriptor (Linux) or the thread's state (Windows), so it
// ends with the program however it ends.
#pragma once

#include <string>

inline constexpr const char* INHIBIT_WHO = "Pyrlen firmware updater";
inline constexpr const char* INHIBIT_WHY = "Updating the controller's firmware";

class CPowerGuard {
 public:
  CPowerGuard() = default;
  ~CPowerGuard() { Release(); }
  CPowerGuard(const CPowerGuard&) = delete;
  CPowerGuard& operator=(const CPowerGuard&) = delete;

  // 1 when the computer is held awake now; 0 when it cannot be (no logind
  // answers: a container, a minimal system), and Why() says why. The update
  // goes on either way.
  int Take();
  void Release();
  bool Held() const { return m_bHeld; }
  const std::string& Why() const { return m_strWhy; }

 private:
  bool m_bHeld = false;
  int m_nFd = -1;
  std::string m_strWhy;
};

// What powers the computer now. known is false when nothing tells (no UPower,
// no battery information).
struct BatteryState {
  bool known = false;
  bool on_battery = false;
  double percent = 0;
};

// Linux: UPower's OnBattery and its display device; Windows: GetSystemPowerStatus.
BatteryState ReadBatteryState();

// Below this charge, on battery, an update is not begun without asking.
inline constexpr double LOW_BATTERY_PERCENT = 10.0;

inline bool BatteryLow(const BatteryState& battery) {
  return battery.known && battery.on_battery && battery.percent < LOW_BATTERY_PERCENT;
}
