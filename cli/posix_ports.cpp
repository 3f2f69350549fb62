// pyrlen-flash on Linux: one port pair at a time, through the MIDI service's
// port filter (--port, --list --probe).
#include <cstdio>

#include "cli/platform.h"
#include "cli/port_selection.h"
#include "midi/service.h"
#include "protocol/midi_trans.h"

namespace pyrlen::cli {

std::shared_ptr<void> LimitSearchToPort(CMidiTrans& trans, const std::string& name) {
  if (trans.m_pDevice != nullptr) {
    for (const auto& candidate : CandidateNames(*trans.m_pDevice))
      if (candidate == name) return std::make_shared<midi::PortNameFilter>(name);
  }
  std::fprintf(stderr, "pyrlen-flash: no input and output port named \"%s\"; --list shows the candidates.\n",
               name.c_str());
  return nullptr;
}

ProbeResult ProbeOnePair(CMidiTrans& trans, const std::string& name) {
  const midi::PortNameFilter only(name);
  const bool answered = trans.FindDevice() != 0;
  return {answered, answered ? trans.ReceivedDeviceInfo() : std::nullopt};
}

}  // namespace pyrlen::cli
