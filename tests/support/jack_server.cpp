#include "tests/support/jack_server.h"

#include <jack/jack.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace pyrlen::test {

namespace {

std::string UniqueServerName() {
  static std::atomic<int> counter{0};
  return "pyrlen-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

jack_client_t* OpenProbeClient(const std::string& server) {
  jack_status_t status{};
  return jack_client_open("pyrlen-test-probe", static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                          &status, server.c_str());
}

}  // namespace

JackServer::JackServer() : name_(UniqueServerName()) {
  // Periods below 256 frames cause xruns on a loaded two-core machine, and an
  // xrun can lose a MIDI event; only benchmarks on a quiet machine go lower.
  const char* period = std::getenv("PYRLEN_JACK_PERIOD");
  jackd_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/jackd", "-n", name_, "--no-realtime", "-d", "dummy", "-r", "48000", "-p",
                               period != nullptr ? period : "256"},
      std::vector<std::string>{"JACK_NO_AUDIO_RESERVATION=1"}, dir_ / "jackd.log");
  if (!jackd_->Started()) return;
  ready_ = WaitFor(
      [&] {
        if (!jackd_->Running()) return true;
        if (jack_client_t* c = OpenProbeClient(name_)) {
          jack_client_close(c);
          return true;
        }
        return false;
      },
      std::chrono::seconds(20));
  ready_ = ready_ && jackd_->Running();
  if (ready_) ::setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
}

JackServer::~JackServer() {
  if (jackd_) jackd_->Stop();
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

std::string JackServer::Log() const { return jackd_ ? jackd_->Output() : std::string(); }

}  // namespace pyrlen::test
