#include "tests/support/jack_server.h"

#include <fcntl.h>
#include <jack/jack.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/jack_lanes.h"

namespace pyrlen::test {

namespace {

// jackd keeps at most 8 servers in a registry shared by the whole machine,
// and frees the slot of a server that died without cleaning up only when a
// server of the same name starts again. So test servers take their names from
// a small pool: a name is private while its lock is held, and a slot left by a
// killed server is reclaimed by the next one of that name.
constexpr int kNamePool = 6;

int LockFreeName(std::string& name) {
  for (int attempt = 0; attempt < 600; ++attempt) {
    for (int n = 0; n < kNamePool; ++n) {
      const std::string lock_path = "/tmp/pyrlen-jack-test-" + std::to_string(::getuid()) + "-" + std::to_string(n) +
                                    ".lock";
      const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) continue;
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        name = "pyrlen-test-" + std::to_string(n);
        return fd;
      }
      ::close(fd);
    }
    PollSleep();  // every name is in use by parallel runs: wait for one
  }
  return -1;
}

// JACK's server socket: probing before it exists only fills the log.
bool SocketExists(const std::string& server) {
  return std::filesystem::exists("/dev/shm/jack_" + server + "_" + std::to_string(::getuid()) + "_0");
}

jack_client_t* OpenProbeClient(const std::string& server) {
  jack_status_t status{};
  return jack_client_open("pyrlen-test-probe", static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                          &status, server.c_str());
}

}  // namespace

jack_client_t* OpenTestClient(const std::string& name) {
  jack_status_t status{};
  jack_client_t* client = jack_client_open(name.c_str(), JackNoStartServer, &status);
  for (int retry = 0; client == nullptr && (status & JackServerFailed) == 0 && retry < 3; ++retry) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    client = jack_client_open(name.c_str(), JackNoStartServer, &status);
  }
  return client;
}

JackServer::JackServer(Kind kind, int period_frames) : period_frames_(period_frames) {
  const std::optional<JackLane> lane = kind == Kind::LANE_OR_PRIVATE ? TestLane() : std::nullopt;
  if (lane) {
    AttachToLane(*lane);
  } else {
    StartPrivate();
  }
  if (ready_) ::setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
}

void JackServer::StartPrivate() {
  lock_fd_ = LockFreeName(name_);
  if (lock_fd_ < 0) return;
  // An xrun can lose a MIDI event, and a lost acknowledgement looks like a
  // controller fault. At 256 frames a loaded two-core machine still sees
  // dozens of xruns per update and now and then loses one; 512 frames (10.7 ms)
  // leave enough slack. Benchmarks choose their own period.
  // Real-time scheduling where the user may have it (root, as in CI, or a
  // member of the audio group): the server's and its clients' process threads
  // then run ahead of a busy machine's other work, so that no client misses
  // its cycle. Without the privilege jackd says so and runs without it.
  // Synchronous mode (-S): a cycle waits for a late client instead of going
  // on without it. In JACK's default asynchronous mode the late client's
  // events of that cycle are lost, and even an idle virtual machine's
  // scheduling gaps lost a message in every other 256 KiB update; the updater
  // then rightly reports a failure, but the test no longer tests what it
  // names. PYRLEN_JACK_SYNC=0 runs the default mode.
  const char* period = std::getenv("PYRLEN_JACK_PERIOD");
  const char* sync = std::getenv("PYRLEN_JACK_SYNC");
  std::vector<std::string> args{"/usr/bin/jackd", "-n", name_, "-d", "dummy", "-r", "48000", "-p",
                                period_frames_ > 0      ? std::to_string(period_frames_)
                                : period != nullptr ? period
                                                        : "512"};
  if (sync == nullptr || std::string_view(sync) != "0") args.insert(args.begin() + 1, "-S");
  jackd_ = std::make_unique<ChildProcess>(std::move(args),
      std::vector<std::string>{"JACK_NO_AUDIO_RESERVATION=1"}, dir_ / "jackd.log");
  if (!jackd_->Started()) return;
  ready_ = WaitFor(
      [&] {
        if (!jackd_->Running()) return true;
        if (!SocketExists(name_)) return false;
        if (jack_client_t* c = OpenProbeClient(name_)) {
          jack_client_close(c);
          return true;
        }
        return false;
      },
      std::chrono::seconds(20));
  ready_ = ready_ && jackd_->Running();
}

void JackServer::AttachToLane(const JackLane& lane) {
  const std::optional<LaneServer> server = ReadLane(lane.folder, lane.id);
  if (!server) {
    why_ = "test lane " + lane.id + " has no JACK server (" + LaneFile(lane.folder, lane.id).string() +
           " missing; jack_test_lanes starts them)";
    return;
  }
  name_ = server->name;
  lane_log_ = server->log;
  // The test before in this lane has ended, and its programs with it; a
  // client that was killed rather than closed takes the server a moment to
  // let go of. A port still there after that belongs to a program that
  // outlived its test, and would show in this test's lists.
  std::vector<std::string> left;
  ready_ = WaitFor(
      [&] {
        if (!SocketExists(name_)) return false;
        jack_client_t* c = OpenProbeClient(name_);
        if (c == nullptr) return false;
        jack_client_close(c);
        left = MidiPorts();
        return left.empty();
      },
      std::chrono::seconds(20));
  if (!ready_) {
    why_ = "the JACK server '" + name_ + "' of test lane " + lane.id + " does not answer, or still lists ports of an "
           "earlier test:";
    for (const auto& port : left) why_ += " '" + port + "'";
  }
}

JackServer::~JackServer() {
  // A lane's server outlives the test; a private one ends with it.
  // A server stopped by a test must run again to let its clients go.
  if (jackd_) jackd_->Signal(SIGCONT);
  // jackd can take a few seconds to let its last clients go; killing it
  // leaves its registry slot and shared memory behind.
  if (jackd_) jackd_->Stop(std::chrono::seconds(15));
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::vector<std::string> JackServer::ClientEnv() const {
  return {"JACK_DEFAULT_SERVER=" + name_, "JACK_NO_AUDIO_RESERVATION=1", "PYRLEN_MIDI_API=jack"};
}

std::vector<std::string> JackServer::MidiPorts() const {
  std::vector<std::string> out;
  jack_client_t* c = OpenProbeClient(name_);
  if (c == nullptr) return out;
  if (const char** ports = jack_get_ports(c, nullptr, JACK_DEFAULT_MIDI_TYPE, 0)) {
    for (const char** p = ports; *p != nullptr; ++p) out.emplace_back(*p);
    jack_free(ports);
  }
  jack_client_close(c);
  return out;
}

bool JackServer::Signal(int signo) { return jackd_ && jackd_->Signal(signo); }

std::string JackServer::Log() const {
  if (jackd_) return jackd_->Output();
  std::ifstream in(lane_log_);
  std::stringstream text;
  text << in.rdbuf();
  return why_ + (why_.empty() ? "" : "\n") + text.str();
}

std::filesystem::path JackServer::LogPath() const { return jackd_ ? jackd_->LogPath() : lane_log_; }

}  // namespace pyrlen::test
