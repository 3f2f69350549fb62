// Which ports pyrlen-flash works with: the candidate pairs, and --list.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "midi/units/unit_identity_value.h"

class CMidiDevice;
class CMidiTrans;

namespace pyrlen::cli {

struct ListOptions {
  // Probe each pair as the search does (the probe, then 100 ms for the
  // answer) and show which answered and their device-info bytes (Linux).
  bool probe = false;
  // One JSON object per pair ("event":"candidate") instead of plain lines.
  bool json = false;
};

// Prints the names that appear as both an input and an output port: the
// pairs a search would probe. False when there are none, or when probing,
// when none answered.
bool ListCandidates(CMidiTrans& trans, std::FILE* out, const ListOptions& options = {});

// A port pair a search would probe: its name, and the USB socket and serial
// of the device behind it (nothing for a JACK port or a program's client).
struct Candidate {
  std::string name;
  std::optional<midi::UnitIdentity> unit;
  // "usb:1-1.3" where it has a unit, else the name: what the station calls it.
  std::string Key() const { return unit ? unit->Id() : name; }
};

// Enumerates the ports again; the pairs: names listed as both an input and
// an output port, in input order.
std::vector<Candidate> Candidates(CMidiDevice& device);
std::vector<std::string> CandidateNames(CMidiDevice& device);

// Whether --port ID names this pair: "usb:PATH" its socket, "serial:TEXT"
// its device's serial, anything else the pair's exact name.
bool PortIdNames(const std::string& id, const Candidate& candidate);

// The pair that --port names; nothing, with the reason in why, when no pair
// or more than one matches.
std::optional<std::string> PortNamed(CMidiDevice& device, const std::string& id, std::string& why);

// "usb:1-1.3, serial PYR-0003", "usb:1-1.3", or "no USB device" (a JACK port,
// a program's own client).
std::string UnitText(const std::optional<midi::UnitIdentity>& unit);

}  // namespace pyrlen::cli
