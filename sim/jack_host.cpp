// The virtual controllers as a JACK client. The process callback runs on
// JACK's real-time thread, so it only moves bytes between the ports and
// preallocated rings; the protocol runs on a worker thread. A controller on
// a fast link answers a message well within a period, so the callback hands
// what came in to the worker and waits a moment for its answer, which then
// leaves in the cycle the message came in (see Process).
#include <jack/jack.h>
#include <jack/midiport.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "midi/core/spsc_ring.h"
#include "midi/core/wakeup.h"
#include "platform/thread_name.h"
#include "sim/exit_codes.h"
#include "sim/midi_host.h"
#include "sim/port_names.h"

namespace pyrlen::sim {

namespace {

// Big enough for a few periods of 1041-byte packets even when the worker is
// slow to run on a loaded machine.
constexpr std::size_t kRxRingBytes = 64 * 1024;
constexpr std::size_t kTxRingBytes = 4 * 1024;
// Outgoing messages are framed in the ring by a two-byte length.
constexpr std::size_t kFrameHeader = 2;
// How long a cycle that brought messages waits for the worker's answers. An
// answer takes the worker tens of microseconds; the bound keeps a worker that
// a loaded machine does not run from holding up the server's cycle: its
// answers then leave a cycle later.
constexpr auto kAnswerWait = std::chrono::milliseconds(1);
// The worker's pace when no message comes: answers delayed on purpose (the
// fault options) are due on a millisecond clock.
constexpr auto kWorkerTick = std::chrono::milliseconds(1);

// libjack reports on stderr in words of its own ("Cannot connect to server
// socket ...") before we can say what is wrong in ours; while connecting it is
// kept quiet, afterwards its reports go out with our prefix.
std::atomic<bool> g_jack_quiet{false};

void OnJackError(const char* text) {
  if (!g_jack_quiet.load()) std::fprintf(stderr, "pyrlen-sim: JACK: %s\n", text);
}

class JackHost final : public MidiHost {
 public:
  JackHost(Engine& engine, bool once) : engine_(engine), once_(once) {}
  ~JackHost() override { Stop(); }
  JackHost(const JackHost&) = delete;
  JackHost& operator=(const JackHost&) = delete;

  HostStart Start();
  std::string Description() const override { return description_; }
  bool Finished() const override { return finished_.load(); }
  bool ServiceLost() const override { return lost_.load(); }
  void Stop() override;

 private:
  struct Port {
    jack_port_t* in = nullptr;   // "(playback)": the computer writes here
    jack_port_t* out = nullptr;  // "(capture)": the controller's replies
    midi::SpscRing rx{kRxRingBytes};
    midi::SpscRing tx{kTxRingBytes};
    std::atomic<bool> active{false};
    // Set first when the controller vanishes: its output is cleared each
    // cycle and nothing more is written or read, until active goes too.
    std::atomic<bool> muted{false};
    std::atomic<std::uint64_t> rx_lost{0};
  };

  static int ProcessThunk(jack_nframes_t nframes, void* arg) {
    platform::NameThisThreadOnce("sim-jack-rt");
    static_cast<JackHost*>(arg)->Process(nframes);
    return 0;
  }
  static void ShutdownThunk(void* arg) {
    auto* self = static_cast<JackHost*>(arg);
    self->lost_.store(true);
    self->finished_.store(true);
  }

  void Process(jack_nframes_t nframes);
  // Waits, at most kAnswerWait, until the worker has taken every message the
  // cycle handed it (`ticket`) and queued what is due.
  void AwaitAnswers(std::uint64_t ticket);
  void Work(std::stop_token stop);
  void Vanish(std::size_t index);

