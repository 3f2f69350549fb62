#include "cli/port_selection.h"

#include <array>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "cli/json_text.h"
#include "midi/midi_device.h"
#ifndef _WIN32
#include "midi/core/service_core.h"
#endif
#include "protocol/midi_trans.h"
#include "protocol/sysex_messages.h"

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

std::optional<DeviceInfo> DeviceInfoOf(std::span<const std::uint8_t> message) {
  if (message.size() != DEVICE_INFO_LEN || message[9] != CMD_DEVICE_INFO || message[10] != 0x04 || message[11] != 0)
    return std::nullopt;
  return DeviceInfo{message[12], message[13], message[14], message[15]};
}

// Probing one pair needs the MIDI service's port filter and message trace;
// the platform's own functions on Windows have neither, and pyrlen-flash
// offers no --probe and --port there.
#ifndef _WIN32
OnePairSession::OnePairSession(const std::string& name) {
  pyrlen::midi::detail::ServiceCore::Instance().SetMessageObserver(
      [this](bool outgoing, std::span<const std::uint8_t> message) {
        if (outgoing) return;
        if (const auto bytes = DeviceInfoOf(message)) {
          std::lock_guard lock(mutex_);
          info_ = bytes;
        }
      });
  only_.emplace(name);
}

std::optional<DeviceInfo> OnePairSession::Finish() {
  if (!finished_) {
    finished_ = true;
    only_.reset();
    pyrlen::midi::detail::ServiceCore::Instance().SetMessageObserver({});
  }
  std::lock_guard lock(mutex_);
  return info_;
}

namespace {

std::string Hex(const DeviceInfo& bytes) {
  char text[16];
  std::snprintf(text, sizeof text, "%02X %02X %02X %02X", bytes[0], bytes[1], bytes[2], bytes[3]);
  return text;
}

// The search, limited to the pair of this name: whether it answered as a
// controller, and the device-info bytes it sent.
std::pair<bool, std::optional<DeviceInfo>> Probe(CMidiTrans& trans, const std::string& name) {
  OnePairSession pair(name);
  const bool answered = trans.FindDevice() != 0;
  return {answered, pair.Finish()};
}

}  // namespace
#endif

bool ListCandidates(CMidiTrans& trans, std::FILE* out, const ListOptions& options) {
  if (trans.m_pDevice == nullptr) return false;
  const auto names = CandidateNames(*trans.m_pDevice);
  if (names.empty()) {
    if (!options.json) std::fprintf(out, "No port pair found: no input port has the name of an output port.\n");
    return false;
  }
  bool any_answered = false;
  for (const auto& name : names) {
    std::string json = "{\"event\":\"candidate\",\"port\":" + JsonString(name);
    std::string text = name;
#ifndef _WIN32
    if (options.probe) {
      const auto [answered, info] = Probe(trans, name);
      any_answered = any_answered || answered;
      json += answered ? ",\"answered\":true" : ",\"answered\":false";
      text += answered ? ": answered" : ": no answer";
      if (info) {
        json += ",\"device_info\":[" + std::to_string((*info)[0]) + "," + std::to_string((*info)[1]) + "," +
                std::to_string((*info)[2]) + "," + std::to_string((*info)[3]) + "]";
        text += ", device info " + Hex(*info);
      }
    }
#endif
    std::fprintf(out, "%s\n", options.json ? (json + "}").c_str() : text.c_str());
    std::fflush(out);
  }
  return !options.probe || any_answered;
}

#ifndef _WIN32
bool RestrictToPort(CMidiTrans& trans, const std::string& name, std::optional<pyrlen::midi::PortNameFilter>& only) {
  if (trans.m_pDevice == nullptr) return false;
  const auto names = CandidateNames(*trans.m_pDevice);
  for (const auto& n : names) {
    if (n == name) {
      only.emplace(name);
      return true;
    }
  }
  std::fprintf(stderr, "pyrlen-flash: no input and output port named \"%s\"; --list shows the candidates.\n",
               name.c_str());
  return false;
}
#endif

}  // namespace pyrlen::cli
