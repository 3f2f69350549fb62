// What a MIDI port is plugged into: the USB socket of the device behind it,
// as the kernel names the socket (its bus and port chain, "1-1.3"), and the
// device's serial string when it has one. A unit taken out and plugged back
// into the same socket has the same identity; the sequencer address of its
// ports, which follows the order in which cards appeared, may not. A plain
// value: how it is found is midi/units/unit_identity.h's business.
#pragma once

#include <string>

namespace pyrlen::midi {

struct UnitIdentity {
  std::string usb_path;  // "1-1.3": bus 1, port 1 of the root hub, port 3 of the hub there
  std::string serial;    // may be empty

  // "usb:1-1.3", the form pyrlen-flash --port takes.
  std::string Id() const { return "usb:" + usb_path; }
  bool operator==(const UnitIdentity&) const = default;
};

}  // namespace pyrlen::midi
