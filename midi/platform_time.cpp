#include "midi/platform_time.h"

#include <chrono>
#include <mutex>
#include <thread>

namespace {

struct UiPump {
  std::mutex mutex;
  std::function<void()> pump;
  std::thread::id owner;
};

UiPump& Pump() {
  static UiPump instance;
  return instance;
}

struct SleepObserver {
  std::mutex mutex;
  std::function<void(DWORD)> observer;
};

// Never destroyed: the MIDI delivery thread may still sleep while the program ends.
SleepObserver& Observer() {
  static SleepObserver* instance = new SleepObserver;
  return *instance;
}

void NotifyObserver(DWORD ms) {
  std::function<void(DWORD)> observer;
  {
    SleepObserver& o = Observer();
    std::lock_guard lock(o.mutex);
    observer = o.observer;
  }
  if (observer) observer(ms);
}

// Runs the pump when called on its owner thread; false when there is none.
bool RunPumpIfOwner() {
  std::function<void()> pump;
  {
    UiPump& p = Pump();
    std::lock_guard lock(p.mutex);
    if (!p.pump || p.owner != std::this_thread::get_id()) return false;
    pump = p.pump;
  }
  pump();
  return true;
}

}  // namespace

void Sleep(DWORD ms) {
  NotifyObserver(ms);
  using clock = std::chrono::steady_clock;
  const auto end = clock::now() + std::chrono::milliseconds(ms);
  // On the window's thread the pump keeps the window painted; it is run at
  // least once per sleep and again every few milliseconds of a long sleep.
  while (RunPumpIfOwner()) {
    const auto now = clock::now();
    if (now >= end) return;
    std::this_thread::sleep_for(std::min<clock::duration>(end - now, std::chrono::milliseconds(5)));
    if (clock::now() >= end) return;
  }
  std::this_thread::sleep_until(end);
}

DWORD GetTickCount() {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

namespace pyrlen {

void SetUiPump(std::function<void()> pump) {
  UiPump& p = Pump();
  std::lock_guard lock(p.mutex);
  p.pump = std::move(pump);
  p.owner = std::this_thread::get_id();
}

void PumpUi() { RunPumpIfOwner(); }

void SetSleepObserver(std::function<void(DWORD ms)> observer) {
  SleepObserver& o = Observer();
  std::lock_guard lock(o.mutex);
  o.observer = std::move(observer);
}

}  // namespace pyrlen
