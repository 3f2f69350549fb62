#include "cli/port_selection.h"

#include <set>
#include <span>

#include "cli/json_lines.h"
#include "cli/platform.h"
#include "midi/midi_device.h"
#include "midi/service.h"
#include "protocol/midi_trans.h"

namespace pyrlen::cli {

std::vector<Candidate> Candidates(CMidiDevice& device) {
  device.EnumDevices();
  std::set<std::string> outputs;
  for (const MIDI_PORT_ENTRY& port : device.OutPorts()) outputs.insert(port.strName);
  std::vector<Candidate> candidates;
  std::set<std::string> seen;
  const std::span<const MIDI_PORT_ENTRY> inputs = device.InPorts();
  for (std::uint32_t i = 0; i < inputs.size(); ++i) {
    const std::string& name = inputs[i].strName;
    if (outputs.count(name) != 0 && seen.insert(name).second) candidates.push_back({name, midi::UnitOfInputPort(i)});
  }
  return candidates;
}

std::vector<std::string> CandidateNames(CMidiDevice& device) {
  std::vector<std::string> names;
  for (Candidate& candidate : Candidates(device)) names.push_back(std::move(candidate.name));
  return names;
}

namespace {

std::optional<std::string> Field(const std::string& id, std::string_view prefix) {
  if (id.rfind(prefix, 0) != 0) return std::nullopt;
  return id.substr(prefix.size());
}

}  // namespace

bool PortIdNames(const std::string& id, const Candidate& candidate) {
  if (const std::optional<std::string> usb = Field(id, "usb:"))
    return candidate.unit && candidate.unit->usb_path == *usb;
  if (const std::optional<std::string> serial = Field(id, "serial:"))
    return candidate.unit && !serial->empty() && candidate.unit->serial == *serial;
  return candidate.name == id;
}

std::optional<std::string> PortNamed(CMidiDevice& device, const std::string& id, std::string& why) {
  std::vector<std::string> matches;
  for (const Candidate& c : Candidates(device))
    if (PortIdNames(id, c)) matches.push_back(c.name);
  if (matches.size() == 1) return matches.front();
  const bool by_unit = Field(id, "usb:") || Field(id, "serial:");
  why = matches.empty() ? "no input and output port " + std::string(by_unit ? "of" : "named") + " \"" + id + "\""
                        : std::to_string(matches.size()) + " port pairs match \"" + id + "\"";
  return std::nullopt;
}

std::string UnitText(const std::optional<midi::UnitIdentity>& unit) {
  if (!unit) return "no USB device";
  return unit->serial.empty() ? unit->Id() : unit->Id() + ", serial " + unit->serial;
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
  if (CandidateNames(*trans.m_pDevice).empty()) {
    if (!options.json) std::fprintf(out, "No port pair found: no input port has the name of an output port.\n");
    return false;
  }
  bool any_answered = false;
  for (const Candidate& candidate : Candidates(*trans.m_pDevice)) {
    const std::string& name = candidate.name;
    Json json{{"event", "candidate"}, {"port", name}};
    AddUnitMembers(json, candidate.unit);
    std::string text = name + " [" + UnitText(candidate.unit) + "]";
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
