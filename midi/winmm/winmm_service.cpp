#include "midi/winmm/winmm_service.h"

#include "midi/midi_service.h"

namespace pyrlen::midi {

std::string DescribeService() {
  const UINT nIn = midiInGetNumDevs();
  const UINT nOut = midiOutGetNumDevs();
  return "Windows multimedia MIDI (" + std::to_string(nIn) + (nIn == 1 ? " input, " : " inputs, ") +
         std::to_string(nOut) + (nOut == 1 ? " output)" : " outputs)");
}

}  // namespace pyrlen::midi
