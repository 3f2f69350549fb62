// A JACK client of ours, with the libjack calls that wait for the server
// bounded in time.
//
// jack_client_open, jack_activate, jack_connect, jack_deactivate and
// jack_client_close each wait for the server's answer, for ever when the server
// has been stopped (SIGSTOP, a debugger, a hung driver). They run on a thread of
// their own; the caller waits a bounded time, keeping the window painted, and
// then carries on without them. A call left behind owns everything it touches,
// so whatever it does when the server wakes up, it touches no freed memory.
//
// What a process callback uses lives in a ClientCore that the client and every
// call still in progress share: it is released only after jack_client_close
// has returned, never before, so no process cycle can run on freed memory.
//
// A client with a process callback knows that the server runs by counting
// its own cycles. A client without one (the service's monitor) is never
// activated, so the server never wakes a thread of ours for it; it reads the
// server's own cycle timer from the server's shared memory instead, which
// stops when the server stops and is read without waiting for the server.
#pragma once

#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace pyrlen::midi::jack {

using Clock = std::chrono::steady_clock;

// How long the server may run no process cycle before it counts as stopped.
// A dummy-driver cycle takes 5 to 11 ms; even a loaded machine does not lose
// half a second of them.
inline constexpr auto NO_CYCLE_LIMIT = std::chrono::milliseconds(500);
// Before a call that waits for the server: a cycle this recent shows that it
// runs; otherwise a new cycle is waited for this long. A machine under heavy
// load (a dozen busy processes on two cores) leaves gaps of some hundred
// milliseconds between the cycles of a server without real-time priority.
inline constexpr auto RECENT_CYCLE = std::chrono::milliseconds(100);
inline constexpr auto CYCLE_PATIENCE = std::chrono::seconds(1);
// Bounds for the calls that wait for the server, when it ran a cycle lately.
inline constexpr auto OPEN_LIMIT = std::chrono::seconds(4);
inline constexpr auto CONNECT_LIMIT = std::chrono::seconds(3);
inline constexpr auto CLOSE_LIMIT = std::chrono::seconds(3);

// Runs `work` on a thread of its own and waits at most `limit` for it, running
// the window's pump while waiting. False when it did not end in time: the
// thread then carries on alone, so `work` must own all that it touches.
bool RunBounded(std::function<void()> work, Clock::duration limit);
// How many calls were left behind and have not returned yet. Opening a client
// is not even tried while there is one: the server has not answered since.
int CallsLeftBehind();

// The state a client's process callback touches.
class ClientCore {
 public:
  // role names the threads libjack starts for the client: "jack-rt-<role>"
  // runs the process callback, "jack-nt-<role>" reads the server's
  // notifications (7 characters at most fit).
  explicit ClientCore(std::string_view role)
      : rt_thread_name_("jack-rt-" + std::string(role)), notify_thread_name_("jack-nt-" + std::string(role)) {}
  virtual ~ClientCore() = default;
  // JACK's process thread: copies bytes between the ports and lock-free
  // storage, nothing more.
  virtual void Process(jack_nframes_t frames) = 0;

  // Process cycles completed since activation.
  std::uint64_t Cycles() const { return cycles_.load(std::memory_order_acquire); }
  // Time since the last cycle ended (since activation before the first one).
  Clock::duration SinceLastCycle() const {
    return Clock::now() - Clock::time_point(Clock::duration(last_cycle_.load(std::memory_order_acquire)));
  }
  bool ServerGone() const { return gone_.load(std::memory_order_acquire); }
  // The server is running cycles: it answered lately and has not gone.
  bool Cycling() const { return !ServerGone() && SinceLastCycle() < NO_CYCLE_LIMIT; }
  bool RanCycleWithin(Clock::duration d) const { return !ServerGone() && SinceLastCycle() < d; }

  // Registered before activation and fixed afterwards, so the process thread
  // reads them without a lock.
  jack_port_t* Port(std::size_t i) const { return ports_[i]; }

 private:
  friend class Client;
  static int OnProcess(jack_nframes_t frames, void* self);
  static void OnShutdown(void* self);

  const std::string rt_thread_name_;
  const std::string notify_thread_name_;
  std::vector<jack_port_t*> ports_;
  std::atomic<std::uint64_t> cycles_{0};
  std::atomic<Clock::rep> last_cycle_{0};
  std::atomic<bool> gone_{false};
};

struct PortSpec {
  std::string name;
  unsigned long flags;  // JackPortIsInput or JackPortIsOutput
};

// Whether a client runs its core's process callback every cycle.
enum class Processing {
  Callback,  // activated: the core's Process runs on libjack's thread
  None,      // never activated: no thread of the client runs per cycle
};

class Client {
 public:
  // Opens a client (never starting a server), registers MIDI ports, installs
  // core's process callback and activates (the last two only with
  // Processing::Callback; core's shutdown callback always). Null, with the
  // reason, on failure or when the server does not answer within OPEN_LIMIT.
  static std::unique_ptr<Client> Open(const std::string& name, const std::vector<PortSpec>& ports,
                                      std::shared_ptr<ClientCore> core, std::string& why,
                                      Processing processing = Processing::Callback);
  // Closes, see Close().
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Deactivates and closes the client. Waits CLOSE_LIMIT at most while the
  // server runs cycles, and not at all when it does not (no cycle within
  // CYCLE_PATIENCE); false when the close was left to finish
  // on its own (the core lives on until it has).
  bool Close();
  // Connects two ports by full name; false with the reason.
  bool Connect(const std::string& source, const std::string& destination, std::string& why);

  // For queries that read the server's shared graph and never wait for the
  // server (port lists, port lookups, connection counts).
  jack_client_t* Handle() const { return client_; }
  std::string PortName(std::size_t i) const;
  const ClientCore& Core() const { return *core_; }
  // Waits up to `limit` for a process cycle to end (without a callback: to
  // begin); false if none did.
  bool WaitForCycle(Clock::duration limit) const;
  // Time since the last cycle: the core's count, or without a callback the
  // server's timer (since opening, before the server's first cycle).
  Clock::duration SinceLastCycle() const;
  bool RanCycleWithin(Clock::duration d) const { return !core_->ServerGone() && SinceLastCycle() < d; }

 private:
  Client(jack_client_t* client, std::shared_ptr<ClientCore> core, Processing processing);

  // Calls that wait for the server run one at a time per client, in order:
  // a close left behind a connect that does not return waits for it, so
  // libjack never frees a client that another call still uses.
  struct Strand {
    std::mutex mutex;
  };

  jack_client_t* client_ = nullptr;
  std::shared_ptr<ClientCore> core_;
  Processing processing_;
  Clock::time_point opened_at_ = Clock::now();
  std::shared_ptr<Strand> strand_ = std::make_shared<Strand>();
};

// libjack prints its complaints ("Cannot connect to server socket") on
// standard error; the service reports failures in its own words instead.
void QuietJack();

// The name JACK clients of this process connect to (JACK_DEFAULT_SERVER, or "default").
std::string DefaultServerName();

}  // namespace pyrlen::midi::jack
