#include "cli/port_selection.h"

#include <set>

#include "cli/json_lines.h"
#include "cli/platform.h"
#include "midi/midi_device.h"
#include "protocol/midi_trans.h"

namespace pyrlen::cli {

std::vector<std::string> CandidateNames(CMidiDevice& device) {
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

namespace {

std::string Hex(const DeviceInfo& bytes) {
  char text[16];
  std::snprintf(text, sizeof text, "%02X %02X %02X %02X", bytes[0], bytes[1], bytes[2], bytes[3]);
  return text;
}

}  // namespace

bool ListCandidates(CMidiTrans& trans, std::FILE* out, const ListOptions& options) {
  if (trans.m_pDevice == nullptr) return false;
  const auto names = CandidateNames(*trans.m_pDevice);
  if (names.empty()) {
    if (!options.json) std::fprintf(out, "No port pair found: no input port has the name of an output port.\n");
    return false;
  }
  bool any_answered = false;
  for (const auto& name : names) {
    Json json{{"event", "candidate"}, {"port", name}};
    std::string text = name;
    if (options.probe) {
      const ProbeResult probe = ProbeOnePair(trans, name);
      any_answered = any_answered || probe.answered;
      json["answered"] = probe.answered;
      text += probe.answered ? ": answered" : ": no answer";
      if (probe.device_info) {
        json["device_info"] = *probe.device_info;
        text += ", device info " + Hex(*probe.device_info);
      }
    }
    if (options.json) {
      PrintJsonLine(out, json);
    } else {
      std::fprintf(out, "%s\n", text.c_str());
      std::fflush(out);
    }
  }
  return !options.probe || any_answered;
}

}  // namespace pyrlen::cli
