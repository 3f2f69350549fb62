#include "midi/core/port_snapshots.h"

#include <utility>

#include "midi/port_names.h"

namespace pyrlen::midi::detail {

std::vector<PortInfo> PortSnapshots::List(Direction direction, Backend* backend) {
  if (backend == nullptr) return {};
  std::vector<PortInfo> listed = direction == Direction::In ? backend->ListInputs() : backend->ListOutputs();
  std::optional<std::string> filter;
  {
    std::lock_guard lock(mutex_);
    filter = name_filter_;
  }
  std::vector<PortInfo> shown;
  for (PortInfo& port : listed) {
    port.name = names::CutToPortName(port.name);
    if (!filter || *filter == port.name) shown.push_back(std::move(port));
  }
  return shown;
}

std::size_t PortSnapshots::Take(Direction direction, Backend* backend) {
  std::vector<PortInfo> ports = List(direction, backend);
  std::lock_guard lock(mutex_);
  Snapshot& snapshot = Of(direction);
  snapshot = Snapshot{true, std::move(ports)};
  return snapshot.ports.size();
}

std::optional<PortInfo> PortSnapshots::Entry(Direction direction, UINT id,
                                             const std::function<std::shared_ptr<Backend>()>& backend) {
  {
    std::lock_guard lock(mutex_);
    const Snapshot& snapshot = Of(direction);
    if (snapshot.taken) {
      if (id >= snapshot.ports.size()) return std::nullopt;
      return snapshot.ports[id];
    }
  }
  const std::shared_ptr<Backend> now = backend();
  std::vector<PortInfo> ports = List(direction, now.get());
  std::lock_guard lock(mutex_);
  Snapshot& snapshot = Of(direction);
  snapshot = Snapshot{true, std::move(ports)};
  if (id >= snapshot.ports.size()) return std::nullopt;
  return snapshot.ports[id];
}

std::optional<std::string> PortSnapshots::ExchangeNameFilter(std::optional<std::string> name) {
  std::lock_guard lock(mutex_);
  return std::exchange(name_filter_, std::move(name));
}

void PortSnapshots::Forget() {
  std::lock_guard lock(mutex_);
  in_ = Snapshot{};
  out_ = Snapshot{};
}

}  // namespace pyrlen::midi::detail
