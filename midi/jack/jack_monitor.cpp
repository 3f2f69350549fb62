#include "midi/jack/jack_monitor.h"

#include <sys/stat.h>
#include <unistd.h>

namespace pyrlen::midi::jack {

namespace {

// A JACK server listens on a socket named after it. Without one there is no
// server, and libjack is better left alone: opening a client maps JACK's
// shared registry first, and that can fault (SIGBUS) while another
// server is creating or removing it.
bool ServerSocketExists(const std::string& server) {
  const std::string name = "jack_" + server + "_" + std::to_string(::getuid()) + "_0";
  struct stat info {};
  for (const char* dir : {"/tmp", "/dev/shm"})
    if (::stat((std::string(dir) + "/" + name).c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) return true;
  return false;
}

// A server that runs no cycle is of no use.
constexpr auto FIRST_CYCLE_LIMIT = std::chrono::seconds(2);

}  // namespace

// Only hears the server's shutdown.
class JackMonitor::Core final : public ClientCore {
 public:
  Core() : ClientCore("monitor") {}
  void Process(jack_nframes_t /*frames*/) override {}  // never called: not activated
};

std::unique_ptr<JackMonitor> JackMonitor::Open(const std::string& client_name, std::string& why) {
  std::unique_ptr<JackMonitor> monitor(new JackMonitor);
  monitor->server_ = DefaultServerName();
  const std::string server = monitor->server_;
  if (!ServerSocketExists(server)) {
    why = server == "default" ? "no JACK server running" : "no JACK server '" + server + "' running";
    return nullptr;
  }
  monitor->core_ = std::make_shared<Core>();
  std::string problem;
  monitor->client_ = Client::Open(client_name, {}, monitor->core_, problem, Processing::None);
  if (!monitor->client_) {
    why = problem;
    return nullptr;
  }
  if (!monitor->client_->WaitForCycle(FIRST_CYCLE_LIMIT)) {
    why = "the JACK server '" + server + "' runs no process cycles";
    return nullptr;
  }
  return monitor;
}

bool JackMonitor::Answers(Clock::duration patience) const {
  if (core_->ServerGone()) return false;
  return client_->WaitForCycle(patience);
}

std::vector<std::string> JackMonitor::Ports(unsigned long flags) const {
  std::vector<std::string> names;
  if (ServerGone() || client_->Handle() == nullptr) return names;
  if (const char** ports = jack_get_ports(client_->Handle(), nullptr, JACK_DEFAULT_MIDI_TYPE, flags)) {
    for (const char** p = ports; *p != nullptr; ++p) names.emplace_back(*p);
    jack_free(ports);
  }
  return names;
}

bool JackMonitor::PortExists(const std::string& full_name) const {
  if (ServerGone() || client_->Handle() == nullptr) return false;
  return jack_port_by_name(client_->Handle(), full_name.c_str()) != nullptr;
}

}  // namespace pyrlen::midi::jack
