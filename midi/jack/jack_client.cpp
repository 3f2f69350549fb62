#include "midi/jack/jack_client.h"

#include <jack/midiport.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>
#include <utility>

#include "platform/thread_name.h"
#include "platform/ui_pump.h"

namespace pyrlen::midi::jack {

namespace {

constexpr auto OPEN_RETRY_PAUSE = std::chrono::milliseconds(50);
// The window's pump runs this often while a call is waited for.
constexpr auto PUMP_INTERVAL = std::chrono::milliseconds(5);

void Silent(const char* /*message*/) {}

std::string Millis(Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

}  // namespace

void QuietJack() {
  jack_set_error_function(&Silent);
  jack_set_info_function(&Silent);
}

std::string DefaultServerName() {
  const char* name = std::getenv("JACK_DEFAULT_SERVER");
  return name != nullptr && *name != '\0' ? std::string(name) : std::string("default");
}

namespace {
// Calls left behind that have not returned yet: while there is one, the
// server has not answered since, and asking it more would only wait again.
std::atomic<int> g_calls_left_behind{0};
}  // namespace

int CallsLeftBehind() { return g_calls_left_behind.load(); }

bool RunBounded(std::function<void()> work, Clock::duration limit) {
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool left_behind = false;
  };
  auto done = std::make_shared<Done>();
  std::thread([done, work = std::move(work)] {
    platform::NameThisThread("jack-call");
    work();
    std::lock_guard lock(done->mutex);
    done->done = true;
    if (done->left_behind) g_calls_left_behind.fetch_sub(1);
    done->cv.notify_all();
  }).detach();
  const auto end = Clock::now() + limit;
  std::unique_lock lock(done->mutex);
  for (;;) {
    if (done->done) return true;
    const auto now = Clock::now();
    if (now >= end) {
      done->left_behind = true;
      g_calls_left_behind.fetch_add(1);
      return false;
    }
    done->cv.wait_for(lock, std::min<Clock::duration>(end - now, PUMP_INTERVAL));
    if (done->done) return true;
    lock.unlock();
    PumpUi();
    lock.lock();
  }
}

int ClientCore::OnProcess(jack_nframes_t frames, void* self) {
  auto* core = static_cast<ClientCore*>(self);
  // libjack gives us no say when it starts this thread; its first cycle names
  // it (one prctl, then a thread-local flag per cycle).
  platform::NameThisThreadOnce(core->rt_thread_name_);
  core->Process(frames);
  core->last_cycle_.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
  core->cycles_.fetch_add(1, std::memory_order_acq_rel);
  return 0;
}

void ClientCore::OnShutdown(void* self) { static_cast<ClientCore*>(self)->gone_.store(true); }

Client::Client(jack_client_t* client, std::shared_ptr<ClientCore> core, Processing processing)
    : client_(client), core_(std::move(core)), processing_(processing) {}

std::unique_ptr<Client> Client::Open(const std::string& name, const std::vector<PortSpec>& ports,
                                     std::shared_ptr<ClientCore> core, std::string& why, Processing processing) {
  QuietJack();
  // Filled by the opening thread; taken by the caller, or, when the caller
  // has given up waiting, closed again by the opening thread itself.
  struct Opening {
    std::mutex mutex;
    bool finished = false;
    bool abandoned = false;
    jack_client_t* client = nullptr;
    std::string why;
  };
  const std::string server = DefaultServerName();
  if (const int waiting = CallsLeftBehind(); waiting > 0) {
    why = "the JACK server '" + server + "' has not answered " + std::to_string(waiting) + " earlier call" +
          (waiting == 1 ? "" : "s") + " yet";
    return nullptr;
  }
  auto opening = std::make_shared<Opening>();
  auto strand = std::make_shared<Strand>();
  RunBounded(
      [opening, strand, core, name, ports, server, processing] {
        std::lock_guard serial(strand->mutex);
        std::string problem;
        jack_status_t status{};
        // A new thread starts with the name of the thread that made it:
        // libjack's notification thread, made by jack_client_open, so gets
        // the client's notification name; its process thread, made by
        // jack_activate, names itself on its first cycle.
        platform::NameThisThread(core->notify_thread_name_);
        jack_client_t* client = jack_client_open(name.c_str(), JackNoStartServer, &status);
        // A server that is up but busy (xruns on a loaded machine) now and
        // then fails a request; one more try a moment later gets through.
        if (client == nullptr && (status & JackServerFailed) == 0) {
          std::this_thread::sleep_for(OPEN_RETRY_PAUSE);
          client = jack_client_open(name.c_str(), JackNoStartServer, &status);
        }
        platform::NameThisThread("jack-call");
        if (client == nullptr) {
          char code[16];
          std::snprintf(code, sizeof code, "0x%x", static_cast<unsigned>(status));
          problem = "the JACK server '" + server + "' refused the client '" + name + "' (status " + code + ")";
        } else {
          for (const PortSpec& spec : ports) {
            jack_port_t* port = jack_port_register(client, spec.name.c_str(), JACK_DEFAULT_MIDI_TYPE, spec.flags, 0);
            if (port == nullptr) {
              problem = "the JACK server '" + server + "' refused the port '" + name + ":" + spec.name + "'";
              break;
            }
            core->ports_.push_back(port);
          }
          if (problem.empty()) {
            // A client that is not activated still hears the server go: its
            // notification socket closes.
            jack_on_shutdown(client, &ClientCore::OnShutdown, core.get());
            if (processing == Processing::Callback) {
              jack_set_process_callback(client, &ClientCore::OnProcess, core.get());
              core->last_cycle_.store(Clock::now().time_since_epoch().count());
              if (jack_activate(client) != 0)
                problem = "the JACK server '" + server + "' refused to activate '" + name + "'";
            }
          }
          if (!problem.empty()) {
            jack_client_close(client);
            client = nullptr;
          }
        }
        std::lock_guard lock(opening->mutex);
        opening->finished = true;
        if (opening->abandoned) {
          if (client != nullptr) {
            jack_deactivate(client);
            jack_client_close(client);
          }
          return;
        }
        opening->client = client;
        opening->why = std::move(problem);
      },
      OPEN_LIMIT);
  std::lock_guard lock(opening->mutex);
  if (!opening->finished) {
    opening->abandoned = true;
    why = "the JACK server '" + server + "' did not answer within " + Millis(OPEN_LIMIT) + " (opening the client '" +
          name + "')";
    return nullptr;
  }
  if (opening->client == nullptr) {
    why = opening->why;
    return nullptr;
  }
  std::unique_ptr<Client> client(new Client(opening->client, std::move(core), processing));
  client->strand_ = std::move(strand);
  return client;
}

Client::~Client() { Close(); }

bool Client::Close() {
  if (client_ == nullptr) return true;
  // A server that runs no cycles does not answer either: the close is then
  // left to finish whenever the server wakes up, or never. So is it while an
  // earlier call still waits for the server.
  const bool answers = core_->ServerGone() || (CallsLeftBehind() == 0 && (RanCycleWithin(RECENT_CYCLE) ||
                                                                          WaitForCycle(CYCLE_PATIENCE)));
  jack_client_t* client = std::exchange(client_, nullptr);
  // The close owns the core: the process callback may run until
  // jack_deactivate has returned, and the core must outlive it.
  return RunBounded(
      [client, core = core_, strand = strand_] {
        std::lock_guard serial(strand->mutex);
        jack_deactivate(client);
        jack_client_close(client);
      },
      answers ? CLOSE_LIMIT : Clock::duration::zero());
}

bool Client::Connect(const std::string& source, const std::string& destination, std::string& why) {
  if (client_ == nullptr) {
    why = "the JACK client is closed";
    return false;
  }
  auto result = std::make_shared<std::atomic<int>>(-1);
  const bool ended = RunBounded(
      [client = client_, strand = strand_, core = core_, result, source, destination] {
        std::lock_guard serial(strand->mutex);
        result->store(jack_connect(client, source.c_str(), destination.c_str()));
      },
      CONNECT_LIMIT);
  if (!ended) {
    why = "the JACK server '" + DefaultServerName() + "' did not answer within " + Millis(CONNECT_LIMIT) +
          " (connecting '" + source + "' to '" + destination + "')";
    return false;
  }
  const int r = result->load();
  if (r != 0 && r != EEXIST) {
    why = "JACK refused to connect '" + source + "' to '" + destination + "'";
    return false;
  }
  return true;
}

std::string Client::PortName(std::size_t i) const {
  const char* name = jack_port_name(core_->Port(i));
  return name != nullptr ? std::string(name) : std::string();
}

namespace {

// Time since the server's current cycle began, from the timer in the
// server's shared memory (no request to the server: a stopped server's timer
// simply stops); nothing before the server's first cycle, when the timer
// holds no time yet (jack_frame_time answers 0 then).
std::optional<Clock::duration> SinceServerCycle(jack_client_t* client) {
  if (client == nullptr || jack_frame_time(client) == 0) return std::nullopt;
  const jack_nframes_t rate = jack_get_sample_rate(client);
  if (rate == 0) return std::nullopt;
  const auto frames = static_cast<std::int64_t>(jack_frames_since_cycle_start(client));
  return std::chrono::microseconds(frames * 1'000'000 / rate);
}

}  // namespace

Clock::duration Client::SinceLastCycle() const {
  if (processing_ == Processing::Callback) return core_->SinceLastCycle();
  if (const auto since = SinceServerCycle(client_)) return *since;
  return Clock::now() - opened_at_;
}

bool Client::WaitForCycle(Clock::duration limit) const {
  const auto start = Clock::now();
  if (processing_ == Processing::Callback) {
    const std::uint64_t seen = core_->Cycles();
    while (core_->Cycles() == seen) {
      if (core_->ServerGone() || Clock::now() - start >= limit) return false;
      PumpUi();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  for (;;) {
    if (core_->ServerGone()) return false;
    // Read before the timer, so that a cycle counts only when it surely
    // began after the wait did.
    const auto waited = Clock::now() - start;
    if (const auto since = SinceServerCycle(client_); since && *since < waited) return true;
    if (waited >= limit) return false;
    PumpUi();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace pyrlen::midi::jack
