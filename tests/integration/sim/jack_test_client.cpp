/*
 * Exchanges MIDI events with a device through one JACK output port and one input port. JACK's
 * process thread runs Process while the test's thread calls Send, Received and WaitForBytes, and
 * the two share fixed buffers without a lock. An atomic flag hands the outgoing buffer from one
 * thread to the other, and an atomic length marks how much of the incoming buffer may be read.
 * ConnectTo has to succeed before Send, because the callback sends a waiting message whether or
 * not the port is connected.
 */
#include "tests/integration/sim/jack_test_client.h"

#include <jack/midiport.h>

#include <cstring>

#include "tests/support/child_process.h"
#include "tests/support/jack_server.h"

namespace pyrlen::sim::testing {

JackTestClient::JackTestClient() {
  client_ = pyrlen::test::OpenTestClient("sim-test-updater");
  if (client_ == nullptr) return;
  out_ = jack_port_register(client_, "to-device", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
  in_ = jack_port_register(client_, "from-device", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
  jack_set_process_callback(client_, &JackTestClient::Process, this);
  // Short-circuiting activates the client only when both ports exist, since Process uses them from
  // its first call. On failure the null client_ makes Ok() false and leaves the destructor nothing
  // to close.
  if (out_ == nullptr || in_ == nullptr || jack_activate(client_) != 0) {
    jack_client_close(client_);
    client_ = nullptr;
  }
}

JackTestClient::~JackTestClient() {
  if (client_ != nullptr) {
    jack_deactivate(client_);
    jack_client_close(client_);
  }
}

int JackTestClient::Process(jack_nframes_t nframes, void* arg) {
  auto* self = static_cast<JackTestClient*>(arg);
  void* out = jack_port_get_buffer(self->out_, nframes);
  // JACK does not empty an output buffer between periods, so without this old events could go out
  // again.
  jack_midi_clear_buffer(out);
  if (self->outgoing_ready_.load(std::memory_order_acquire)) {
    // A failed write leaves the flag set, so the same message is tried again in the next period.
    if (jack_midi_event_write(out, 0, self->outgoing_.data(), self->outgoing_len_) == 0) {
      self->outgoing_ready_.store(false, std::memory_order_release);
    }
  }
  void* in = jack_port_get_buffer(self->in_, nframes);
  const std::uint32_t count = jack_midi_get_event_count(in);
  for (std::uint32_t i = 0; i < count; ++i) {
    jack_midi_event_t event;
    if (jack_midi_event_get(&event, in, i) != 0) continue;
    const std::size_t have = self->incoming_len_.load(std::memory_order_relaxed);
    // An event that does not fit is dropped whole, so the stream never holds part of one.
    if (have + event.size > self->incoming_.size()) continue;
    std::memcpy(self->incoming_.data() + have, event.buffer, event.size);
    self->incoming_len_.store(have + event.size, std::memory_order_release);
  }
  return 0;
}

bool JackTestClient::ConnectTo(const std::string& device) {
  const std::string own = jack_get_client_name(client_);
  return jack_connect(client_, (own + ":to-device").c_str(), ("pyrlen-sim:" + device + " (playback)").c_str()) == 0 &&
         jack_connect(client_, ("pyrlen-sim:" + device + " (capture)").c_str(), (own + ":from-device").c_str()) == 0;
}

bool JackTestClient::Send(const std::vector<std::uint8_t>& message) {
  if (message.size() > outgoing_.size()) return false;
  // The previous message must have left before its buffer is reused.
  if (!pyrlen::test::WaitFor([&] { return !outgoing_ready_.load(std::memory_order_acquire); },
                             std::chrono::seconds(5))) {
    return false;
  }
  std::memcpy(outgoing_.data(), message.data(), message.size());
  outgoing_len_ = message.size();
  outgoing_ready_.store(true, std::memory_order_release);
  return true;
}

std::vector<std::uint8_t> JackTestClient::Received() const {
  const std::size_t n = incoming_len_.load(std::memory_order_acquire);
  return {incoming_.begin(), incoming_.begin() + static_cast<std::ptrdiff_t>(n)};
}

bool JackTestClient::WaitForBytes(std::size_t count, std::chrono::milliseconds timeout) const {
  return pyrlen::test::WaitFor([&] { return incoming_len_.load(std::memory_order_acquire) >= count; }, timeout);
}

}  // namespace pyrlen::sim::testing
