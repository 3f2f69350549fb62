// Which backend serves the MIDI operations: the ALSA sequencer (RtMidi) or
// JACK (libjack), and the line for people when neither is available.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "midi/backend.h"
#include "midi/api_name.h"

namespace pyrlen::midi {

struct ServiceChoice {
  std::shared_ptr<Backend> backend;  // null when no service is available
  std::string why_none;              // "no MIDI service: ..." when backend is null
};

// Opens the service for `api`. With Api::Auto: ALSA when a sequencer is
// present, else JACK when a server answers. `chosen_by` says who asked for a
// particular API ("PYRLEN_MIDI_API=jack", "the program"), for the reason text.
ServiceChoice OpenService(Api api, std::string_view chosen_by);

// The reason line when no service could be opened. alsa_problem and
// jack_problem are empty for a system that was not tried.
std::string NoServiceLine(Api api, std::string_view chosen_by, std::string_view alsa_problem,
                          std::string_view jack_problem);

}  // namespace pyrlen::midi
