// A device played by a plain libjack client: a JACK output port
// "<Name> (capture)" that carries its replies to the updater and a JACK input
// port "<Name> (playback)" that receives from it. The process callback only
// moves bytes between the ports and two ring buffers.
#pragma once

#include <jack/jack.h>
#include <jack/ringbuffer.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace pyrlen::midi::test {

class JackDevice {
 public:
  JackDevice(const std::string& client_name, const std::string& device_name);
  ~JackDevice();
  JackDevice(const JackDevice&) = delete;
  JackDevice& operator=(const JackDevice&) = delete;

  bool Ok() const { return client_ != nullptr; }
  // The device's client exits: its ports disappear from the server.
  void Exit();
  // Sends one message as one MIDI event in the next cycle.
  bool Send(const std::vector<std::uint8_t>& message);
  // Whole SysEx messages received so far.
  std::vector<std::vector<std::uint8_t>> Received();
  // Cycles the server did not finish in time so far (each can lose MIDI events).
  std::uint64_t Xruns() const { return xruns_.load(); }
  // Process cycles the device has begun so far. The device's replies reach a
  // client connected to it in the same cycle, so once the count has grown by
  // two after a reply went out, that client's cycle with the reply is over.
  std::uint64_t Cycles() const { return cycles_.load(); }
  // Bytes of messages passed to Send that have not gone out yet.
  std::size_t Unsent() const;
  // The whole messages received since the last call (Received() keeps them).
  std::vector<std::vector<std::uint8_t>> TakeReceived();

 private:
  static int Process(jack_nframes_t frames, void* self);
  static int OnXrun(void* self);

  jack_client_t* client_ = nullptr;
  jack_port_t* capture_ = nullptr;   // JACK output: device to updater
  jack_port_t* playback_ = nullptr;  // JACK input: updater to device
  jack_ringbuffer_t* to_device_ = nullptr;    // test thread -> process callback
  jack_ringbuffer_t* from_device_ = nullptr;  // process callback -> test thread
  std::atomic<std::uint64_t> xruns_{0};
  std::atomic<std::uint64_t> cycles_{0};
  std::vector<std::uint8_t> partial_;
  std::vector<std::vector<std::uint8_t>> received_;
};

}  // namespace pyrlen::midi::test
