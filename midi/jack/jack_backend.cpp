#include "midi/jack/jack_backend.h"

#include <unistd.h>

#include "midi/jack/jack_ports.h"
#include "midi/port_names.h"

namespace pyrlen::midi::jack {

namespace {

// A loaded machine may leave a gap between two cycles; a server that ends
// none for this long counts as stopped.
constexpr auto ANSWER_PATIENCE = CYCLE_PATIENCE;

}  // namespace

std::shared_ptr<Backend> OpenJackBackend(std::string& why) {
  const std::string client = "pyrlen-" + std::to_string(::getpid()) + "-monitor";
  std::unique_ptr<JackMonitor> monitor = JackMonitor::Open(client, why);
  if (!monitor) return nullptr;
  return std::make_shared<JackBackend>(std::move(monitor));
}

JackBackend::JackBackend(std::unique_ptr<JackMonitor> monitor)
    : prefix_("pyrlen-" + std::to_string(::getpid()) + "-"), monitor_(std::move(monitor)) {}

JackBackend::~JackBackend() { monitor_->Close(); }

std::string JackBackend::Describe() const { return "JACK (server '" + monitor_->ServerName() + "')"; }

bool JackBackend::Usable() const { return !stalled_.load() && !monitor_->ServerGone(); }

std::vector<PortInfo> JackBackend::ListInputs() { return List(JackPortIsOutput); }
std::vector<PortInfo> JackBackend::ListOutputs() { return List(JackPortIsInput); }

// Reading the port list never waits for the server: libjack reads it from
// the server's shared graph.
std::vector<PortInfo> JackBackend::List(unsigned long flags) {
  std::vector<PortInfo> ports;
  if (!Usable()) return ports;
  for (std::string& key : monitor_->Ports(flags)) {
    if (key.empty() || names::IsOwnPort(key, prefix_)) continue;
    // JACK tells nothing of the device behind a port (a bridge hides it).
    ports.push_back(PortInfo{names::JackPortName(key), std::move(key), std::nullopt});
  }
  return ports;
}

std::unique_ptr<InputConnection> JackBackend::OpenInput(const PortInfo& port, InputSink sink, MMRESULT& result) {
  return JackInput::Open(*this, port.key, std::move(sink), result);
}

std::unique_ptr<OutputConnection> JackBackend::OpenOutput(const PortInfo& port, MMRESULT& result) {
  return JackOutput::Open(*this, port.key, result);
}

std::string JackBackend::LastError() const {
  std::lock_guard lock(error_mutex_);
  return last_error_;
}

void JackBackend::SetLastError(std::string text) {
  std::lock_guard lock(error_mutex_);
  last_error_ = std::move(text);
}

// The first reason is the one worth telling: what follows a stall (closes
// left behind, refused opens) is its consequence.
void JackBackend::NoteStall(std::string reason) {
  if (!stalled_.exchange(true)) SetLastError(std::move(reason));
}

bool JackBackend::ServerAnswers(MMRESULT& result) {
  if (monitor_->ServerGone()) {
    SetLastError("the JACK server has gone");
    result = MIDIERR_NODEVICE;
    return false;
  }
  if (!stalled_.load() && CallsLeftBehind() > 0)
    NoteStall("the JACK server '" + monitor_->ServerName() + "' has not answered an earlier call yet");
  if (!stalled_.load() && monitor_->Answers(ANSWER_PATIENCE)) return true;
  {
    const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(monitor_->SinceLastCycle());
    NoteStall("the JACK server '" + monitor_->ServerName() + "' does not answer: no process cycle for " +
              std::to_string(quiet.count()) + " ms");
  }
  result = MMSYSERR_ERROR;
  return false;
}

}  // namespace pyrlen::midi::jack
