// The JACK server a test's programs meet: jackd with its dummy driver under a
// name no other running test uses. A test run by scripts/test shares the
// server of its test lane with the tests that run in that lane before and
// after it (tests/support/jack_lanes.h); run on its own, or when it stops or
// kills the server, a test gets a private one that lives as long as the
// object. The server name is put into this process's JACK_DEFAULT_SERVER, and
// ClientEnv() gives it to children.
#pragma once

#include <jack/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace pyrlen::test {

struct JackLane;

// jack_client_open on the default server (JACK_DEFAULT_SERVER) for a test's
// own clients. A server that is up but busy now and then refuses a client
// ("Cannot open ... client"); as the port layer does, it is asked again a
// moment later, up to three times. Null when it never took the client.
jack_client_t* OpenTestClient(const std::string& name);

class JackServer {
 public:
  enum class Kind {
    LANE_OR_PRIVATE,  // the lane's server where the test runs in a lane
    PRIVATE,          // always a server of the test's own: it may be stopped or killed
  };

  // period_frames: the dummy driver's period of a private server; 0 for the
  // tests' own (512 frames, or PYRLEN_JACK_PERIOD). A test that asks for
  // another period should ask for a private server too.
  explicit JackServer(Kind kind = Kind::LANE_OR_PRIVATE, int period_frames = 0);
  ~JackServer();
  JackServer(const JackServer&) = delete;
  JackServer& operator=(const JackServer&) = delete;

  // True once the server answers a client; a lane's server also has to be
  // free of the ports of the tests before.
  bool Ready() const { return ready_; }
  const std::string& Name() const { return name_; }
  // Whether this is the lane's server, which others use after this test.
  bool Shared() const { return !jackd_; }
  // Environment entries that point a child process at this server.
  std::vector<std::string> ClientEnv() const;
  // Names of all MIDI ports the server lists now.
  std::vector<std::string> MidiPorts() const;
  std::string Log() const;
  // The file jackd writes to (a private server's) or wrote to (a lane's).
  std::filesystem::path LogPath() const;
  // Sends a signal to jackd (SIGSTOP to stall it, SIGKILL to make it die).
  // False for a lane's server: a test that means to stop or kill its server
  // asks for a private one.
  bool Signal(int signo);

 private:
  void StartPrivate();
  void AttachToLane(const JackLane& lane);

  std::string name_;
  int period_frames_ = 0;
  int lock_fd_ = -1;  // holds the name while a private server runs
  TempDir dir_;
  std::unique_ptr<ChildProcess> jackd_;
  std::filesystem::path lane_log_;  // a lane's: the file its server writes to
  std::string why_;                 // a lane's: why it cannot be used
  bool ready_ = false;
};

}  // namespace pyrlen::test
