// The virtual controllers as an ALSA sequencer client: one duplex port per
// controller, named as the device, so the updater finds an input and an
// output port of the same name. The sequencer is not real-time critical for
// us, so one thread both waits for events and runs the protocol.
#include <alsa/asoundlib.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/thread_name.h"
#include "sim/exit_codes.h"
#include "sim/midi_host.h"
#include "sim/port_names.h"

namespace pyrlen::sim {

namespace {

// Room for several 1041-byte packets; the sequencer hands over SysEx of up
// to 256 bytes per event, and the Engine joins the pieces.
constexpr std::size_t kInputBufferBytes = 64 * 1024;

class AlsaHost final : public MidiHost {
 public:
  AlsaHost(Engine& engine, bool once) : engine_(engine), once_(once) {}
  ~AlsaHost() override { Stop(); }
  AlsaHost(const AlsaHost&) = delete;
  AlsaHost& operator=(const AlsaHost&) = delete;

  HostStart Start();
  std::string Description() const override { return description_; }
  bool Finished() const override { return finished_.load(); }
  bool ServiceLost() const override { return lost_.load(); }
  void Stop() override;

 private:
  void Work(std::stop_token stop);
  void ReadEvents(Engine::TimePoint now);
  bool Send(std::size_t index, std::span<const std::uint8_t> bytes);

  Engine& engine_;
  bool once_;
  snd_seq_t* seq_ = nullptr;
  std::vector<int> ports_;  // sequencer port per controller; -1 once vanished
  std::atomic<bool> finished_{false};
  std::atomic<bool> lost_{false};
  std::string description_;
  std::jthread worker_;
};

void AlsaHost::ReadEvents(Engine::TimePoint now) {
  snd_seq_event_t* event = nullptr;
  while (true) {
    const int r = snd_seq_event_input(seq_, &event);
    if (r == -EAGAIN) return;
    if (r == -ENOSPC) {
      // The input buffer overran and events were lost; say so and go on.
      for (std::size_t i = 0; i < ports_.size(); ++i) engine_.NoteLost(i, 0);
      continue;
    }
    if (r < 0 || event == nullptr) {
      if (r != -EINTR) {
        lost_.store(true);
        finished_.store(true);
      }
      return;
    }
    if (event->type != SND_SEQ_EVENT_SYSEX) continue;
    const auto it = std::find(ports_.begin(), ports_.end(), static_cast<int>(event->dest.port));
    if (it == ports_.end()) continue;
    const auto* bytes = static_cast<const std::uint8_t*>(event->data.ext.ptr);
    engine_.Feed(static_cast<std::size_t>(it - ports_.begin()), {bytes, event->data.ext.len}, now);
  }
}

bool AlsaHost::Send(std::size_t index, std::span<const std::uint8_t> bytes) {
  if (ports_[index] < 0) return true;
  snd_seq_event_t event;
  snd_seq_ev_clear(&event);
  snd_seq_ev_set_source(&event, static_cast<unsigned char>(ports_[index]));
  snd_seq_ev_set_subs(&event);
  snd_seq_ev_set_direct(&event);
  snd_seq_ev_set_sysex(&event, static_cast<unsigned int>(bytes.size()), const_cast<std::uint8_t*>(bytes.data()));
  // -EAGAIN: the output pool is full; the Engine offers the reply again.
  return snd_seq_event_output_direct(seq_, &event) >= 0;
}

void AlsaHost::Work(std::stop_token stop) {
  std::vector<pollfd> fds(static_cast<std::size_t>(snd_seq_poll_descriptors_count(seq_, POLLIN)));
  snd_seq_poll_descriptors(seq_, fds.data(), static_cast<unsigned int>(fds.size()), POLLIN);
  while (!stop.stop_requested() && !lost_.load()) {
    auto now = Engine::Clock::now();
    int timeout_ms = 10;
    if (const auto due = engine_.NextDue()) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*due - now).count();
      timeout_ms = static_cast<int>(std::clamp<long long>(wait, 0, timeout_ms));
    }
    ::poll(fds.data(), fds.size(), timeout_ms);
    now = Engine::Clock::now();
    ReadEvents(now);
    engine_.DeliverDue(now, [this](std::size_t i, std::span<const std::uint8_t> b) { return Send(i, b); });
    for (std::size_t i = 0; i < ports_.size(); ++i) {
      if (ports_[i] >= 0 && engine_.ReadyToVanish(i)) {
        snd_seq_delete_simple_port(seq_, ports_[i]);
        ports_[i] = -1;
      }
    }
    if (once_ && engine_.UpdateOver(now)) finished_.store(true);
  }
}

HostStart AlsaHost::Start() {
  if (snd_seq_open(&seq_, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK) < 0) {
    seq_ = nullptr;
    return {nullptr, exit_code::kNoMidiService,
            "the ALSA sequencer cannot be opened (is the snd-seq kernel module loaded?)"};
  }
  snd_seq_set_client_name(seq_, std::string(kClientName).c_str());
  snd_seq_set_input_buffer_size(seq_, kInputBufferBytes);
  for (std::size_t i = 0; i < engine_.Size(); ++i) {
    const int port = snd_seq_create_simple_port(
        seq_, engine_.Name(i).c_str(),
        SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ | SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE |
            SND_SEQ_PORT_CAP_DUPLEX,
        SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    if (port < 0) return {nullptr, exit_code::kPortsRefused, "the ALSA sequencer refused the port '" + engine_.Name(i) + "'"};
    ports_.push_back(port);
  }
  description_ = "ALSA sequencer (client " + std::to_string(snd_seq_client_id(seq_)) + ")";
  worker_ = std::jthread([this](std::stop_token stop) {
    platform::NameThisThread("sim-alsa");
    Work(stop);
  });
  return {};
}

void AlsaHost::Stop() {
  if (worker_.joinable()) {
    worker_.request_stop();
    worker_.join();
  }
  if (seq_ != nullptr) {
    snd_seq_close(seq_);  // its ports go with it
    seq_ = nullptr;
  }
}

}  // namespace

bool AlsaSequencerPresent() {
  std::error_code ec;
  return std::filesystem::exists("/dev/snd/seq", ec);
}

HostStart StartAlsaHost(Engine& engine, bool once) {
  auto host = std::make_unique<AlsaHost>(engine, once);
  HostStart start = host->Start();
  if (start.exit_status == 0 && start.error.empty()) start.host = std::move(host);
  return start;
}

}  // namespace pyrlen::sim
