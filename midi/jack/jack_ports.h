// An open JACK port of the service: a client of its own with one MIDI port,
// connected to the device's port. The process callback only moves bytes
// between the port buffer and a lock-free ring; the rest happens on our
// threads (an input's bytes are taken by the service's delivery thread, which
// the callback wakes). Closing deactivates and closes the client before
// anything the callback uses is released (see Client).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "midi/backend.h"
#include "midi/jack/jack_client.h"

namespace pyrlen::midi::jack {

class JackBackend;

// A send counts as over once the message is in the queue: the caller's buffer
// is free then, and waiting for the cycle would cost every packet a 10 ms poll
// of the sender. A server that ran no cycle since the last send, this long
// ago, has stopped: nothing more is queued behind it.
inline constexpr auto STALL_LIMIT = std::chrono::milliseconds(150);
// The output queue holds two of the largest messages JACK takes (32720 bytes
// on jackd2) with their 4-byte lengths.
inline constexpr std::size_t OUTPUT_QUEUE_BYTES = 64 * 1024;
inline constexpr std::size_t INPUT_QUEUE_BYTES = 64 * 1024;

class JackOutput final : public OutputConnection {
 public:
  static std::unique_ptr<JackOutput> Open(JackBackend& backend, const std::string& key, MMRESULT& result);
  ~JackOutput() override;

  MMRESULT Send(std::span<const std::uint8_t> message) override;
  MMRESULT Poll() override;
  bool Alive() override;

 private:
  class Core;
  JackOutput(JackBackend& backend, std::string key) : backend_(backend), key_(std::move(key)) {}

  JackBackend& backend_;
  std::string key_;
  std::shared_ptr<Core> core_;
  std::unique_ptr<Client> client_;
  bool sending_ = false;  // a message was sent; the two values below describe it
  std::uint64_t sent_after_cycle_ = 0;
  Clock::time_point sent_at_{};
};

// The process callback queues what arrives in a ring and calls the sink's
// wake; the service's delivery thread then pulls the bytes (Pull). No thread
// of the input's own stands between the two: each reply used to wake one
// that handed the bytes on, and that wake-up cost as much CPU as the
// delivery thread's own.
class JackInput final : public InputConnection {
 public:
  // `sink.wake` is installed before the client is activated; `sink.bytes` is
  // not used.
  static std::unique_ptr<JackInput> Open(JackBackend& backend, const std::string& key, InputSink sink,
                                         MMRESULT& result);
  ~JackInput() override;

  bool Alive() override;
  std::size_t Pull(std::span<std::uint8_t> out) override;

 private:
  class Core;
  JackInput(JackBackend& backend, std::string key) : backend_(backend), key_(std::move(key)) {}

  JackBackend& backend_;
  std::string key_;
  std::shared_ptr<Core> core_;
  std::unique_ptr<Client> client_;
};

}  // namespace pyrlen::midi::jack
