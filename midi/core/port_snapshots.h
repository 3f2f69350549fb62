// The port lists of the last enumeration, one per direction. A port id names
// an entry of the list taken by the last midiInGetNumDevs / midiOutGetNumDevs,
// so opening id i opens the port that was listed as i then, by its exact
// backend name, even if the backend's own order has changed since.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "midi/backend.h"
#include "platform/types.h"

namespace pyrlen::midi::detail {

enum class Direction { In, Out };

class PortSnapshots {
 public:
  // Lists the backend's ports of that direction now (none without a
  // backend), under the names callers see, and keeps the list. Returns its length.
  std::size_t Take(Direction direction, Backend* backend);

  // Entry `id` of the kept list; without one, the list is taken now from
  // the backend that `backend` gives. Nothing when there is no such entry.
  std::optional<PortInfo> Entry(Direction direction, UINT id, const std::function<std::shared_ptr<Backend>()>& backend);

  // Forgets both lists (the backend changed): ids of before name nothing.
  void Forget();

  // From the next list on, only ports of exactly this name (whole name,
  // case-sensitive) are listed; none: every port. Returns the filter before.
  std::optional<std::string> ExchangeNameFilter(std::optional<std::string> name);

 private:
  struct Snapshot {
    bool taken = false;
    std::vector<PortInfo> ports;
  };
  // The ports as callers see them: names cut to what szPname holds, and
  // only those the name filter lets through.
  std::vector<PortInfo> List(Direction direction, Backend* backend);
  Snapshot& Of(Direction direction) { return direction == Direction::In ? in_ : out_; }

  std::mutex mutex_;  // never held while a backend lists its ports
  Snapshot in_;
  Snapshot out_;
  std::optional<std::string> name_filter_;
};

}  // namespace pyrlen::midi::detail