  Engine& engine_;
  bool once_;
  jack_client_t* client_ = nullptr;
  std::vector<std::unique_ptr<Port>> ports_;  // never resized once active
  std::atomic<std::uint64_t> cycles_{0};
  // Nonzero while Process runs. With `active` it forms a handshake (both
  // sequentially consistent): after Vanish has cleared a port's flag and seen
  // this at zero, no cycle uses that port any more, however late the next
  // cycle comes.
  std::atomic<int> processing_{0};
  std::atomic<bool> finished_{false};
  std::atomic<bool> lost_{false};
  // Cycles that handed the worker messages, and the last of them the worker
  // has answered; a post of `work_` and of `answered_` announces each.
  std::atomic<std::uint64_t> fed_{0};
  std::atomic<std::uint64_t> answered_seq_{0};
  midi::Wakeup work_;
  midi::Wakeup answered_;
  std::string description_;
  std::jthread worker_;
};

void JackHost::Process(jack_nframes_t nframes) {
  processing_.fetch_add(1);
  bool fed = false;
  for (auto& port : ports_) {
    Port& p = *port;
    if (!p.active.load(std::memory_order_acquire) || p.muted.load(std::memory_order_acquire)) continue;
    void* in = jack_port_get_buffer(p.in, nframes);
    const std::uint32_t count = jack_midi_get_event_count(in);
    for (std::uint32_t i = 0; i < count; ++i) {
      jack_midi_event_t event;
      if (jack_midi_event_get(&event, in, i) != 0) continue;
      if (!p.rx.Write({event.buffer, event.size})) p.rx_lost.fetch_add(event.size, std::memory_order_relaxed);
      fed = true;
    }
  }
  if (fed) AwaitAnswers(fed_.fetch_add(1) + 1);

  for (auto& port : ports_) {
    Port& p = *port;
    if (!p.active.load(std::memory_order_acquire)) continue;
    void* out = jack_port_get_buffer(p.out, nframes);
    // A port buffer left alone keeps last cycle's events, and readers would
    // take the last reply again: a muted port's is cleared while it exists.
    jack_midi_clear_buffer(out);
    if (p.muted.load(std::memory_order_acquire)) continue;
    std::uint8_t header[kFrameHeader];
    while (p.tx.Peek(header) == kFrameHeader) {
      const std::size_t length = header[0] | (static_cast<std::size_t>(header[1]) << 8);
      if (p.tx.ReadSpace() < kFrameHeader + length) break;
      // A message that does not fit this period's buffer waits for the next
      // one; it is never cut.
      if (length > jack_midi_max_event_size(out)) break;
      jack_midi_data_t* dst = jack_midi_event_reserve(out, 0, length);
      if (dst == nullptr) break;
      p.tx.Skip(kFrameHeader);
      p.tx.Read({dst, length});
    }
  }
  cycles_.fetch_add(1, std::memory_order_release);
  processing_.fetch_sub(1);
}

// A wait on the real-time thread, which JACK's own rules frown upon: this is
// the controller's turnaround, bounded, in a test program whose server runs
// in synchronous mode, where a client's slow cycle delays the cycle rather
// than losing events.
void JackHost::AwaitAnswers(std::uint64_t ticket) {
  work_.Post();
  const auto end = std::chrono::steady_clock::now() + kAnswerWait;
  for (auto now = std::chrono::steady_clock::now(); answered_seq_.load(std::memory_order_acquire) < ticket && now < end;
       now = std::chrono::steady_clock::now()) {
    answered_.Wait(end - now);
  }
}

void JackHost::Vanish(std::size_t index) {
  Port& p = *ports_[index];
  // A process cycle that began before a store may still go by the old value.
  // First silence the port and let two cycles go by, so that a full cycle
  // empties its output buffer and the server hands the last answer on (a
  // server that stopped cycling hands nothing on, hence the deadline).
  const auto seen = cycles_.load(std::memory_order_acquire);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  p.muted.store(true, std::memory_order_release);
  while (cycles_.load(std::memory_order_acquire) < seen + 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The other ports stay in use, so the client is not deactivated; instead a
  // cycle that may have seen the port active is waited for, so that no cycle
  // touches the port once it is unregistered, whenever the server resumes.
  // A cycle runs for microseconds: this wait is short.
  p.active.store(false);
  while (processing_.load() != 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  jack_port_unregister(client_, p.in);
  jack_port_unregister(client_, p.out);
  p.in = p.out = nullptr;
}

void JackHost::Work(std::stop_token stop) {
  std::vector<std::uint8_t> buffer(8192);
  std::vector<bool> vanished(ports_.size(), false);
  std::optional<std::uint64_t> finish_cycle;
  Engine::TimePoint finish_deadline;
  while (!stop.stop_requested()) {
    // The cycles whose messages this round takes: all that were handed over
    // before the rings are read.
    const std::uint64_t fed = fed_.load(std::memory_order_acquire);
    const auto now = Engine::Clock::now();
    for (std::size_t i = 0; i < ports_.size(); ++i) {
      Port& p = *ports_[i];
      if (const auto lost = p.rx_lost.exchange(0, std::memory_order_relaxed); lost > 0) engine_.NoteLost(i, lost);
      while (const std::size_t n = p.rx.Read(buffer)) engine_.Feed(i, {buffer.data(), n}, now);
    }
    engine_.DeliverDue(now, [&](std::size_t i, std::span<const std::uint8_t> bytes) {
      Port& p = *ports_[i];
      if (p.tx.WriteSpace() < kFrameHeader + bytes.size()) return false;
      const std::uint8_t header[kFrameHeader] = {static_cast<std::uint8_t>(bytes.size() & 0xFF),
                                                 static_cast<std::uint8_t>(bytes.size() >> 8)};
      p.tx.Write(header, bytes);
      return true;
    });
    if (fed != answered_seq_.load(std::memory_order_relaxed)) {
      answered_seq_.store(fed, std::memory_order_release);
      answered_.Post();
    }
    bool drained = true;
    for (std::size_t i = 0; i < ports_.size(); ++i) {
      const bool empty = ports_[i]->tx.ReadSpace() == 0;
      drained = drained && empty;
      if (!vanished[i] && empty && engine_.ReadyToVanish(i)) {
        Vanish(i);
        vanished[i] = true;
      }
    }
    if (once_ && drained && engine_.UpdateOver(now)) {
      // The last reply is in this period's port buffer, but a client that
      // also writes to us reads it one period later (the two form a loop in
      // JACK's graph): end only after two more periods, or a stalled server.
      if (!finish_cycle) {
        finish_cycle = cycles_.load(std::memory_order_acquire) + 2;
        finish_deadline = now + std::chrono::seconds(1);
      } else if (cycles_.load(std::memory_order_acquire) >= *finish_cycle || now >= finish_deadline) {
        finished_.store(true);
      }
    }
    work_.Wait(kWorkerTick);
  }
}

HostStart JackHost::Start() {
  const char* server_env = std::getenv("JACK_DEFAULT_SERVER");
  const std::string server = server_env != nullptr && *server_env != '\0' ? server_env : "default";
  jack_status_t status{};
  jack_set_error_function(&OnJackError);
  jack_set_info_function(&OnJackError);
  g_jack_quiet.store(true);
  // Opened from a thread of its own, because a new thread starts with the
  // name of the thread that made it: the threads libjack starts here (its
  // notification and log threads) are then "sim-jack-nt", not "pyrlen-sim".
  std::thread([&] {
    platform::NameThisThread("sim-jack-nt");
    client_ = jack_client_open(std::string(kClientName).c_str(), JackNoStartServer, &status);
    // A server that is up but busy now and then refuses a client; asked
    // again a moment later, it takes it.
    for (int retry = 0; client_ == nullptr && (status & JackServerFailed) == 0 && retry < 3; ++retry) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      client_ = jack_client_open(std::string(kClientName).c_str(), JackNoStartServer, &status);
    }
  }).join();
  g_jack_quiet.store(false);
  if (client_ == nullptr && (status & JackServerFailed) == 0) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%x", static_cast<unsigned>(status));
    return {nullptr, exit_code::kNoMidiService,
            "the JACK server '" + server + "' is running but refused the client (status " + code +
                "); try again, or restart the server"};
  }
  if (client_ == nullptr) {
    return {nullptr, exit_code::kNoMidiService,
            "no JACK server is running (server '" + server +
                "'); start one (e.g. jackd -d dummy), point JACK_DEFAULT_SERVER at it, or use the ALSA sequencer"};
  }
  for (std::size_t i = 0; i < engine_.Size(); ++i) {
    auto port = std::make_unique<Port>();
    const std::string playback = JackPlaybackPortName(engine_.Name(i));
    const std::string capture = JackCapturePortName(engine_.Name(i));
    port->in = jack_port_register(client_, playback.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    port->out = jack_port_register(client_, capture.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    if (port->in == nullptr || port->out == nullptr) {
      return {nullptr, exit_code::kPortsRefused, "JACK refused the ports '" + playback + "' and '" + capture + "'"};
    }
    port->active.store(true);
    ports_.push_back(std::move(port));
  }
  jack_set_process_callback(client_, &JackHost::ProcessThunk, this);
  jack_on_shutdown(client_, &JackHost::ShutdownThunk, this);
  if (jack_activate(client_) != 0) return {nullptr, exit_code::kPortsRefused, "JACK refused to activate the client"};

  description_ = "JACK (server " + server;
  if (const char* actual = jack_get_client_name(client_); actual != nullptr && actual != kClientName) {
    description_ += ", client " + std::string(actual);
  }
  description_ += ")";
  worker_ = std::jthread([this](std::stop_token stop) {
    platform::NameThisThread("sim-jack");
    Work(stop);
  });
  return {};
}

void JackHost::Stop() {
  if (worker_.joinable()) {
    worker_.request_stop();
    worker_.join();
  }
  if (client_ != nullptr) {
    jack_deactivate(client_);
    jack_client_close(client_);  // its ports go with it
    client_ = nullptr;
  }
}

}  // namespace

HostStart StartJackHost(Engine& engine, bool once) {
  auto host = std::make_unique<JackHost>(engine, once);
  HostStart start = host->Start();
  if (start.exit_status == 0 && start.error.empty()) start.host = std::move(host);
  return start;
}

}  // namespace pyrlen::sim
