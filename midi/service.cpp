#include "midi/service.h"

#include <cctype>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "midi/service_choice.h"
#include "midi/service_core.h"

namespace pyrlen::midi {

namespace {

// Which service is in use. The service is chosen at first use and kept; it is
// chosen again at an enumeration when none was found or the one in use has
// gone (a JACK server that stopped), so that a server started later is found.
struct Registry {
  std::mutex mutex;
  std::optional<Api> program_choice;
  std::shared_ptr<Backend> test_backend;
  std::shared_ptr<Backend> service;
  std::string why_none;
  bool chosen = false;
};

// Never destroyed, like the service core that uses it.
Registry& Services() {
  static Registry* registry = new Registry;
  return *registry;
}

ServiceChoice Choose(std::optional<Api> program_choice) {
  if (program_choice && *program_choice != Api::Auto) return OpenService(*program_choice, "the program");
  const char* env = std::getenv("PYRLEN_MIDI_API");
  if (env == nullptr || *env == '\0') return OpenService(Api::Auto, {});
  const std::optional<Api> api = ParseApiName(env);
  if (!api) return {nullptr, "no MIDI service: PYRLEN_MIDI_API=" + ApiNameError(env)};
  if (*api == Api::Auto) return OpenService(Api::Auto, {});
  return OpenService(*api, "PYRLEN_MIDI_API=" + std::string(env));
}

// Forgets the service in use; returns it so that it is let go outside the lock.
std::shared_ptr<Backend> ForgetService(Registry& registry) {
  registry.chosen = false;
  registry.why_none.clear();
  return std::move(registry.service);
}

}  // namespace

namespace detail {

std::shared_ptr<Backend> ServiceBackend(Lookup lookup) {
  Registry& registry = Services();
  std::shared_ptr<Backend> gone;
  std::lock_guard lock(registry.mutex);
  if (registry.test_backend) return registry.test_backend;
  if (lookup == Lookup::InPlace) return registry.service;
  if (registry.chosen && registry.service && registry.service->Usable()) return registry.service;
  if (registry.chosen && lookup != Lookup::Again) return registry.service;
  gone = std::move(registry.service);
  ServiceChoice choice = Choose(registry.program_choice);
  registry.chosen = true;
  registry.service = std::move(choice.backend);
  registry.why_none = std::move(choice.why_none);
  return registry.service;
}

}  // namespace detail

void SelectApi(Api api) {
  std::shared_ptr<Backend> old;
  {
    Registry& registry = Services();
    std::lock_guard lock(registry.mutex);
    registry.program_choice = api;
    if (!registry.chosen) return;
    old = ForgetService(registry);
  }
  detail::ServiceCore::Instance().DropAllPorts();
}

std::string DescribeService() {
  if (const std::shared_ptr<Backend> backend = detail::ServiceBackend(detail::Lookup::FirstUse))
    return backend->Describe();
  Registry& registry = Services();
  std::lock_guard lock(registry.mutex);
  return registry.why_none;
}

bool ServiceAvailable() { return detail::ServiceBackend(detail::Lookup::FirstUse) != nullptr; }

std::string LastServiceError() {
  const std::shared_ptr<Backend> backend = detail::ServiceBackend(detail::Lookup::InPlace);
  return backend ? backend->LastError() : std::string();
}

void RestartService() {
  detail::ServiceCore::Instance().DropAllPorts();
  std::shared_ptr<Backend> old;
  Registry& registry = Services();
  std::lock_guard lock(registry.mutex);
  old = ForgetService(registry);
}

bool WaitForDeliveryIdle(std::chrono::milliseconds timeout) {
  return detail::ServiceCore::Instance().WaitForDeliveryIdle(timeout);
}

ScopedBackend::ScopedBackend(std::shared_ptr<Backend> backend) {
  detail::ServiceCore::Instance().DropAllPorts();
  Registry& registry = Services();
  std::lock_guard lock(registry.mutex);
  previous_ = std::exchange(registry.test_backend, std::move(backend));
}

ScopedBackend::~ScopedBackend() {
  // A callback still running belongs to this backend's ports; give it a
  // moment so that it does not spill into whatever comes next.
  detail::ServiceCore::Instance().WaitForDeliveryIdle(std::chrono::seconds(5));
  detail::ServiceCore::Instance().DropAllPorts();
  std::shared_ptr<Backend> mine;
  Registry& registry = Services();
  std::lock_guard lock(registry.mutex);
  mine = std::exchange(registry.test_backend, std::move(previous_));
}

}  // namespace pyrlen::midi
