// The ALSA sequencer through RtMidi 5. (JACK has a backend of its own on
// libjack, midi/jack/: RtMidi's JACK output frees its queue while its process
// callback may still run.)
#pragma once

#include <memory>
#include <string>

#include "midi/backend.h"

namespace pyrlen::midi::rtmidi {

// Opens the sequencer; null, with the reason, when RtMidi cannot use it.
std::shared_ptr<Backend> OpenAlsaBackend(std::string& why);

}  // namespace pyrlen::midi::rtmidi
