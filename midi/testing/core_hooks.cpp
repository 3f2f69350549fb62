// The two members of the service core that only tests use, defined here so
// that no program links them: waiting until the delivery thread is idle, and
// reporting a wait (a Sleep, or a wait for an answer) for the scripted backend's call log.
#include "midi/core/call_text.h"
#include "midi/core/service_core.h"
#include "midi/service_registry.h"

namespace pyrlen::midi::detail {

bool ServiceCore::WaitForDeliveryIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Bytes held back by a closed gate wait for their owner, not for this thread.
  const auto idle = [this] {
    // Bytes a pulled input holds wait for the delivery thread too: taken
    // here, they are in the service's view and woken for.
    bool pulled = false;
    for (auto& [key, port] : in_ports_) pulled = TakePulled(*port) || pulled;
    if (pulled) WakeDelivery();
    if (delivering_ || !deliveries_.empty() || !received_.empty()) return false;
    return !RecordingAllowed() || !RecordablePending();
  };
  return idle_.wait_for(lock, timeout, idle);
}

void ServiceCore::NoteWait(std::string_view what, DWORD ms) {
  Note(ServiceBackend(Lookup::InPlace), what, WithArg(what, ms));
}

}  // namespace pyrlen::midi::detail
