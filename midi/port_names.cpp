/*
 * Turns a backend's raw port name into the one callers see, working on its arguments alone. The
 * JACK path drops the client and a direction mark, then cuts; the ALSA path splits off the
 * sequencer address, cuts the rest to the room left and puts the address back. Both cut through
 * CutToBytes.
 */
#include "midi/port_names.h"

#include <array>
#include <cctype>

namespace pyrlen::midi::names {

namespace {

constexpr std::array<std::string_view, 2> JACK_DIRECTION_MARKS = {" (capture)", " (playback)"};

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

bool AllDigits(std::string_view text) {
  // An empty half is refused, so "Port :0" and "Port 20:" count as having no address.
  if (text.empty()) return false;
  for (const char c : text)
    if (std::isdigit(static_cast<unsigned char>(c)) == 0) return false;
  return true;
}

// The length of " 128:0" at the end of an RtMidi ALSA name (the sequencer
// address), or 0 when there is none.
std::size_t AlsaAddressLength(std::string_view name) {
  const std::size_t space = name.rfind(' ');
  if (space == std::string_view::npos) return 0;
  const std::string_view address = name.substr(space + 1);
  const std::size_t colon = address.find(':');
  if (colon == std::string_view::npos) return 0;
  if (!AllDigits(address.substr(0, colon)) || !AllDigits(address.substr(colon + 1))) return 0;
  // The space is counted too, so the address can be joined on again without a separator.
  return name.size() - space;
}

// The first `limit` bytes, never ending inside a UTF-8 character.
std::string CutToBytes(std::string_view name, std::size_t limit) {
  if (name.size() <= limit) return std::string(name);
  // name[end] is the first byte dropped. With limit 31 and a two-byte character at 30 and 31, end
  // falls back to 30.
  std::size_t end = limit;
  while (end > 0 && IsContinuationByte(name[end])) --end;
  return std::string(name.substr(0, end));
}

}  // namespace

std::string CutToPortName(std::string_view name) { return CutToBytes(name, MAX_PORT_NAME); }

std::string JackPortName(std::string_view full_name) {
  std::string_view port = full_name;
  if (const std::size_t colon = port.find(':'); colon != std::string_view::npos) port = port.substr(colon + 1);
  std::string name(port);
  for (const std::string_view mark : JACK_DIRECTION_MARKS) {
    if (name.size() >= mark.size() && std::string_view(name).substr(name.size() - mark.size()) == mark) {
      name.resize(name.size() - mark.size());
      break;
    }
    // Only the mark goes and the colon stays: "Device [20] (capture): Device MIDI 1" becomes
    // "Device [20]: Device MIDI 1".
    const std::string bridged = std::string(mark) + ":";
    if (const std::size_t at = name.find(bridged); at != std::string::npos) {
      name.erase(at, mark.size());
      break;
    }
  }
  return CutToPortName(name);
}

std::string AlsaPortName(std::string_view rtmidi_name) {
  const std::size_t address_length = AlsaAddressLength(rtmidi_name);
  const std::string_view address = rtmidi_name.substr(rtmidi_name.size() - address_length);
  std::string_view named = rtmidi_name.substr(0, rtmidi_name.size() - address_length);
  if (const std::size_t colon = named.find(':'); colon != std::string_view::npos) {
    const std::string_view port = named.substr(colon + 1);
    // A port without a name of its own shows its client's name instead.
    named = port.empty() ? named.substr(0, colon) : port;
  }
  // The address is what tells two identical devices apart, so the name gives
  // way to it when the whole does not fit.
  const std::size_t room = MAX_PORT_NAME > address.size() ? MAX_PORT_NAME - address.size() : 0;
  // An address of " 128:0" takes 6 bytes, which leaves 25 for the name.
  return CutToBytes(named, room) + std::string(address);
}

bool IsOwnPort(std::string_view rtmidi_name, std::string_view own_client_prefix) {
  // Every name starts with an empty prefix, so without the first test one would hide all ports.
  return !own_client_prefix.empty() && rtmidi_name.substr(0, own_client_prefix.size()) == own_client_prefix;
}

}  // namespace pyrlen::midi::names
