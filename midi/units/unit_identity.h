// How a MIDI port's unit (midi/units/unit_identity_value.h) is found: the
// USB device behind an ALSA card, read from sysfs, and the card behind a
// sequencer client.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "midi/units/unit_identity_value.h"

namespace pyrlen::midi {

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
