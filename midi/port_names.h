// How port names from the backends become the names callers see. Pure
// functions, so that the ALSA rules are checked on machines without ALSA.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pyrlen::midi::names {

// szPname holds 31 characters and a terminating zero.
inline constexpr std::size_t MAX_PORT_NAME = 31;

// The first 31 bytes, never ending inside a UTF-8 character.
std::string CutToPortName(std::string_view name);

// A JACK port "client:port" shown as "port", without a trailing " (capture)"
// or " (playback)", so that a device's two JACK ports carry one name. The
// a2jmidid form "Device [20] (capture): Device MIDI 1" loses its marker too.
std::string JackPortName(std::string_view full_name);

// RtMidi lists an ALSA sequencer port as "client:port c:p"; callers see the
// port's own name with its sequencer address, "port c:p": two identical
// devices have ports of one name, and the address keeps them apart (in the
// pairing of inputs with outputs, and for pyrlen-flash --port). A long name
// is cut so that the address stays whole. A port that both sends and receives
// is listed the same way in both directions, so it shows under one name in
// both lists.
std::string AlsaPortName(std::string_view rtmidi_name);

// True for ports of our own clients, which the service never lists.
bool IsOwnPort(std::string_view rtmidi_name, std::string_view own_client_prefix);

}  // namespace pyrlen::midi::names
