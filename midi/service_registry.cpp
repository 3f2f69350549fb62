#include "midi/service_registry.h"

#include <cstdlib>
#include <mutex>
#include <utility>

#include "midi/service_choice.h"

namespace pyrlen::midi::detail {

namespace {

// The service is chosen at first use and kept; it is chosen again at an
// enumeration when none was found or the one in use has gone (a JACK server
// that stopped), so that a server started later is found.
struct Registry {
  std::mutex mutex;
  std::optional<Api> program_choice;
  std::string program_chosen_by;
  std::shared_ptr<Backend> replacement;
  std::shared_ptr<Backend> service;
  std::string why_none;
  bool chosen = false;
};

// Never destroyed, like the service core that uses it.
Registry& Services() {
  static Registry* registry = new Registry;
  return *registry;
}

ServiceChoice Choose(const Registry& registry) {
  if (registry.program_choice && *registry.program_choice != Api::Auto)
    return OpenService(*registry.program_choice, registry.program_chosen_by);
  if (registry.program_choice) return OpenService(Api::Auto, {});
  const char* env = std::getenv("PYRLEN_MIDI_API");
  if (env == nullptr || *env == '\0') return OpenService(Api::Auto, {});
  const std::optional<Api> api = ParseApiName(env);
  if (!api) return {nullptr, "no MIDI service: PYRLEN_MIDI_API=" + ApiNameError(env)};
  if (*api == Api::Auto) return OpenService(Api::Auto, {});
  return OpenService(*api, "PYRLEN_MIDI_API=" + std::string(env));
}

}  // namespace

std::shared_ptr<Backend> ServiceBackend(Lookup lookup) {
  Registry& registry = Services();
  std::shared_ptr<Backend> gone;  // let go after the lock
  std::lock_guard lock(registry.mutex);
  if (registry.replacement) return registry.replacement;
  if (lookup == Lookup::InPlace) return registry.service;
  if (registry.chosen && registry.service && registry.service->Usable()) return registry.service;
  if (registry.chosen && lookup != Lookup::Again) return registry.service;
  gone = std::move(registry.service);
  ServiceChoice choice = Choose(registry);
  registry.chosen = true;
  registry.service = std::move(choice.backend);
  registry.why_none = std::move(choice.why_none);
  return registry.service;
}

std::string WhyNoService() {
  Registry& registry = Services();
  std::lock_guard lock(registry.mutex);
  return registry.why_none;
}

void SetProgramChoice(std::optional<Api> api, std::string chosen_by) {
  Registry& registry = Services();
  std::lock_guard lock(registry.mutex);
  registry.program_choice = api;
  registry.program_chosen_by = std::move(chosen_by);
}

bool ForgetService() {
  Registry& registry = Services();
  std::shared_ptr<Backend> old;  // let go after the lock: it may wait for its own threads
  std::lock_guard lock(registry.mutex);
  const bool was_chosen = registry.chosen;
  registry.chosen = false;
  registry.why_none.clear();
  old = std::move(registry.service);
  return was_chosen;
}

std::shared_ptr<Backend> ReplaceBackend(std::shared_ptr<Backend> backend) {
  Registry& registry = Services();
  std::lock_guard lock(registry.mutex);
  return std::exchange(registry.replacement, std::move(backend));
}

}  // namespace pyrlen::midi::detail
