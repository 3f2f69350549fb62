// pyrlen-flash on Linux: one port pair at a time, through the MIDI service's
// port filter (--port, --list --probe).
#include <cstdio>

#include "cli/platform.h"
#include "cli/port_selection.h"
#include "midi/service.h"
#include "protocol/midi_trans.h"

namespace pyrlen::cli {

std::shared_ptr<void> LimitSearchToPort(CMidiTrans& trans, const std::string& id) {
  std::string why = "no MIDI service";
  if (trans.m_pDevice != nullptr) {
    if (const std::optional<std::string> name = PortNamed(*trans.m_pDevice, id, why))
      return std::make_shared<midi::PortNameFilter>(*name);
  }
  std::fprintf(stderr, "pyrlen-flash: %s; --list shows the candidates.\n", why.c_str());
  return nullptr;
}

ProbeResult ProbeOnePair(CMidiTrans& trans, const std::string& name) {
  const midi::PortNameFilter only(name);
  const bool answered = trans.FindDevice() != 0;
  return {answered, answered ? trans.ReceivedDeviceInfo() : std::nullopt};
}

}  // namespace pyrlen::cli
