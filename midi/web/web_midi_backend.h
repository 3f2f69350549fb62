// The page's Web MIDI as a backend of the MIDI service, for the web edition.
// Web MIDI exists only on the page's main thread, while the core runs on
// workers (the user-interface thread and the delivery thread are pthreads):
// every call here goes to the main thread and waits there for its answer,
// and what arrives at an input is copied by the main thread into a lock-free
// ring that the delivery thread pulls, as from JACK. The main thread never
// waits for a worker, so neither side can hold the other up.
//
// The page's script provides `PyrlenWebMidi` (web/page/midi_access.js): the
// MIDIAccess it was granted, the ports by id, and the calls below.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "midi/backend.h"

namespace pyrlen::midi::web {

class WebMidiBackend final : public Backend {
 public:
  std::string Describe() const override { return "Web MIDI"; }
  std::vector<PortInfo> ListInputs() override;
  std::vector<PortInfo> ListOutputs() override;
  std::unique_ptr<InputConnection> OpenInput(const PortInfo& port, InputSink sink, MMRESULT& result) override;
  std::unique_ptr<OutputConnection> OpenOutput(const PortInfo& port, MMRESULT& result) override;
  std::string LastError() const override { return last_error_; }

 private:
  std::string last_error_;
};

// Empty when the page holds MIDI access with SysEx; else why not, for the
// line that says why there is no MIDI service.
std::string PageMidiProblem();

}  // namespace pyrlen::midi::web
