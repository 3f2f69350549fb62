// One run of the cut table (see cut_table_test.cpp): the whole Update command
// over the scripted MIDI service, with a virtual controller that vanishes or
// stops answering after packet K of a 64-packet image. A program of its own,
// because the protocol state is program-wide: one update per process lets the
// table run many at once.
// Usage: cut_run vanish|silent K
// Prints one line: outcome=N ending_ms=N in=N out=N acked=N received=N
// text=... (one per message shown).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "midi/midi_device.h"
#include "midi/scripted/scripted_backend.h"
#include "midi/service.h"
#include "protocol/midi_trans.h"
#include "protocol/sysex_messages.h"
#include "protocol/update_procedure.h"
#include "sim/controller.h"

namespace {

using Clock = std::chrono::steady_clock;

class CollectingView final : public CUpdateView {
 public:
  void SetProgressRange(std::uint32_t) override {}
  void SetProgressPos(std::uint32_t p) override { pos = p; }
  std::uint32_t GetProgressPos() override { return pos; }
  void ShowMessage(const char* text) override { texts.emplace_back(text); }
  std::uint32_t pos = 0;
  std::vector<std::string> texts;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "vanish") != 0 && std::strcmp(argv[1], "silent") != 0)) {
    std::fprintf(stderr, "usage: cut_run vanish|silent K\n");
    return 2;
  }
  const bool vanish = std::strcmp(argv[1], "vanish") == 0;
  const auto k = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));

  constexpr std::size_t kPackets = 64;
  std::vector<unsigned char> image(kPackets * 512);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<unsigned char>((i * 131 + 7) ^ (i >> 9));

  pyrlen::sim::Faults faults;
  (vanish ? faults.vanish_after_packets : faults.silent_after_packets) = k;
  auto controller = std::make_shared<pyrlen::sim::Controller>(faults);
  auto backend = std::make_shared<pyrlen::midi::ScriptedBackend>();
  pyrlen::midi::ScopedBackend scoped(backend);
  backend->SetPieceSize(4);
  const std::string name = "Pyrlen";
  backend->AddPort(name);

  // When the controller last answered: the ending is measured from there.
  std::mutex mutex;
  Clock::time_point last_answer = Clock::now();
  backend->AttachPeer(name, [&](std::span<const std::uint8_t> message) {
    // A controller that vanished answered its last message; its ports go
    // away now, before anything else reaches it.
    if (controller->Vanished()) {
      backend->RemovePort(name);
      return std::vector<pyrlen::midi::ScriptedReply>{};
    }
    std::vector<pyrlen::midi::ScriptedReply> out;
    for (auto& r : controller->OnMessage(message)) out.push_back({std::move(r.bytes), r.delay});
    if (!out.empty()) {
      std::lock_guard lock(mutex);
      last_answer = Clock::now() + out.back().delay;
    }
    return out;
  });

  if (!AllocPacketBuffer()) return 1;
  CollectingView view;
  UpdateOutcome outcome;
  int in_state = -1;
  int out_state = -1;
  Clock::time_point end;
  {
    CMidiTrans trans;
    outcome = RunUpdateCommand(trans, view, image.data(), static_cast<std::int32_t>(image.size()));
    end = Clock::now();
    in_state = g_pMidiDevice->m_nInState;
    out_state = g_pMidiDevice->m_nOutState;
  }
  long ending_ms;
  {
    std::lock_guard lock(mutex);
    ending_ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(end - last_answer).count());
  }
  const bool intact = controller->ReceivedImage() == image;
  std::printf("outcome=%d ending_ms=%ld in=%d out=%d acked=%u received=%zu intact=%d\n", static_cast<int>(outcome),
              ending_ms, in_state, out_state, static_cast<unsigned>(view.pos), controller->ReceivedImage().size(),
              intact ? 1 : 0);
  for (const auto& text : view.texts) std::printf("text=%s\n", text.c_str());
  return 0;
}
