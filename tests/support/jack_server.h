// A private JACK server for one test run: jackd with its dummy driver under a
// name no other running test uses, so parallel runs never meet. The server name is put into
// this process's JACK_DEFAULT_SERVER, and ClientEnv() gives it to children.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace pyrlen::test {

class JackServer {
 public:
  JackServer();
  ~JackServer();
  JackServer(const JackServer&) = delete;
  JackServer& operator=(const JackServer&) = delete;

  // True once the server answers a client.
  bool Ready() const { return ready_; }
  const std::string& Name() const { return name_; }
  // Environment entries that point a child process at this server.
  std::vector<std::string> ClientEnv() const;
  // Names of all MIDI ports the server lists now.
  std::vector<std::string> MidiPorts() const;
  std::string Log() const;
  // Sends a signal to jackd (SIGSTOP to stall it, SIGKILL to make it die).
  bool Signal(int signo);

 private:
  std::string name_;
  int lock_fd_ = -1;  // holds the name while the server runs
  TempDir dir_;
  std::unique_ptr<ChildProcess> jackd_;
  bool ready_ = false;
};

}  // namespace pyrlen::test
