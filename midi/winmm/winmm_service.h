// What the Windows build says about its MIDI service: the platform's own
// multimedia MIDI functions (winmm), with no choice to make.
#pragma once

#include <string>

namespace pyrlen::midi {

// One line for people, as on Linux: "Windows multimedia MIDI (2 inputs, 2 outputs)".
std::string DescribeService();

}  // namespace pyrlen::midi
