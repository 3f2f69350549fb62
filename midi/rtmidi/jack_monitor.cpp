#include "midi/rtmidi/jack_monitor.h"

#include <jack/jack.h>
#include <jack/midiport.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace pyrlen::midi::rtmidi {

namespace {

// libjack prints its complaints (e.g. "Cannot connect to server socket") to
// standard error; the service reports failures in its own words instead.
void QuietJack(const char* /*message*/) {}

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

}  // namespace

std::string JackMonitor::DefaultServerName() {
  const char* name = std::getenv("JACK_DEFAULT_SERVER");
  return name != nullptr && *name != '\0' ? std::string(name) : std::string("default");
}

std::unique_ptr<JackMonitor> JackMonitor::Open(const std::string& client_name, std::string& why) {
  jack_set_error_function(&QuietJack);
  jack_set_info_function(&QuietJack);
  std::unique_ptr<JackMonitor> monitor(new JackMonitor);
  monitor->server_ = DefaultServerName();
  jack_status_t status{};
  if (ServerSocketExists(monitor->server_))
    monitor->client_ = jack_client_open(client_name.c_str(), JackNoStartServer, &status);
  if (monitor->client_ == nullptr) {
    why = monitor->server_ == "default" ? "no JACK server running"
                                        : "no JACK server '" + monitor->server_ + "' running";
    return nullptr;
  }
  monitor->port_ =
      jack_port_register(monitor->client_, "size-probe", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
  jack_set_process_callback(monitor->client_, &JackMonitor::OnProcess, monitor.get());
  jack_on_shutdown(monitor->client_, &JackMonitor::OnShutdown, monitor.get());
  if (monitor->port_ == nullptr || jack_activate(monitor->client_) != 0) {
    why = "the JACK server '" + monitor->server_ + "' refused a client";
    return nullptr;
  }
  // The event size limit is known after the first cycle; a server that runs no
  // cycle at all is of no use for sending.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (monitor->Cycles() == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (monitor->Cycles() == 0) {
    why = "the JACK server '" + monitor->server_ + "' runs no process cycles";
    return nullptr;
  }
  return monitor;
}

JackMonitor::~JackMonitor() {
  if (client_ != nullptr) jack_client_close(client_);
}

int JackMonitor::OnProcess(std::uint32_t frames, void* self) {
  auto* monitor = static_cast<JackMonitor*>(self);
  if (monitor->max_event_.load(std::memory_order_relaxed) == 0) {
    void* buffer = jack_port_get_buffer(monitor->port_, frames);
    jack_midi_clear_buffer(buffer);
    monitor->max_event_.store(jack_midi_max_event_size(buffer));
  }
  monitor->cycles_.fetch_add(1);
  return 0;
}

void JackMonitor::OnShutdown(void* self) { static_cast<JackMonitor*>(self)->gone_.store(true); }

bool JackMonitor::PortExists(const std::string& full_name) const {
  if (gone_.load()) return false;
  return jack_port_by_name(client_, full_name.c_str()) != nullptr;
}

std::size_t JackMonitor::ConnectionsTo(const std::string& full_name, const std::string& client_prefix) const {
  if (gone_.load()) return 0;
  jack_port_t* port = jack_port_by_name(client_, full_name.c_str());
  if (port == nullptr) return 0;
  const char** connections = jack_port_get_all_connections(client_, port);
  if (connections == nullptr) return 0;
  std::size_t count = 0;
  for (const char** c = connections; *c != nullptr; ++c)
    if (std::string(*c).rfind(client_prefix, 0) == 0) ++count;
  jack_free(connections);
  return count;
}

}  // namespace pyrlen::midi::rtmidi
