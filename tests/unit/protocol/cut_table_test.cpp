// The controller cut off at every packet boundary of a 64-packet image: it
// vanishes (its ports go) or stops answering (its ports stay) after packet k,
// for every k from 0 (right after the write request) to 64. Each run is the
// whole Update command over the scripted MIDI service, with the virtual
// controller as its peer, on a stepped clock: the table's 130 runs, mostly
// waiting out the protocol's timeouts, take no real time for those waits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "midi/midi_device.h"
#include "midi/testing/scripted_backend.h"
#include "midi/testing/service_control.h"
#include "protocol/midi_trans.h"
#include "protocol/update_procedure.h"
#include "sim/controller.h"
#include "tests/unit/protocol/stepped_service.h"

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kPackets = 64;
// Six attempts, each a 200 ms window and a 1 s grace period for a late answer.
constexpr long kProtocolTimeoutMs = 6 * (200 + 1000);
// Between the last answer and the first packet that gets none: nothing, as
// each wait ends with its answer. The bound keeps room for a wait that did not.
constexpr long kAllowanceMs = 50;

class CollectingView final : public CUpdateView {
 public:
  void SetProgressRange(std::uint32_t) override {}
  void SetProgressPos(std::uint32_t p) override { pos = p; }
  std::uint32_t GetProgressPos() override { return pos; }
  void ShowMessage(const char* text) override { texts.emplace_back(text); }
  std::uint32_t pos = 0;
  std::vector<std::string> texts;
};

struct Result {
  UpdateOutcome outcome = UpdateOutcome::Success;
  long ending_ms = -1;  // from the controller's last answer to the end of the command
  int in_state = -1;
  int out_state = -1;
  std::uint32_t acked = 0;
  std::size_t received = 0;
  bool intact = false;
  std::vector<std::string> texts;
};

Result RunCut(bool vanish, std::uint32_t k) {
  std::vector<unsigned char> image(kPackets * 512);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<unsigned char>((i * 131 + 7) ^ (i >> 9));

  pyrlen::sim::Faults faults;
  (vanish ? faults.vanish_after_packets : faults.silent_after_packets) = k;
  auto controller = std::make_shared<pyrlen::sim::Controller>(faults);
  auto backend = std::make_shared<pyrlen::midi::ScriptedBackend>();
  pyrlen::midi::ScopedBackend scoped(backend);
  pyrlen::test::SteppedService stepped(*backend);
  backend->SetPieceSize(4);
  const std::string name = "Pyrlen";
  backend->AddPort(name);

  // When the controller last answered: the ending is measured from there.
  // The peer runs in the sender's thread, the one that steps the clock.
  auto last_answer = stepped.Clock().Now();
  backend->AttachPeer(name, [&](std::span<const std::uint8_t> message) {
    // A controller that vanished answered its last message; its ports go
    // away now, before anything else reaches it.
    if (controller->Vanished()) {
      backend->RemovePort(name);
      return std::vector<pyrlen::midi::ScriptedReply>{};
    }
    std::vector<pyrlen::midi::ScriptedReply> out;
    for (auto& r : controller->OnMessage(message)) out.push_back({std::move(r.bytes), r.delay});
    if (!out.empty()) last_answer = stepped.Clock().Now() + out.back().delay;
    return out;
  });

  CollectingView view;
  Result r;
  {
    CMidiTrans trans;
    r.outcome = RunUpdateCommand(trans, view, image.data(), static_cast<std::int32_t>(image.size())).m_eOutcome;
    r.ending_ms = static_cast<long>((stepped.Clock().Now() - last_answer).count());
    r.in_state = g_pMidiDevice->m_nInState;
    r.out_state = g_pMidiDevice->m_nOutState;
  }
  r.acked = view.pos;
  r.received = controller->ReceivedImage().size();
  r.intact = controller->ReceivedImage() == image;
  r.texts = view.texts;
  return r;
}

TEST(CutTable, EveryPacketBoundaryEndsInTheRightOutcomeWithinTheTimeouts) {
  int failures = 0;
  long slowest = -1;
  std::string slowest_row;
  const auto t0 = std::chrono::steady_clock::now();
  int runs = 0;
  for (const bool vanish : {true, false}) {
    for (std::uint32_t k = 0; k <= kPackets; ++k) {
      const std::string what = std::string(vanish ? "vanish" : "silent") + " after packet " + std::to_string(k);
      SCOPED_TRACE(what);
      const int failures_before = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
      const Result r = RunCut(vanish, k);
      ++runs;
      if (k < kPackets) {
        EXPECT_EQ(r.outcome, UpdateOutcome::Failed);
        EXPECT_THAT(r.texts, ::testing::ElementsAre(MSG_SEND_PACKET_ERROR, MSG_UPDATE_FAILED));
        EXPECT_EQ(r.acked, k);
        EXPECT_EQ(r.received, std::size_t{k} * 512);
      } else {
        // Every packet and the verdict were answered before the cut.
        EXPECT_EQ(r.outcome, UpdateOutcome::Success);
        EXPECT_THAT(r.texts, ::testing::ElementsAre(MSG_UPDATE_OK));
        EXPECT_TRUE(r.intact);
      }
      EXPECT_EQ(r.in_state, IN_CLOSED);
      EXPECT_EQ(r.out_state, OUT_CLOSED);
      EXPECT_LE(r.ending_ms, kProtocolTimeoutMs + kAllowanceMs);
      if (k < kPackets) {
        // Exactly six attempts at the next packet, which went out the moment
        // the last answer came. A controller that vanished took the first
        // one; the others cannot be sent, so nothing can come late and they
        // get no grace period.
        const long attempts = vanish ? (200 + 1000) + 5 * 200 : kProtocolTimeoutMs;
        EXPECT_EQ(r.ending_ms, attempts);
      }
      if (r.ending_ms > slowest) {
        slowest = r.ending_ms;
        slowest_row = what;
      }
      if (::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() != failures_before)
        ++failures;
    }
  }
  const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("cut table: %d runs, %d failed, slowest ending %ld ms (%s; bound %ld ms), %.2f s in all\n", runs,
              failures, slowest, slowest_row.c_str(), kProtocolTimeoutMs + kAllowanceMs, total);
  RecordProperty("runs", runs);
  RecordProperty("failed_runs", failures);
  RecordProperty("slowest_ending_ms", static_cast<int>(slowest));
}

}  // namespace
