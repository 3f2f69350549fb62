#include "midi/rtmidi/rtmidi_backend.h"

#include <RtMidi.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <vector>

#include "midi/port_names.h"
#include "midi/units/unit_identity.h"
#include "platform/thread_name.h"

namespace pyrlen::midi::rtmidi {

namespace {

// ALSA delivers long SysEx messages in pieces of this size; RtMidi joins them.
constexpr unsigned int ALSA_INPUT_BUFFER = 2048;
constexpr unsigned int ALSA_INPUT_BUFFERS = 4;
constexpr unsigned int RTMIDI_QUEUE_LIMIT = 100;

// Collects what RtMidi reports through its error callback, so that every
// warning becomes a result instead of a line on standard error.
class ErrorTrap {
 public:
  static void Callback(RtMidiError::Type type, const std::string& text, void* self) {
    if (type == RtMidiError::DEBUG_WARNING) return;
    auto* trap = static_cast<ErrorTrap*>(self);
    std::lock_guard lock(trap->mutex_);
    trap->text_ = text;
  }
  // The error reported since the last call, if any.
  std::optional<std::string> Take() {
    std::lock_guard lock(mutex_);
    std::optional<std::string> text = std::move(text_);
    text_.reset();
    return text;
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> text_;
};

template <typename Rt>
std::optional<unsigned int> FindPort(Rt& rt, const std::string& key) {
  const unsigned int count = rt.getPortCount();
  for (unsigned int i = 0; i < count; ++i)
    if (rt.getPortName(i) == key) return i;
  return std::nullopt;
}

class RtMidiBackend;

class RtInput final : public InputConnection {
 public:
  RtInput(RtMidiBackend& backend, std::string key, ByteSink sink) : backend_(backend), key_(std::move(key)), sink_(std::move(sink)) {}
  bool Open(const std::string& client, MMRESULT& result);
  bool Alive() override;

 private:
  // RtMidi's thread: hands the bytes over and nothing more.
  static void OnMessage(double /*stamp*/, std::vector<unsigned char>* message, void* self) {
    // RtMidi starts its ALSA input thread without a name; the first message names it.
    platform::NameThisThreadOnce("alsa-midi-in");
    if (message != nullptr && !message->empty()) static_cast<RtInput*>(self)->sink_(*message);
  }

  RtMidiBackend& backend_;
  std::string key_;
  ByteSink sink_;
  ErrorTrap errors_;
  std::unique_ptr<RtMidiIn> in_;  // last: gone first, so no callback outlives the sink
};

class RtOutput final : public OutputConnection {
 public:
  RtOutput(RtMidiBackend& backend, std::string key) : backend_(backend), key_(std::move(key)) {}
  bool Open(const std::string& client, MMRESULT& result);
  MMRESULT Send(std::span<const std::uint8_t> message) override;
  MMRESULT Poll() override { return MMSYSERR_NOERROR; }
  bool Alive() override;

 private:
  RtMidiBackend& backend_;
  std::string key_;
  ErrorTrap errors_;
  std::unique_ptr<RtMidiOut> out_;
};

class RtMidiBackend final : public Backend {
 public:
  RtMidiBackend() : prefix_("pyrlen-" + std::to_string(::getpid()) + "-") {}

  // The listing clients; false (with the reason) when RtMidi cannot make them.
  bool Start(std::string& why) {
    try {
      in_lister_ = std::make_unique<RtMidiIn>(RtMidi::LINUX_ALSA, prefix_ + "list-in", RTMIDI_QUEUE_LIMIT);
      in_lister_->setErrorCallback(&ErrorTrap::Callback, &lister_errors_);
      out_lister_ = std::make_unique<RtMidiOut>(RtMidi::LINUX_ALSA, prefix_ + "list-out");
      out_lister_->setErrorCallback(&ErrorTrap::Callback, &lister_errors_);
    } catch (const RtMidiError& e) {
      why = "RtMidi cannot use ALSA: " + e.getMessage();
      return false;
    }
    return true;
  }

  std::string Describe() const override { return "ALSA sequencer"; }

  std::vector<PortInfo> ListInputs() override { return List(true); }
  std::vector<PortInfo> ListOutputs() override { return List(false); }

  std::unique_ptr<InputConnection> OpenInput(const PortInfo& port, InputSink sink, MMRESULT& result) override {
    // RtMidi's thread may take the service's lock: it hands the bytes over.
    auto input = std::make_unique<RtInput>(*this, port.key, std::move(sink.bytes));
    if (!input->Open(prefix_ + "in", result)) return nullptr;
    return input;
  }

  std::unique_ptr<OutputConnection> OpenOutput(const PortInfo& port, MMRESULT& result) override {
    auto output = std::make_unique<RtOutput>(*this, port.key);
    if (!output->Open(prefix_ + "out", result)) return nullptr;
    return output;
  }

  std::string LastError() const override {
    std::lock_guard lock(error_mutex_);
    return last_error_;
  }

  void SetLastError(std::string text) {
    std::lock_guard lock(error_mutex_);
    last_error_ = std::move(text);
  }

