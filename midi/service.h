// The MIDI service as a program sees it: the choice of MIDI system, made once
// at start-up, and which one is in use (or why none is).
#pragma once

#include <string>

#include "midi/api_name.h"

namespace pyrlen::midi {

// Chooses the MIDI system for this program, overriding PYRLEN_MIDI_API
// (Api::Auto too). Called at start-up, before the first MIDI operation.
// chosen_by names where the choice came from ("--api jack"), for the line
// that says why that system is not available.
void ChooseApi(Api api, std::string chosen_by);

// One line for people: the service in use ("JACK (server 'default')",
// "ALSA sequencer"), or why there is none ("no MIDI service: ..."). Chooses the
// service if that has not happened yet.
std::string DescribeService();
bool ServiceAvailable();

// The reason of the backend's last failure (e.g. a message too long for the
// JACK MIDI buffer), or empty.
std::string LastServiceError();

}  // namespace pyrlen::midi
