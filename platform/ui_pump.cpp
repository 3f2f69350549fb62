#include "platform/ui_pump.h"

#include <mutex>
#include <thread>

namespace pyrlen {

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

}  // namespace

void SetUiPump(std::function<void()> pump) {
  UiPump& p = Pump();
  std::lock_guard lock(p.mutex);
  p.pump = std::move(pump);
  p.owner = std::this_thread::get_id();
}

bool RunUiPumpIfOwner() {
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

bool IsUiPumpThread() {
  UiPump& p = Pump();
  std::lock_guard lock(p.mutex);
  return p.pump && p.owner == std::this_thread::get_id();
}

void PumpUi() { RunUiPumpIfOwner(); }

}  // namespace pyrlen
