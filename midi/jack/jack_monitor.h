// The service's own JACK client: it tells whether a server answers, lists
// the ports, and notices when the server stops (its cycle timer stands still)
// or goes away (shutdown). It has no process callback and is never activated:
// a callback would only count cycles, and libjack would wake a thread of ours
// for it every period for as long as the program runs, at the cost of an open
// port's process thread. Reading the server's timer from its shared memory
// tells the same without a thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "midi/jack/jack_client.h"

namespace pyrlen::midi::jack {

class JackMonitor {
 public:
  // Connects to the server that JACK_DEFAULT_SERVER names ("default" when
  // unset) without starting one. On failure returns null and says why.
  static std::unique_ptr<JackMonitor> Open(const std::string& client_name, std::string& why);
  JackMonitor(const JackMonitor&) = delete;
  JackMonitor& operator=(const JackMonitor&) = delete;

  const std::string& ServerName() const { return server_; }
  bool ServerGone() const { return client_->Core().ServerGone(); }
  // True when the server begins a new cycle within `patience` (one comes
  // every few milliseconds; a loaded machine may leave a gap). Called before
  // each call that waits for the server, so that a server stopped since the
  // last cycle is noticed before it is asked.
  bool Answers(Clock::duration patience) const;
  Clock::duration SinceLastCycle() const { return client_->SinceLastCycle(); }
  // Closes the client; false when the server did not let it go in time.
  bool Close() { return client_->Close(); }

  // Full names of the MIDI ports with these flags (JackPortIsOutput: ports
  // that send, the service's inputs).
  std::vector<std::string> Ports(unsigned long flags) const;
  bool PortExists(const std::string& full_name) const;

 private:
  JackMonitor() = default;
  class Core;

  std::string server_;
  std::shared_ptr<Core> core_;
  std::unique_ptr<Client> client_;
};

}  // namespace pyrlen::midi::jack
