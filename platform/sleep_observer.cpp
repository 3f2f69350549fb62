#include "platform/sleep_observer.h"

#include <mutex>

namespace pyrlen {

namespace {

struct SleepObserver {
  std::mutex mutex;
  std::function<void(std::string_view, DWORD)> observer;
};

// Never destroyed: the MIDI delivery thread may still sleep while the program ends.
SleepObserver& Observer() {
  static SleepObserver* instance = new SleepObserver;
  return *instance;
}

}  // namespace

void SetSleepObserver(std::function<void(std::string_view what, DWORD ms)> observer) {
  SleepObserver& o = Observer();
  std::lock_guard lock(o.mutex);
  o.observer = std::move(observer);
}

void NotifySleepObserver(std::string_view what, DWORD ms) {
  std::function<void(std::string_view, DWORD)> observer;
  {
    SleepObserver& o = Observer();
    std::lock_guard lock(o.mutex);
    observer = o.observer;
  }
  if (observer) observer(what, ms);
}

}  // namespace pyrlen
