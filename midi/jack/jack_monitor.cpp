#include "midi/jack/jack_monitor.h"

#include <jack/midiport.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "platform/ui_pump.h"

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

// The first cycle tells the event size; a server that runs none is of no use.
constexpr auto FIRST_CYCLE_LIMIT = std::chrono::seconds(2);

}  // namespace

class JackMonitor::Core final : public ClientCore {
 public:
  Core() : ClientCore("monitor") {}
  void Process(jack_nframes_t frames) override {
    if (max_event.load(std::memory_order_relaxed) != 0) return;
    void* buffer = jack_port_get_buffer(Port(0), frames);
    jack_midi_clear_buffer(buffer);
    max_event.store(jack_midi_max_event_size(buffer));
  }
  std::atomic<std::size_t> max_event{0};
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
  monitor->client_ = Client::Open(client_name, {{"size-probe", JackPortIsOutput}}, monitor->core_, problem);
  if (!monitor->client_) {
    why = problem;
    return nullptr;
  }
  const auto end = Clock::now() + FIRST_CYCLE_LIMIT;
  while (monitor->core_->Cycles() == 0 && !monitor->core_->ServerGone() && Clock::now() < end) {
    PumpUi();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (monitor->core_->Cycles() == 0) {
    why = "the JACK server '" + server + "' runs no process cycles";
    return nullptr;
  }
  return monitor;
}

std::size_t JackMonitor::MaxEventSize() const { return core_->max_event.load(); }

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
