#include "cli/port_selection.h"

#include <set>
#include <string>
#include <vector>

#include "midi/midi_device.h"
#include "midi/port_filter.h"
#include "protocol/midi_trans.h"

namespace pyrlen::cli {

namespace {

// Names listed as both an input and an output port, in input order.
std::vector<std::string> MatchedNames(CMidiDevice& device) {
  device.EnumDevices();
  std::set<std::string> outputs;
  for (std::uint32_t j = 0; j < device.m_nOutCount && j < MIDI_PORT_TABLE_SIZE; ++j)
    outputs.insert(device.m_outPorts[j].strName);
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (std::uint32_t i = 0; i < device.m_nInCount && i < MIDI_PORT_TABLE_SIZE; ++i) {
    const std::string& name = device.m_inPorts[i].strName;
    if (outputs.count(name) != 0 && seen.insert(name).second) names.push_back(name);
  }
  return names;
}

}  // namespace

bool ListCandidates(CMidiTrans& trans, std::FILE* out) {
  if (trans.m_pDevice == nullptr) return false;
  const auto names = MatchedNames(*trans.m_pDevice);
  if (names.empty()) {
    std::fprintf(out, "No port pair found: no input port has the name of an output port.\n");
    return false;
  }
  for (const auto& name : names) std::fprintf(out, "%s\n", name.c_str());
  return true;
}

bool RestrictToPort(CMidiTrans& trans, const std::string& name) {
  if (trans.m_pDevice == nullptr) return false;
  const auto names = MatchedNames(*trans.m_pDevice);
  for (const auto& n : names) {
    if (n == name) {
      pyrlen::midi::SetPortNameFilter(name);
      return true;
    }
  }
  std::fprintf(stderr, "pyrlen-flash: no input and output port named \"%s\"; --list shows the candidates.\n",
               name.c_str());
  return false;
}

}  // namespace pyrlen::cli
