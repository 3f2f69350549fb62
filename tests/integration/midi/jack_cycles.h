// Open, send, close, again and again: the port layer's JACK output (and
// input) against a device played by a plain libjack client. Shared by the
// stress test and the long run in bench/.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/integration/midi/jack_device.h"

namespace pyrlen::midi::test {

struct CycleRun {
  int cycles = 0;            // cycles asked for
  bool with_input = false;   // also open the input and take replies while it closes
};

struct CycleReport {
  int cycles_done = 0;
  std::size_t packets_sent = 0;
  std::size_t packets_received = 0;  // by the device, each whole and in order
  std::size_t lost_to_xruns = 0;     // missing from cycles the server did not finish in time
  std::uint64_t xruns = 0;           // cycles the server did not finish in time, in all
  std::size_t replies_sent = 0;
  std::size_t replies_received = 0;  // by the port layer, each whole
  std::size_t replies_lost_to_xruns = 0;  // cycles whose replies all went in an xrun
  std::chrono::duration<double> elapsed{};
  std::chrono::duration<double> slowest_cycle{};
  std::string failure;  // empty when every cycle went as it should
};

// Each cycle opens the device's output, sends three packets of the largest
// size and closes the output at once, while the last may still be in JACK's
// queue; the device must get all three, whole and in order (in a cycle with
// an xrun, JACK may lose some; those that come must still be whole and in
// order, and the loss is counted). With input, the
// input is opened as well, the device sends three replies, and the input is
// closed as soon as the first has come, while the others may be arriving.
// Expects the service to be JACK on a server that `device` is a client of.
CycleReport RunOpenSendCloseCycles(JackDevice& device, const std::string& device_name, const CycleRun& run);

}  // namespace pyrlen::midi::test
