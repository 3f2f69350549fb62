#include "midi/rtmidi/rtmidi_backend.h"

#include <RtMidi.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "midi/port_names.h"
#include "midi/rtmidi/jack_monitor.h"

namespace pyrlen::midi::rtmidi {

namespace {

using clock = std::chrono::steady_clock;

// RtMidi's JACK output copies a message into its own queue and hands it to
// JACK in the next process cycle, so the caller's buffer is free as soon as
// sendMessage returns: a send is over then. Waiting for the cycle instead
// would cost every packet a 10 ms poll of the sender.
// A server that ran no cycle since the last send, this long ago, has stopped:
// nothing more is queued, since RtMidi spins for ever once its queue is full.
constexpr auto STALL_LIMIT = std::chrono::milliseconds(150);
// RtMidi 5 queues JACK output in a 16 KiB ring buffer (one byte of it unused)
// with a 4-byte length before each message. A longer message is dropped
// without a word, and while the ring is full sendMessage spins until the
// server's next cycle empties it, for ever if the server has stopped.
constexpr std::size_t RTMIDI_JACK_QUEUE_LIMIT = 16384 - 1 - 4;
constexpr auto CONNECT_TIMEOUT = std::chrono::seconds(5);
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

std::string ApiLabel(RtMidi::Api api) { return api == RtMidi::UNIX_JACK ? "JACK" : "ALSA"; }

class RtMidiBackend;

class RtInput final : public InputConnection {
 public:
  RtInput(RtMidiBackend& backend, std::string key, ByteSink sink) : backend_(backend), key_(std::move(key)), sink_(std::move(sink)) {}
  bool Open(RtMidi::Api api, const std::string& client, MMRESULT& result);
  bool Alive() override;

 private:
  // RtMidi's thread: hands the bytes over and nothing more.
  static void OnMessage(double /*stamp*/, std::vector<unsigned char>* message, void* self) {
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
  RtOutput(RtMidiBackend& backend, std::string key, JackMonitor* monitor)
      : backend_(backend), key_(std::move(key)), monitor_(monitor) {}
  bool Open(RtMidi::Api api, const std::string& client, MMRESULT& result);
  MMRESULT Send(std::span<const std::uint8_t> message) override;
  MMRESULT Poll() override;
  bool Alive() override;

 private:
  RtMidiBackend& backend_;
  std::string key_;
  JackMonitor* monitor_;
  ErrorTrap errors_;
  std::unique_ptr<RtMidiOut> out_;
  bool sending_ = false;  // a message was sent; the two values below describe it
  std::uint64_t sent_after_cycle_ = 0;
  clock::time_point sent_at_{};
};

class RtMidiBackend final : public Backend {
 public:
  RtMidiBackend(RtMidi::Api api, std::unique_ptr<JackMonitor> monitor)
      : api_(api), prefix_("pyrlen-" + std::to_string(::getpid()) + "-"), monitor_(std::move(monitor)) {}

  // The listing clients; false (with the reason) when RtMidi cannot make them.
  bool Start(std::string& why) {
    try {
      in_lister_ = std::make_unique<RtMidiIn>(api_, prefix_ + "list-in", RTMIDI_QUEUE_LIMIT);
      in_lister_->setErrorCallback(&ErrorTrap::Callback, &lister_errors_);
      out_lister_ = std::make_unique<RtMidiOut>(api_, prefix_ + "list-out");
      out_lister_->setErrorCallback(&ErrorTrap::Callback, &lister_errors_);
    } catch (const RtMidiError& e) {
      why = "RtMidi cannot use " + ApiLabel(api_) + ": " + e.getMessage();
      return false;
    }
    return true;
  }

  std::string Describe() const override {
    if (monitor_) return "JACK (server '" + monitor_->ServerName() + "')";
    return "ALSA sequencer";
  }
  bool Usable() const override { return !monitor_ || !monitor_->ServerGone(); }

  std::vector<PortInfo> ListInputs() override { return List(true); }
  std::vector<PortInfo> ListOutputs() override { return List(false); }

