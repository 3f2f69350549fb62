// What Windows' system timer costs an update, modelled: a full update of a
// virtual controller over the scripted MIDI service on a stepped clock that
// plays Windows' timer (15.625 ms ticks; 1 ms while the fine timer the update
// asks for is granted; tests/support/stepped_clock.h names the documents).
// Prints the time per packet with and without the fine timer, against exact
// sleeps, for a driver that has sent a long message by the time
// midiOutLongMsg returns (as Wine's) and for one that finishes it later (as
// Windows' may: the send then sleeps 10 ms between looks). Virtual time: the
// figures do not depend on the machine. Run it by hand:
//   build/.../bin/windows_timer_bench [--kib N] [--answer-ms N] [--send-ms N]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "midi/testing/scripted_backend.h"
#include "midi/testing/service_control.h"
#include "protocol/midi_trans.h"
#include "protocol/sysex_messages.h"
#include "protocol/update_procedure.h"
#include "sim/controller.h"
#include "tests/unit/protocol/stepped_service.h"

namespace {

class QuietView final : public CUpdateView {
 public:
  void SetProgressRange(std::uint32_t) override {}
  void SetProgressPos(std::uint32_t p) override { pos_ = p; }
  std::uint32_t GetProgressPos() override { return pos_; }
  void ShowMessage(const char*) override {}

 private:
  std::uint32_t pos_ = 0;
};

struct Figures {
  UpdateOutcome outcome;
  double ms_per_packet;
};

// One update of `kib` KiB; each message takes `send` to go out, and the
// controller answers each packet `answer` after it arrived.
Figures Measure(std::size_t kib, std::chrono::milliseconds answer, std::chrono::milliseconds send, bool windows_timer,
                bool fine_granted) {
  auto backend = std::make_shared<pyrlen::midi::ScriptedBackend>();
  backend->SetPieceSize(4);
  const pyrlen::midi::ScopedBackend scoped(backend);
  pyrlen::test::SteppedService stepped(*backend);
  if (windows_timer) stepped.Clock().PlayWindowsTimer(fine_granted);
  pyrlen::sim::Faults faults;
  faults.packet_delay = answer;
  auto controller = std::make_shared<pyrlen::sim::Controller>(faults);
  backend->AddPort("Pyrlen");
  if (send.count() > 0) backend->SlowSends("Pyrlen", std::numeric_limits<int>::max(), send);
  std::vector<unsigned char> image(kib * 1024);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<unsigned char>(i * 31 + 7);
  QuietView view;
  CMidiTrans trans;
  // The packets only: from the first packet's send to the end of the command.
  std::chrono::milliseconds first_packet{-1};
  backend->AttachPeer("Pyrlen", [&, controller](std::span<const std::uint8_t> message) {
    if (first_packet.count() < 0 && message.size() > 9 && message[9] == 0x03) first_packet = stepped.Clock().Now();
    std::vector<pyrlen::midi::ScriptedReply> out;
    for (auto& r : controller->OnMessage(message)) out.push_back({std::move(r.bytes), r.delay});
    return out;
  });
  const CUpdateReport report = RunUpdateCommand(trans, view, image.data(), static_cast<std::int32_t>(image.size()));
  const auto spent = stepped.Clock().Now() - first_packet;
  const double packets = report.m_nPackets > 0 ? report.m_nPackets : 1;
  return {report.m_eOutcome, static_cast<double>(spent.count()) / packets};
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t kib = 64;
  long answer_ms = 1;
  long send_ms = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--kib") == 0) kib = static_cast<std::size_t>(std::atol(argv[i + 1]));
    if (std::strcmp(argv[i], "--answer-ms") == 0) answer_ms = std::atol(argv[i + 1]);
    if (std::strcmp(argv[i], "--send-ms") == 0) send_ms = std::atol(argv[i + 1]);
  }
  if (AllocPacketBuffer() != 1) return 1;
  std::printf("%zu KiB, the controller answers each packet %ld ms after it arrives (virtual time)\n", kib, answer_ms);
  struct Row {
    const char* name;
    bool windows;
    bool fine;
  };
  const Row rows[] = {
      {"exact sleeps (Linux, or Wine)", false, false},
      {"Windows, fine timer granted (1 ms ticks)", true, true},
      {"Windows, default timer (15.625 ms ticks)", true, false},
  };
  for (const long send : {0L, send_ms}) {
    std::printf("a driver that has sent each message %s:\n",
                send == 0 ? "when midiOutLongMsg returns" : (std::to_string(send) + " ms after it returns").c_str());
    double exact = 0;
    for (const Row& row : rows) {
      const Figures f =
          Measure(kib, std::chrono::milliseconds(answer_ms), std::chrono::milliseconds(send), row.windows, row.fine);
      if (!row.windows) exact = f.ms_per_packet;
      std::printf("  %-44s %6.2f ms per packet (%.2fx exact sleeps)%s\n", row.name, f.ms_per_packet,
                  exact > 0 ? f.ms_per_packet / exact : 0.0, f.outcome == UpdateOutcome::Success ? "" : "  NOT A SUCCESS");
    }
  }
  return 0;
}
