// The MIDI service over JACK, written directly on libjack: the service's own
// client lists the ports and watches the server; every open port is a client
// of its own whose process callback only copies bytes.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "midi/backend.h"
#include "midi/jack/jack_monitor.h"

namespace pyrlen::midi::jack {

// Opens the service on the server JACK_DEFAULT_SERVER names; null, with the
// reason, when no server answers.
std::shared_ptr<Backend> OpenJackBackend(std::string& why);

class JackBackend final : public Backend {
 public:
  explicit JackBackend(std::unique_ptr<JackMonitor> monitor);
  ~JackBackend() override;

  std::string Describe() const override;
  bool Usable() const override;
  std::vector<PortInfo> ListInputs() override;
  std::vector<PortInfo> ListOutputs() override;
  std::unique_ptr<InputConnection> OpenInput(const PortInfo& port, InputSink sink, MMRESULT& result) override;
  std::unique_ptr<OutputConnection> OpenOutput(const PortInfo& port, MMRESULT& result) override;
  std::string LastError() const override;

  // For the ports.
  void SetLastError(std::string text);
  // The server stopped answering: the first reason is kept, nothing more is
  // asked of it, and the next enumeration looks for a service again.
  void NoteStall(std::string reason);
  const JackMonitor& Monitor() const { return *monitor_; }
  const std::string& ClientPrefix() const { return prefix_; }
  // Before a call that waits for the server: true when it runs cycles;
  // otherwise notes the stall and sets `result`.
  bool ServerAnswers(MMRESULT& result);

 private:
  std::vector<PortInfo> List(unsigned long flags);

  std::string prefix_;
  std::unique_ptr<JackMonitor> monitor_;
  std::atomic<bool> stalled_{false};
  mutable std::mutex error_mutex_;
  std::string last_error_;
};

}  // namespace pyrlen::midi::jack
