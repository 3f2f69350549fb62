#include "midi/testing/service_control.h"

#include <optional>
#include <utility>

#include "midi/core/service_core.h"
#include "midi/service_registry.h"
#include "platform/sleep_observer.h"

namespace pyrlen::midi {

void SelectApi(Api api) {
  detail::SetProgramChoice(api == Api::Auto ? std::nullopt : std::optional<Api>(api), "the program");
  if (detail::ForgetService()) detail::ServiceCore::Instance().DropAllPorts();
}

void RestartService() {
  detail::ServiceCore::Instance().DropAllPorts();
  detail::ForgetService();
}

bool WaitForDeliveryIdle(std::chrono::milliseconds timeout) {
  return detail::ServiceCore::Instance().WaitForDeliveryIdle(timeout);
}

ScopedBackend::ScopedBackend(std::shared_ptr<Backend> backend) {
  detail::ServiceCore::Instance().DropAllPorts();
  previous_ = detail::ReplaceBackend(std::move(backend));
  // The port layer's waits go into the backend's call log.
  pyrlen::SetSleepObserver(
      [](std::string_view what, DWORD ms) { detail::ServiceCore::Instance().NoteWait(what, ms); });
}

ScopedBackend::~ScopedBackend() {
  // A callback still running belongs to this backend's ports; give it a
  // moment so that it does not spill into whatever comes next.
  detail::ServiceCore::Instance().WaitForDeliveryIdle(std::chrono::seconds(5));
  detail::ServiceCore::Instance().DropAllPorts();
  pyrlen::SetSleepObserver({});
  detail::ReplaceBackend(std::move(previous_));
}

}  // namespace pyrlen::midi
