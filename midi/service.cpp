/*
 * These functions keep no state of their own: each request goes to the single ServiceCore or to
 * the backend that the service registry returns. Failures, the observer, the name filter and the
 * port list live in the core, so an input port index here is a position in the list the core took
 * last. DescribeService and ServiceAvailable look the backend up as a first use, while
 * LastServiceError asks for it in place.
 */
#include "midi/service.h"

#include <memory>
#include <utility>

#include "midi/core/service_core.h"
#include "midi/service_registry.h"

namespace pyrlen::midi {

void ChooseApi(Api api, std::string chosen_by) { detail::SetProgramChoice(api, std::move(chosen_by)); }

std::string DescribeService() {
  if (const std::shared_ptr<Backend> backend = detail::ServiceBackend(detail::Lookup::FirstUse))
    return backend->Describe();
  return detail::WhyNoService();
}

ServiceFailure LastFailure() {
  auto failure = detail::ServiceCore::Instance().LastFailure();
  return {failure.count, std::move(failure.text)};
}

bool SetMessageObserver(MessageObserver observer) {
  detail::ServiceCore::Instance().SetMessageObserver(std::move(observer));
  return true;
}

std::optional<UnitIdentity> UnitOfInputPort(std::uint32_t index) {
  const std::optional<PortInfo> port = detail::ServiceCore::Instance().InputPort(index);
  return port ? port->unit : std::nullopt;
}

std::string UnitKeyOfInputPort(std::uint32_t index) {
  const std::optional<PortInfo> port = detail::ServiceCore::Instance().InputPort(index);
  if (!port) return {};
  if (port->unit) return port->unit->Id();
  // Two JACK servers may each have a port of one name: the service tells them apart.
  return DescribeService() + "|" + port->key;
}

bool ServiceAvailable() { return detail::ServiceBackend(detail::Lookup::FirstUse) != nullptr; }

PortNameFilter::PortNameFilter(std::string name)
    : previous_(detail::ServiceCore::Instance().ExchangeNameFilter(std::move(name))) {}

// The moved-from filter becomes inactive, so only the new object puts previous_ back. Nested
// filters have to end in reverse order, since each one restores what it found.
PortNameFilter::PortNameFilter(PortNameFilter&& other) noexcept
    : active_(std::exchange(other.active_, false)), previous_(std::move(other.previous_)) {}

PortNameFilter::~PortNameFilter() {
  if (active_) detail::ServiceCore::Instance().ExchangeNameFilter(std::move(previous_));
}

std::string LastServiceError() {
  const std::shared_ptr<Backend> backend = detail::ServiceBackend(detail::Lookup::InPlace);
  return backend ? backend->LastError() : std::string();
}

}  // namespace pyrlen::midi
