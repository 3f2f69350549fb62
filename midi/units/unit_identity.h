// What a MIDI port is plugged into: the USB socket of the device behind it,
// as the kernel names the socket (its bus and port chain, "1-1.3"), and the
// device's serial string when it has one. A unit taken out and plugged back
// into the same socket has the same identity; the sequencer address of its
// ports, which follows the order in which cards appeared, may not.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pyrlen::midi {

struct UnitIdentity {
  std::string usb_path;  // "1-1.3": bus 1, port 1 of the root hub, port 3 of the hub there
  std::string serial;    // may be empty

  // "usb:1-1.3", the form pyrlen-flash --port takes.
  std::string Id() const { return "usb:" + usb_path; }
  bool operator==(const UnitIdentity&) const = default;
};

// The USB device behind ALSA card `card`, read from sysfs under `sys`:
// nothing when the card is not on USB (or there is no such card).
std::optional<UnitIdentity> UsbUnitOfCard(int card, const std::filesystem::path& sys = "/sys");

// The sequencer client of an ALSA port as RtMidi names it ("client:port
// c:p"), or -1 when the name carries no address.
int SequencerClientOf(std::string_view rtmidi_name);

// The ALSA cards of sequencer clients, for one reading of the port lists: it
// opens the sequencer once, at the first question.
class SequencerCards {
 public:
  SequencerCards();
  ~SequencerCards();
  SequencerCards(const SequencerCards&) = delete;
  SequencerCards& operator=(const SequencerCards&) = delete;

  // The card that sequencer client `client` belongs to, or -1 (a client of a
  // program, not of a card; no sequencer).
  int CardOf(int client);

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
  bool tried_ = false;
};

}  // namespace pyrlen::midi
