// Exit codes of pyrlen-sim, as --help documents them.
#pragma once

namespace pyrlen::sim::exit_code {

inline constexpr int kOk = 0;
inline constexpr int kImageMismatch = 1;  // --expect: other bytes, or no CMD_IMAGE_OK
inline constexpr int kUsage = 2;          // bad command line
inline constexpr int kNoMidiService = 3;  // no ALSA sequencer and no JACK server
inline constexpr int kOutputFile = 4;     // --out cannot be written
inline constexpr int kPortsRefused = 5;   // the MIDI service refused the client or a port
inline constexpr int kServiceLost = 6;    // the MIDI service went away while running

}  // namespace pyrlen::sim::exit_code
