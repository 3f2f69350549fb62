// One virtual controller on the far side of an ALSA raw MIDI device: the
// controller's own end of a MIDI cable. In the test machine that is the
// USB gadget's f_midi device, so the updater sees a real USB-MIDI controller
// through snd-usb-audio; on a desktop it can be one end of a loopback cable.
// Only bytes move here: the protocol and every fault live in the Engine.
#include <alsa/asoundlib.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "platform/thread_name.h"
#include "sim/exit_codes.h"
#include "sim/midi_host.h"

namespace pyrlen::sim {

namespace {

// Room for several 1041-byte packets while the worker is busy.
constexpr std::size_t kInputBufferBytes = 64 * 1024;
constexpr std::size_t kOutputBufferBytes = 4096;

class RawMidiHost final : public MidiHost {
 public:
  RawMidiHost(Engine& engine, std::string device, bool once)
      : engine_(engine), device_(std::move(device)), once_(once) {}
  ~RawMidiHost() override { Stop(); }
  RawMidiHost(const RawMidiHost&) = delete;
  RawMidiHost& operator=(const RawMidiHost&) = delete;

  HostStart Start();
  std::string Description() const override { return description_; }
  bool Finished() const override { return finished_.load(); }
  bool ServiceLost() const override { return lost_.load(); }
  void Stop() override;

 private:
  void Work(std::stop_token stop);
  void ReadBytes(Engine::TimePoint now);
  // Writes what waits in pending_; false when the device is gone.
  bool Flush();
  void Lose();
  void Close();

  Engine& engine_;
  std::string device_;
  bool once_;
  snd_rawmidi_t* in_ = nullptr;
  snd_rawmidi_t* out_ = nullptr;
  // A reply the device did not take whole yet; the next one waits behind it.
  std::vector<std::uint8_t> pending_;
  std::atomic<bool> finished_{false};
  std::atomic<bool> lost_{false};
  std::string description_;
  std::jthread worker_;
};

void RawMidiHost::Lose() {
  // The device went away (the gadget was unplugged, its card removed).
  lost_.store(true);
  finished_.store(true);
}

void RawMidiHost::ReadBytes(Engine::TimePoint now) {
  std::uint8_t buffer[4096];
  while (in_ != nullptr) {
    const ssize_t n = snd_rawmidi_read(in_, buffer, sizeof buffer);
    if (n == -EAGAIN || n == 0) return;
    if (n == -EINTR) continue;
    if (n < 0) {
      Lose();
      return;
    }
    engine_.Feed(0, {buffer, static_cast<std::size_t>(n)}, now);
  }
}

bool RawMidiHost::Flush() {
  while (!pending_.empty() && out_ != nullptr) {
    const ssize_t n = snd_rawmidi_write(out_, pending_.data(), pending_.size());
    if (n == -EAGAIN || n == 0) return true;
    if (n == -EINTR) continue;
    if (n < 0) return false;
    pending_.erase(pending_.begin(), pending_.begin() + n);
  }
  return true;
}

void RawMidiHost::Close() {
  if (in_ != nullptr) snd_rawmidi_close(in_);
  if (out_ != nullptr) snd_rawmidi_close(out_);
  in_ = out_ = nullptr;
}

void RawMidiHost::Work(std::stop_token stop) {
  std::vector<pollfd> fds(static_cast<std::size_t>(snd_rawmidi_poll_descriptors_count(in_)));
  snd_rawmidi_poll_descriptors(in_, fds.data(), static_cast<unsigned int>(fds.size()));
  bool vanished = false;
  while (!stop.stop_requested() && !lost_.load()) {
    auto now = Engine::Clock::now();
    int timeout_ms = pending_.empty() ? 10 : 1;
    if (const auto due = engine_.NextDue()) {
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*due - now).count();
      timeout_ms = static_cast<int>(std::clamp<long long>(wait, 0, timeout_ms));
    }
    if (vanished) {
      std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
    } else {
      ::poll(fds.data(), fds.size(), timeout_ms);
      for (const auto& fd : fds) {
        if ((fd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) Lose();
      }
    }
    now = Engine::Clock::now();
    if (!vanished) ReadBytes(now);
    if (!Flush()) Lose();
    if (lost_.load()) break;
    engine_.DeliverDue(now, [this](std::size_t, std::span<const std::uint8_t> bytes) {
      if (!pending_.empty()) return false;
      pending_.assign(bytes.begin(), bytes.end());
      return true;
    });
    if (!Flush()) Lose();
    // A raw MIDI device cannot take its port away; a vanished controller
    // falls silent and lets the device go once its last answer has left.
    if (!vanished && pending_.empty() && engine_.ReadyToVanish(0)) {
      if (out_ != nullptr) snd_rawmidi_drain(out_);
      Close();
      vanished = true;
    }
    if (once_ && pending_.empty() && engine_.UpdateOver(now)) {
      if (out_ != nullptr) snd_rawmidi_drain(out_);
      finished_.store(true);
    }
  }
}

HostStart RawMidiHost::Start() {
  const int r = snd_rawmidi_open(&in_, &out_, device_.c_str(), SND_RAWMIDI_NONBLOCK);
  if (r < 0) {
    in_ = out_ = nullptr;
    return {nullptr, exit_code::kNoMidiService,
            "the raw MIDI device '" + device_ + "' cannot be opened: " + snd_strerror(r) +
                " (amidi -l lists the devices)"};
  }
  snd_rawmidi_params_t* params = nullptr;
  snd_rawmidi_params_alloca(&params);
  snd_rawmidi_params_current(in_, params);
  snd_rawmidi_params_set_buffer_size(in_, params, kInputBufferBytes);
  snd_rawmidi_params(in_, params);
  snd_rawmidi_params_current(out_, params);
  snd_rawmidi_params_set_buffer_size(out_, params, kOutputBufferBytes);
  snd_rawmidi_params(out_, params);

  snd_rawmidi_info_t* info = nullptr;
  snd_rawmidi_info_alloca(&info);
  description_ = "raw MIDI device " + device_;
  if (snd_rawmidi_info(in_, info) >= 0) description_ += std::string(" (") + snd_rawmidi_info_get_name(info) + ")";
  worker_ = std::jthread([this](std::stop_token stop) {
    platform::NameThisThread("sim-rawmidi");
    Work(stop);
  });
  return {};
}

void RawMidiHost::Stop() {
  if (worker_.joinable()) {
    worker_.request_stop();
    worker_.join();
  }
  Close();
}

}  // namespace

HostStart StartRawMidiHost(Engine& engine, const std::string& device, bool once) {
  auto host = std::make_unique<RawMidiHost>(engine, device, once);
  HostStart start = host->Start();
  if (start.exit_status == 0 && start.error.empty()) start.host = std::move(host);
  return start;
}

}  // namespace pyrlen::sim
