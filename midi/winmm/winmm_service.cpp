// The service's public face over the platform's own multimedia MIDI
// functions: they list the ports and move the bytes, and keep nothing else.
#include "midi/service.h"

#include "midi/midi_service.h"

namespace pyrlen::midi {

std::string DescribeService() {
  const UINT nIn = midiInGetNumDevs();
  const UINT nOut = midiOutGetNumDevs();
  return "Windows multimedia MIDI (" + std::to_string(nIn) + (nIn == 1 ? " input, " : " inputs, ") +
         std::to_string(nOut) + (nOut == 1 ? " output)" : " outputs)");
}

// Their results are all they tell of a failure.
ServiceFailure LastFailure() { return {}; }

// No place to watch the messages from: they go straight to the platform.
bool SetMessageObserver(MessageObserver) { return false; }

// The platform's functions say nothing of where a port's device is plugged in.
std::optional<UnitIdentity> UnitOfInputPort(std::uint32_t) { return std::nullopt; }

std::string UnitKeyOfInputPort(std::uint32_t index) {
  MIDIINCAPSA caps{};
  if (midiInGetDevCapsA(index, &caps, sizeof caps) != MMSYSERR_NOERROR) return {};
  return std::string("winmm|") + caps.szPname;
}

}  // namespace pyrlen::midi
