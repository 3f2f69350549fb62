// A plain libjack client that plays the computer's side against pyrlen-sim:
// one MIDI output wired to the device's "(playback)" port, one input wired
// from its "(capture)" port. Its process callback only moves bytes between
// the ports and fixed buffers guarded by atomics.
#pragma once

#include <jack/jack.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace pyrlen::sim::testing {

class JackTestClient {
 public:
  JackTestClient();
  ~JackTestClient();
  JackTestClient(const JackTestClient&) = delete;
  JackTestClient& operator=(const JackTestClient&) = delete;

  bool Ok() const { return client_ != nullptr; }
  // Wires this client to the device's two ports ("<device> (playback)" and
  // "<device> (capture)" of client pyrlen-sim).
  bool ConnectTo(const std::string& device);
  // Sends one message as one MIDI event in the next period.
  bool Send(const std::vector<std::uint8_t>& message);
  // Everything received so far, in order, as one byte stream.
  std::vector<std::uint8_t> Received() const;
  // Waits until at least `count` bytes have arrived.
  bool WaitForBytes(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  static int Process(jack_nframes_t nframes, void* arg);

  jack_client_t* client_ = nullptr;
  jack_port_t* out_ = nullptr;
  jack_port_t* in_ = nullptr;
  std::array<std::uint8_t, 2048> outgoing_{};
  std::size_t outgoing_len_ = 0;
  std::atomic<bool> outgoing_ready_{false};
  std::array<std::uint8_t, 1 << 16> incoming_{};
  std::atomic<std::size_t> incoming_len_{0};
};

}  // namespace pyrlen::sim::testing
