#include "tests/integration/midi/jack_device.h"

#include <jack/midiport.h>

#include <cstring>
#include <utility>

#include "tests/support/jack_server.h"

namespace pyrlen::midi::test {

namespace {

constexpr std::size_t RING_SIZE = 1 << 17;
using Length = std::uint32_t;

}  // namespace

JackDevice::JackDevice(const std::string& client_name, const std::string& device_name) {
  client_ = pyrlen::test::OpenTestClient(client_name);
  if (client_ == nullptr) return;
  capture_ = jack_port_register(client_, (device_name + " (capture)").c_str(), JACK_DEFAULT_MIDI_TYPE,
                                JackPortIsOutput, 0);
  playback_ = jack_port_register(client_, (device_name + " (playback)").c_str(), JACK_DEFAULT_MIDI_TYPE,
                                 JackPortIsInput, 0);
  to_device_ = jack_ringbuffer_create(RING_SIZE);
  from_device_ = jack_ringbuffer_create(RING_SIZE);
  jack_set_process_callback(client_, &JackDevice::Process, this);
  jack_set_xrun_callback(client_, &JackDevice::OnXrun, this);
  if (capture_ == nullptr || playback_ == nullptr || jack_activate(client_) != 0) Exit();
}

JackDevice::~JackDevice() {
  Exit();
  if (to_device_ != nullptr) jack_ringbuffer_free(to_device_);
  if (from_device_ != nullptr) jack_ringbuffer_free(from_device_);
}

void JackDevice::Exit() {
  if (client_ == nullptr) return;
  jack_client_close(client_);
  client_ = nullptr;
}

bool JackDevice::Send(const std::vector<std::uint8_t>& message) {
  const Length length = static_cast<Length>(message.size());
  if (jack_ringbuffer_write_space(to_device_) < sizeof(length) + length) return false;
  jack_ringbuffer_write(to_device_, reinterpret_cast<const char*>(&length), sizeof(length));
  jack_ringbuffer_write(to_device_, reinterpret_cast<const char*>(message.data()), length);
  return true;
}

std::size_t JackDevice::Unsent() const { return jack_ringbuffer_read_space(to_device_); }

std::vector<std::vector<std::uint8_t>> JackDevice::Received() {
  // Events are stored as length and bytes; a SysEx message split over several
  // events is joined here.
  Length length = 0;
  while (jack_ringbuffer_read_space(from_device_) >= sizeof(length)) {
    jack_ringbuffer_peek(from_device_, reinterpret_cast<char*>(&length), sizeof(length));
    if (jack_ringbuffer_read_space(from_device_) < sizeof(length) + length) break;
    jack_ringbuffer_read_advance(from_device_, sizeof(length));
    std::vector<std::uint8_t> event(length);
    jack_ringbuffer_read(from_device_, reinterpret_cast<char*>(event.data()), length);
    for (const std::uint8_t b : event) {
      if (b == 0xF0) partial_.clear();
      partial_.push_back(b);
      if (b == 0xF7) {
        received_.push_back(partial_);
        partial_.clear();
      }
    }
  }
  return received_;
}

std::vector<std::vector<std::uint8_t>> JackDevice::TakeReceived() {
  Received();
  return std::exchange(received_, {});
}

int JackDevice::OnXrun(void* self) {
  static_cast<JackDevice*>(self)->xruns_.fetch_add(1);
  return 0;
}

int JackDevice::Process(jack_nframes_t frames, void* self_ptr) {
  auto* self = static_cast<JackDevice*>(self_ptr);
  self->cycles_.fetch_add(1);
  void* in = jack_port_get_buffer(self->playback_, frames);
  const std::uint32_t count = jack_midi_get_event_count(in);
  for (std::uint32_t i = 0; i < count; ++i) {
    jack_midi_event_t event;
    if (jack_midi_event_get(&event, in, i) != 0) continue;
    const Length length = static_cast<Length>(event.size);
    if (jack_ringbuffer_write_space(self->from_device_) < sizeof(length) + length) continue;
    jack_ringbuffer_write(self->from_device_, reinterpret_cast<const char*>(&length), sizeof(length));
    jack_ringbuffer_write(self->from_device_, reinterpret_cast<const char*>(event.buffer), length);
  }

  void* out = jack_port_get_buffer(self->capture_, frames);
  jack_midi_clear_buffer(out);
  Length length = 0;
  while (jack_ringbuffer_read_space(self->to_device_) >= sizeof(length)) {
    jack_ringbuffer_peek(self->to_device_, reinterpret_cast<char*>(&length), sizeof(length));
    if (jack_ringbuffer_read_space(self->to_device_) < sizeof(length) + length) break;
    jack_midi_data_t* data = jack_midi_event_reserve(out, 0, length);
    if (data == nullptr) break;  // full for this cycle: the rest goes in the next one
    jack_ringbuffer_read_advance(self->to_device_, sizeof(length));
    jack_ringbuffer_read(self->to_device_, reinterpret_cast<char*>(data), length);
  }
  return 0;
}

}  // namespace pyrlen::midi::test
