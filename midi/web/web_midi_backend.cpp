#include "midi/web/web_midi_backend.h"

#include <emscripten/emscripten.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>
#include <thread>

#include "midi/core/spsc_ring.h"
#include "midi/port_names.h"

namespace pyrlen::midi::web {

namespace {

enum class Direction { Input = 0, Output = 1 };

// What the page answers for a port it was asked to open or use
// (web/page/midi_access.js).
enum PortAnswer : int {
  PORT_PENDING = 0,
  PORT_OK = 1,
  PORT_GONE = 2,    // not listed any more, or disconnected
  PORT_IN_USE = 3,  // another program holds it (Windows opens a port for one program)
  PORT_FAILED = 4,
};

MMRESULT ResultOf(int answer) {
  switch (answer) {
    case PORT_OK: return MMSYSERR_NOERROR;
    case PORT_GONE: return MIDIERR_NODEVICE;
    case PORT_IN_USE: return MMSYSERR_ALLOCATED;
    default: return MMSYSERR_ERROR;
  }
}

// A text the page writes for us: it returns the length it needs, so a
// buffer too small is grown and asked again.
template <typename Ask>
std::string TextFromPage(Ask ask) {
  std::string text(4096, '\0');
  for (;;) {
    const int needed = ask(text.data(), static_cast<int>(text.size()));
    if (needed < static_cast<int>(text.size())) {
      text.resize(static_cast<std::size_t>(needed < 0 ? 0 : needed));
      return text;
    }
    text.assign(static_cast<std::size_t>(needed) + 1, '\0');
  }
}

// The page lists ports as "id\x1fname\x1e" records.
std::vector<PortInfo> ListPorts(Direction direction) {
  const std::string listing = TextFromPage([direction](char* out, int size) {
    return MAIN_THREAD_EM_ASM_INT(
        {
          var text = PyrlenWebMidi.listText($0);
          var needed = lengthBytesUTF8(text);
          if (needed < $2) stringToUTF8(text, $1, $2);
          return needed;
        },
        static_cast<int>(direction), out, size);
  });
  std::vector<PortInfo> ports;
  std::string_view rest = listing;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\x1e');
    const std::string_view record = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    const std::size_t split = record.find('\x1f');
    if (split == std::string_view::npos) continue;
    // The id opens the port again; the name is what the search pairs by.
    ports.push_back({names::CutToPortName(record.substr(split + 1)), std::string(record.substr(0, split)), {}});
  }
  return ports;
}

// Opens the port on the page (MIDIPort.open() answers later, with a promise)
// and waits for its answer, at most a few seconds. The answer is written into
// a cell that outlives the wait: a page that answers after we gave up writes
// into a cell of its own, not into memory reused since (64 opens later).
int OpenOnPage(Direction direction, const std::string& id) {
  static std::array<std::atomic<std::int32_t>, 64> answers;
  static std::atomic<unsigned> next{0};
  std::atomic<std::int32_t>& answer = answers[next++ % answers.size()];
  answer.store(PORT_PENDING);
  MAIN_THREAD_EM_ASM({ PyrlenWebMidi.open($0, UTF8ToString($1), function(code) { Atomics.store(HEAP32, $2 >> 2, code); }); },
                     static_cast<int>(direction), id.c_str(), &answer);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (answer.load() == PORT_PENDING && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const int result = answer.load();
  return result == PORT_PENDING ? PORT_FAILED : result;
}

bool Connected(Direction direction, const std::string& id) {
  return MAIN_THREAD_EM_ASM_INT({ return PyrlenWebMidi.connected($0, UTF8ToString($1)); },
                                static_cast<int>(direction), id.c_str()) != 0;
}

class WebInput final : public InputConnection {
 public:
  WebInput(std::string id, InputSink sink) : id_(std::move(id)), sink_(std::move(sink)), ring_(RING_BYTES) {}
  ~WebInput() override {
    // Synchronous: once the page has run this, no message handler of the
    // page refers to this object any more (the page's thread runs one thing
    // at a time).
    MAIN_THREAD_EM_ASM({ PyrlenWebMidi.detachInput(UTF8ToString($0)); }, id_.c_str());
  }
  WebInput(const WebInput&) = delete;
  WebInput& operator=(const WebInput&) = delete;

  void Attach() {
    // The page copies each message into the scratch buffer, in pieces of
    // its size, and hands each piece over before it writes the next.
    MAIN_THREAD_EM_ASM(
        {
          var input = $1;
          var scratch = $2;
          var size = $3;
          PyrlenWebMidi.attachInput(UTF8ToString($0), function(data) {
            for (var at = 0; at < data.length; at += size) {
              var piece = data.subarray(at, Math.min(data.length, at + size));
              HEAPU8.set(piece, scratch);
              _pyrlen_web_midi_received(input, piece.length);
            }
          });
        },
        id_.c_str(), this, scratch_.data(), static_cast<int>(scratch_.size()));
  }
  bool Alive() override { return Connected(Direction::Input, id_); }
  std::size_t Pull(std::span<std::uint8_t> out) override { return ring_.Read(out); }

  // On the page's thread, for every message of the port: the page has put
  // its bytes into the scratch buffer.
  void Received(std::size_t length) {
    if (length > scratch_.size()) return;
    ring_.Write(std::span<const std::uint8_t>(scratch_.data(), length));
    sink_.wake();
  }

 private:
  static constexpr std::size_t RING_BYTES = 64 * 1024;
  std::string id_;
  InputSink sink_;
  SpscRing ring_;
  std::array<std::uint8_t, 4096> scratch_{};
};

class WebOutput final : public OutputConnection {
 public:
  explicit WebOutput(std::string id) : id_(std::move(id)) {}
  ~WebOutput() override { MAIN_THREAD_EM_ASM({ PyrlenWebMidi.close(1, UTF8ToString($0)); }, id_.c_str()); }
  WebOutput(const WebOutput&) = delete;
  WebOutput& operator=(const WebOutput&) = delete;

  // MIDIOutput.send queues the message and returns; Web MIDI tells nothing
  // more about it, so a send the page took counts as done.
  MMRESULT Send(std::span<const std::uint8_t> message) override {
    const int answer =
        MAIN_THREAD_EM_ASM_INT({ return PyrlenWebMidi.send(UTF8ToString($0), HEAPU8.slice($1, $1 + $2)); },
                               id_.c_str(), message.data(), static_cast<int>(message.size()));
    last_ = ResultOf(answer);
    return last_;
  }
  MMRESULT Poll() override { return last_; }
  bool Alive() override { return Connected(Direction::Output, id_); }

 private:
  std::string id_;
  MMRESULT last_ = MMSYSERR_NOERROR;
};

}  // namespace

std::vector<PortInfo> WebMidiBackend::ListInputs() { return ListPorts(Direction::Input); }

std::vector<PortInfo> WebMidiBackend::ListOutputs() { return ListPorts(Direction::Output); }

std::unique_ptr<InputConnection> WebMidiBackend::OpenInput(const PortInfo& port, InputSink sink, MMRESULT& result) {
  result = ResultOf(OpenOnPage(Direction::Input, port.key));
  if (result != MMSYSERR_NOERROR) {
    last_error_ = "the browser did not open the input port '" + port.name + "'";
    return nullptr;
  }
  auto input = std::make_unique<WebInput>(port.key, std::move(sink));
  input->Attach();
  return input;
}

std::unique_ptr<OutputConnection> WebMidiBackend::OpenOutput(const PortInfo& port, MMRESULT& result) {
  result = ResultOf(OpenOnPage(Direction::Output, port.key));
  if (result != MMSYSERR_NOERROR) {
    last_error_ = "the browser did not open the output port '" + port.name + "'";
    return nullptr;
  }
  return std::make_unique<WebOutput>(port.key);
}

std::string PageMidiProblem() {
  return TextFromPage([](char* out, int size) {
    return MAIN_THREAD_EM_ASM_INT(
        {
          var text = PyrlenWebMidi.problem();
          var needed = lengthBytesUTF8(text);
          if (needed < $1) stringToUTF8(text, $0, $1);
          return needed;
        },
        out, size);
  });
}

}  // namespace pyrlen::midi::web

// Called by the page's message handler of an open input (see Attach).
extern "C" EMSCRIPTEN_KEEPALIVE void pyrlen_web_midi_received(void* input, int length) {
  static_cast<pyrlen::midi::web::WebInput*>(input)->Received(static_cast<std::size_t>(length));
}
