// The names of the MIDI services, read the same way by every program: the
// updater and pyrlen-sim, from PYRLEN_MIDI_API and from --api. Header only:
// the simulator uses it without linking the updater's own code.
#pragma once

#include <cctype>
#include <optional>
#include <string>
#include <string_view>

namespace pyrlen::midi {

enum class Api {
  Auto,  // ALSA when a sequencer is present, else JACK when a server answers
  Alsa,
  Jack,
};

// "auto", "alsa" or "jack", in any case; nothing for other text.
inline std::optional<Api> ParseApiName(std::string_view text) {
  std::string lower;
  for (const char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "auto") return Api::Auto;
  if (lower == "alsa") return Api::Alsa;
  if (lower == "jack") return Api::Jack;
  return std::nullopt;
}

// The one text for a value that names no service, wherever it was given
// (PYRLEN_MIDI_API or --api; each program says which before it).
inline std::string ApiNameError(std::string_view given) {
  return "'" + std::string(given) + "' names no MIDI service; the values are auto, alsa and jack (in any case)";
}

}  // namespace pyrlen::midi