  std::unique_ptr<InputConnection> OpenInput(const PortInfo& port, ByteSink sink, MMRESULT& result) override {
    if (!Usable()) return Fail(result);
    auto input = std::make_unique<RtInput>(*this, port.key, std::move(sink));
    if (!input->Open(api_, prefix_ + "in", result)) return nullptr;
    return input;
  }

  std::unique_ptr<OutputConnection> OpenOutput(const PortInfo& port, MMRESULT& result) override {
    if (!Usable()) return Fail(result);
    auto output = std::make_unique<RtOutput>(*this, port.key, monitor_.get());
    if (!output->Open(api_, prefix_ + "out", result)) return nullptr;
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
    if (monitor_) return monitor_->PortExists(key);
    std::lock_guard lock(list_mutex_);
    return input ? FindPort(*in_lister_, key).has_value() : FindPort(*out_lister_, key).has_value();
  }

  // JACK makes a new connection part of its running graph only at a later
  // cycle, later still on a loaded machine; a message sent before then goes
  // nowhere. Opening waits until the server's graph shows the connection.
  template <typename Rt>
  std::size_t OurConnections(const std::string& key, Rt& /*rt*/) const {
    return monitor_ ? monitor_->ConnectionsTo(key, prefix_ + ClientSuffix<Rt>()) : 0;
  }
  template <typename Rt>
  bool WaitUntilConnected(const std::string& key, Rt& rt, std::size_t before) const {
    if (!monitor_) return true;
    const auto end = clock::now() + CONNECT_TIMEOUT;
    while (OurConnections(key, rt) <= before) {
      if (clock::now() >= end || monitor_->ServerGone()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  template <typename Rt>
  static const char* ClientSuffix() {
    return std::is_same_v<Rt, RtMidiIn> ? "in" : "out";
  }

  std::string DisplayName(const std::string& key) const {
    return api_ == RtMidi::UNIX_JACK ? names::JackPortName(key) : names::AlsaPortName(key);
  }

 private:
  std::nullptr_t Fail(MMRESULT& result) {
    SetLastError("the JACK server has gone");
    result = MIDIERR_NODEVICE;
    return nullptr;
  }

  std::vector<PortInfo> List(bool inputs) {
    std::vector<PortInfo> ports;
    if (!Usable()) return ports;
    std::lock_guard lock(list_mutex_);
    RtMidi& lister = inputs ? static_cast<RtMidi&>(*in_lister_) : static_cast<RtMidi&>(*out_lister_);
    const unsigned int count = lister.getPortCount();
    for (unsigned int i = 0; i < count; ++i) {
      std::string key = lister.getPortName(i);
      if (key.empty() || names::IsOwnPort(key, prefix_)) continue;
      ports.push_back(PortInfo{DisplayName(key), std::move(key)});
    }
    if (auto error = lister_errors_.Take()) SetLastError(*error);
    return ports;
  }

  RtMidi::Api api_;
  std::string prefix_;
  std::unique_ptr<JackMonitor> monitor_;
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
  const std::size_t connected_before = backend.OurConnections(key, rt);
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
    if (rt.getPortName(*index) == key) {
      if (backend.WaitUntilConnected(key, rt, connected_before)) return true;
      rt.closePort();
      backend.SetLastError("JACK did not connect to MIDI port '" + key + "'");
      result = MMSYSERR_ERROR;
      return false;
    }
    rt.closePort();
  }
  backend.SetLastError("MIDI port '" + key + "' keeps moving in the port list");
  result = MMSYSERR_ERROR;
  return false;
}

bool RtInput::Open(RtMidi::Api api, const std::string& client, MMRESULT& result) {
  try {
    in_ = std::make_unique<RtMidiIn>(api, client, RTMIDI_QUEUE_LIMIT);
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

bool RtOutput::Open(RtMidi::Api api, const std::string& client, MMRESULT& result) {
  try {
    out_ = std::make_unique<RtMidiOut>(api, client);
    out_->setErrorCallback(&ErrorTrap::Callback, &errors_);
    return OpenByName(*out_, errors_, key_, "out", result, backend_);
  } catch (const RtMidiError& e) {
    backend_.SetLastError("cannot open MIDI output '" + key_ + "': " + e.getMessage());
    out_.reset();
    result = MMSYSERR_ERROR;
    return false;
  }
}

MMRESULT RtOutput::Send(std::span<const std::uint8_t> message) {
  if (monitor_ != nullptr) {
    if (monitor_->ServerGone()) {
      backend_.SetLastError("the JACK server has gone");
      return MIDIERR_NODEVICE;
    }
    if (sending_ && monitor_->Cycles() == sent_after_cycle_ && clock::now() - sent_at_ > STALL_LIMIT) {
      backend_.SetLastError("the JACK server runs no process cycles");
      return MMSYSERR_ERROR;
    }
    // Both RtMidi's queue and the JACK port buffer of one cycle lose, without a
    // word, a message that does not fit into them.
    const std::size_t buffer = monitor_->MaxEventSize();
    const std::size_t limit = buffer != 0 ? std::min(buffer, RTMIDI_JACK_QUEUE_LIMIT) : RTMIDI_JACK_QUEUE_LIMIT;
    if (message.size() > limit) {
      backend_.SetLastError("a " + std::to_string(message.size()) + "-byte message does not fit into " +
                            (limit == buffer ? "JACK's MIDI buffer" : "RtMidi's JACK output queue") + " (" +
                            std::to_string(limit) + " bytes at most)");
      return MMSYSERR_ERROR;
    }
  }
  errors_.Take();
  const std::uint64_t cycle = monitor_ != nullptr ? monitor_->Cycles() : 0;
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
  if (monitor_ != nullptr) {
    sending_ = true;
    sent_after_cycle_ = cycle;
    sent_at_ = clock::now();
  }
  return MMSYSERR_NOERROR;
}

MMRESULT RtOutput::Poll() {
  if (monitor_ != nullptr && monitor_->ServerGone()) return MIDIERR_NODEVICE;
  return MMSYSERR_NOERROR;
}

bool RtOutput::Alive() { return backend_.Exists(key_, false); }

// An empty reason when /dev/snd/seq can be opened, else what is wrong with it.
std::string AlsaProblem() {
  const int fd = ::open("/dev/snd/seq", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  if (errno == ENOENT) return "no ALSA sequencer (/dev/snd/seq missing)";
  return std::string("no usable ALSA sequencer (/dev/snd/seq: ") + std::strerror(errno) + ")";
}

std::shared_ptr<Backend> StartBackend(RtMidi::Api api, std::unique_ptr<JackMonitor> monitor, std::string& why) {
  auto backend = std::make_shared<RtMidiBackend>(api, std::move(monitor));
  if (!backend->Start(why)) return nullptr;
  return backend;
}

}  // namespace

std::string NoServiceLine(Api api, std::string_view chosen_by, std::string_view alsa_problem,
                          std::string_view jack_problem) {
  std::string line = "no MIDI service: ";
  switch (api) {
    case Api::Alsa:
      line += std::string(alsa_problem) + "; the ALSA sequencer was chosen";
      break;
    case Api::Jack:
      line += std::string(jack_problem) + "; JACK was chosen";
      break;
    case Api::Auto:
      return line + std::string(alsa_problem) + " and " + std::string(jack_problem);
  }
  if (!chosen_by.empty()) line += " by " + std::string(chosen_by);
  return line;
}

ServiceChoice OpenService(Api api, std::string_view chosen_by) {
  const std::string client = "pyrlen-" + std::to_string(::getpid()) + "-monitor";
  std::string alsa_problem;
  std::string jack_problem;
  if (api == Api::Alsa || api == Api::Auto) {
    alsa_problem = AlsaProblem();
    if (alsa_problem.empty()) {
      if (auto backend = StartBackend(RtMidi::LINUX_ALSA, nullptr, alsa_problem)) return {backend, {}};
    }
    if (api == Api::Alsa) return {nullptr, NoServiceLine(api, chosen_by, alsa_problem, {})};
  }
  if (auto monitor = JackMonitor::Open(client, jack_problem)) {
    if (auto backend = StartBackend(RtMidi::UNIX_JACK, std::move(monitor), jack_problem)) return {backend, {}};
  }
  return {nullptr, NoServiceLine(api, chosen_by, alsa_problem, jack_problem)};
}

}  // namespace pyrlen::midi::rtmidi
