// A small JACK client of our own beside RtMidi's: it tells whether a server
// answers, counts process cycles (so that the service knows when RtMidi's JACK
// output has really handed a message on), learns how large one MIDI event may
// be, and notices when the server goes away.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

typedef struct _jack_client jack_client_t;
typedef struct _jack_port jack_port_t;

namespace pyrlen::midi::rtmidi {

class JackMonitor {
 public:
  // Connects to the server that JACK_DEFAULT_SERVER names ("default" when
  // unset) without starting one. On failure returns null and says why.
  static std::unique_ptr<JackMonitor> Open(const std::string& client_name, std::string& why);
  ~JackMonitor();
  JackMonitor(const JackMonitor&) = delete;
  JackMonitor& operator=(const JackMonitor&) = delete;

  const std::string& ServerName() const { return server_; }
  std::uint64_t Cycles() const { return cycles_.load(); }
  // The largest MIDI event that fits in an empty port buffer (0 until known).
  std::size_t MaxEventSize() const { return max_event_.load(); }
  bool ServerGone() const { return gone_.load(); }
  bool PortExists(const std::string& full_name) const;
  // How many ports of clients whose names start with client_prefix the port
  // is connected to, as the server's running graph has it.
  std::size_t ConnectionsTo(const std::string& full_name, const std::string& client_prefix) const;

  // The name JACK clients of this process connect to.
  static std::string DefaultServerName();

 private:
  JackMonitor() = default;
  static int OnProcess(std::uint32_t frames, void* self);
  static void OnShutdown(void* self);

  jack_client_t* client_ = nullptr;
  jack_port_t* port_ = nullptr;
  std::string server_;
  std::atomic<std::uint64_t> cycles_{0};
  std::atomic<std::size_t> max_event_{0};
  std::atomic<bool> gone_{false};
};

}  // namespace pyrlen::midi::rtmidi