  bool Exists(const std::string& key, bool input) {
    std::lock_guard lock(list_mutex_);
    return input ? FindPort(*in_lister_, key).has_value() : FindPort(*out_lister_, key).has_value();
  }

 private:
  std::vector<PortInfo> List(bool inputs) {
    std::vector<PortInfo> ports;
    std::lock_guard lock(list_mutex_);
    RtMidi& lister = inputs ? static_cast<RtMidi&>(*in_lister_) : static_cast<RtMidi&>(*out_lister_);
    const unsigned int count = lister.getPortCount();
    SequencerCards cards;
    for (unsigned int i = 0; i < count; ++i) {
      std::string key = lister.getPortName(i);
      if (key.empty() || names::IsOwnPort(key, prefix_)) continue;
      std::optional<UnitIdentity> unit = UsbUnitOfCard(cards.CardOf(SequencerClientOf(key)));
      ports.push_back(PortInfo{names::AlsaPortName(key), std::move(key), std::move(unit)});
    }
    if (auto error = lister_errors_.Take()) SetLastError(*error);
    return ports;
  }

  std::string prefix_;
  std::mutex list_mutex_;
  ErrorTrap lister_errors_;
  std::unique_ptr<RtMidiIn> in_lister_;
  std::unique_ptr<RtMidiOut> out_lister_;
  mutable std::mutex error_mutex_;
  std::string last_error_;
};

// Opens RtMidi's port `key` on `rt`. Port numbers are positions in RtMidi's
// current list, which may change between looking up and opening, so the
// name is checked again once the port is open.
template <typename Rt>
bool OpenByName(Rt& rt, ErrorTrap& errors, const std::string& key, const char* our_port, MMRESULT& result,
                RtMidiBackend& backend) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::optional<unsigned int> index = FindPort(rt, key);
    if (!index) {
      backend.SetLastError("MIDI port '" + key + "' is gone");
      result = MIDIERR_NODEVICE;
      return false;
    }
    rt.openPort(*index, our_port);
    if (auto error = errors.Take(); error || !rt.isPortOpen()) {
      backend.SetLastError("cannot open MIDI port '" + key + "': " + error.value_or("refused"));
      if (rt.isPortOpen()) rt.closePort();
      result = MMSYSERR_ERROR;
      return false;
    }
    if (rt.getPortName(*index) == key) return true;
    rt.closePort();
  }
  backend.SetLastError("MIDI port '" + key + "' keeps moving in the port list");
  result = MMSYSERR_ERROR;
  return false;
}

bool RtInput::Open(const std::string& client, MMRESULT& result) {
  try {
    in_ = std::make_unique<RtMidiIn>(RtMidi::LINUX_ALSA, client, RTMIDI_QUEUE_LIMIT);
    in_->setErrorCallback(&ErrorTrap::Callback, &errors_);
    // SysEx must be let through before the port opens, or RtMidi drops it.
    in_->ignoreTypes(false, true, true);
    in_->setBufferSize(ALSA_INPUT_BUFFER, ALSA_INPUT_BUFFERS);
    in_->setCallback(&RtInput::OnMessage, this);
    return OpenByName(*in_, errors_, key_, "in", result, backend_);
  } catch (const RtMidiError& e) {
    backend_.SetLastError("cannot open MIDI input '" + key_ + "': " + e.getMessage());
    in_.reset();
    result = MMSYSERR_ERROR;
    return false;
  }
}

bool RtInput::Alive() { return backend_.Exists(key_, true); }

bool RtOutput::Open(const std::string& client, MMRESULT& result) {
  try {
    out_ = std::make_unique<RtMidiOut>(RtMidi::LINUX_ALSA, client);
    out_->setErrorCallback(&ErrorTrap::Callback, &errors_);
    return OpenByName(*out_, errors_, key_, "out", result, backend_);
  } catch (const RtMidiError& e) {
    backend_.SetLastError("cannot open MIDI output '" + key_ + "': " + e.getMessage());
    out_.reset();
    result = MMSYSERR_ERROR;
    return false;
  }
}

// The sequencer takes the message synchronously: the send is over when
// sendMessage returns.
MMRESULT RtOutput::Send(std::span<const std::uint8_t> message) {
  errors_.Take();
  try {
    out_->sendMessage(message.data(), message.size());
  } catch (const RtMidiError& e) {
    backend_.SetLastError(e.getMessage());
    return MMSYSERR_ERROR;
  }
  if (auto error = errors_.Take()) {
    backend_.SetLastError("sending to '" + key_ + "' failed: " + *error);
    return MMSYSERR_ERROR;
  }
  return MMSYSERR_NOERROR;
}

bool RtOutput::Alive() { return backend_.Exists(key_, false); }

}  // namespace

std::shared_ptr<Backend> OpenAlsaBackend(std::string& why) {
  auto backend = std::make_shared<RtMidiBackend>();
  if (!backend->Start(why)) return nullptr;
  return backend;
}

}  // namespace pyrlen::midi::rtmidi
