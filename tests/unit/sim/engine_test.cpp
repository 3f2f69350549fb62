// The Engine between a MIDI host and the controllers: pieces in, replies out
// when due, vanishing, and the end of an update, on a made-up clock.
#include "sim/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/unit/sim/table_messages.h"

namespace pyrlen::sim {
namespace {

using namespace std::chrono_literals;
using testing::Ack;
using testing::Bytes;
using testing::DeviceInfo;
using testing::ImageOk;
using testing::Packet;
using testing::Probe;
using testing::SumOf;
using testing::WriteRequest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Runs an Engine with one or more controllers on a clock that moves only as the cases say. Make
// builds it, Feed hands in raw bytes at an offset from t0_, and Deliver collects the replies due
// by an offset as Sent records, which name the controller by index. Replies wait in a queue
// between the two, so their times, a full output, vanishing and the end of the update can be
// checked step by step. Trace lines gather in trace_.
struct Sent {
  std::size_t index;
  Bytes bytes;
  bool operator==(const Sent&) const = default;
};

class EngineTest : public ::testing::Test {
 protected:
  void Make(Faults faults = {}, int count = 1) {
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) names.push_back("Dev " + std::to_string(i + 1));
    engine_ = std::make_unique<Engine>(names, faults, [this](std::string_view l) { trace_.emplace_back(l); });
  }
  std::vector<Sent> Deliver(std::chrono::milliseconds at, bool room = true) {
    std::vector<Sent> out;
    engine_->DeliverDue(t0_ + at, [&](std::size_t i, std::span<const std::uint8_t> b) {
      // Returning false tells the Engine that the reply could not be sent, so it must stay queued
      // for a later call.
      if (!room) return false;
      out.push_back({i, Bytes(b.begin(), b.end())});
      return true;
    });
    return out;
  }
  void Feed(std::size_t index, const Bytes& bytes, std::chrono::milliseconds at) {
    engine_->Feed(index, bytes, t0_ + at);
  }

  Engine::TimePoint t0_ = Engine::Clock::now();
  std::unique_ptr<Engine> engine_;
  std::vector<std::string> trace_;
};

TEST_F(EngineTest, MessageSplitOverPiecesIsAnsweredInOrder) {
  Make();
  const Bytes probe = Probe();
  // Seven of the 22 bytes are no message yet, so nothing is due and no trace line is written until
  // the other 15 arrive.
  Feed(0, Bytes(probe.begin(), probe.begin() + 7), 0ms);
  EXPECT_THAT(Deliver(0ms), IsEmpty());
  Feed(0, Bytes(probe.begin() + 7, probe.end()), 1ms);
  EXPECT_THAT(Deliver(1ms), ElementsAre(Sent{0, Ack()}, Sent{0, DeviceInfo()}));
  EXPECT_THAT(trace_, ElementsAre("in  probe (22 bytes)", "out ACK (11 bytes)", "out device info (17 bytes)"));
}

TEST_F(EngineTest, DelayedRepliesWaitForTheirTime) {
  Faults f;
  f.probe_delay = 40ms;
  Make(f);
  Feed(0, Probe(), 10ms);
  // The due time is the arrival at 10 ms plus the delay of 40 ms. Both replies share it, and they
  // still leave in the order in which they were made.
  EXPECT_EQ(engine_->NextDue(), t0_ + 50ms);
  EXPECT_THAT(Deliver(49ms), IsEmpty());
  EXPECT_THAT(Deliver(50ms), ElementsAre(Sent{0, Ack()}, Sent{0, DeviceInfo()}));
  EXPECT_EQ(engine_->NextDue(), std::nullopt);
}

TEST_F(EngineTest, ReplyWithoutRoomStaysQueued) {
  Make();
  Feed(0, Probe(), 0ms);
  EXPECT_THAT(Deliver(0ms, /*room=*/false), IsEmpty());
  EXPECT_TRUE(engine_->HasQueued(0));
  EXPECT_THAT(Deliver(5ms), ElementsAre(Sent{0, Ack()}, Sent{0, DeviceInfo()}));
}

TEST_F(EngineTest, VerdictEndsTheUpdateOnceItHasLeft) {
  Faults f;
  f.verdict_delay = 100ms;
  Make(f);
  const Bytes image = testing::TestImage(20);
  Feed(0, WriteRequest(20, SumOf(image)), 0ms);
  Feed(0, Packet(image), 1ms);
  EXPECT_THAT(Deliver(1ms), ElementsAre(Sent{0, Ack()}, Sent{0, Ack()}));
  // The verdict is due at 1 + 100 = 101 ms. While it is queued the update is not over, or the
  // program could stop before sending it.
  EXPECT_FALSE(engine_->UpdateOver(t0_ + 50ms));
  EXPECT_THAT(Deliver(101ms), ElementsAre(Sent{0, ImageOk()}));
  EXPECT_TRUE(engine_->UpdateOver(t0_ + 101ms));
}

TEST_F(EngineTest, SilenceAfterTalkingEndsTheUpdate) {
  Faults f;
  f.refuse_write = true;
  Make(f);
  // Silence counts only once a controller has been spoken to, so waiting for an updater to start
  // does not end the update.
  EXPECT_FALSE(engine_->UpdateOver(t0_ + 10s));  // nobody has talked yet
  Feed(0, WriteRequest(20, 0), 0ms);
  Deliver(0ms);
  // The last traffic was at 0 ms, so the limit itself already ends the update and one millisecond
  // less does not.
  EXPECT_FALSE(engine_->UpdateOver(t0_ + Engine::kGiveUpSilence - 1ms));
  EXPECT_TRUE(engine_->UpdateOver(t0_ + Engine::kGiveUpSilence));
}

TEST_F(EngineTest, VanishedControllerGoesOnlyAfterItsLastAnswerLeft) {
  Faults f;
  f.vanish_after_packets = 1;
  f.packet_delay = 20ms;
  Make(f);
  const Bytes image = testing::TestImage(1000);
  Feed(0, WriteRequest(1000, SumOf(image)), 0ms);
  Feed(0, Packet(image, 0, 512), 0ms);
  // The controller counts as vanished as soon as it has handled the packet, but its ACK is due
  // only at 20 ms. Removing it on Vanished alone would lose that answer, which is why
  // ReadyToVanish also waits for the queue.
  EXPECT_TRUE(engine_->At(0).Vanished());
  EXPECT_THAT(Deliver(0ms), ElementsAre(Sent{0, Ack()}));
  EXPECT_FALSE(engine_->ReadyToVanish(0));
  EXPECT_THAT(Deliver(20ms), ElementsAre(Sent{0, Ack()}));
  EXPECT_TRUE(engine_->ReadyToVanish(0));
  EXPECT_TRUE(engine_->UpdateOver(t0_ + 20ms));
}

TEST_F(EngineTest, SeveralControllersAreIndependentAndTracedByNumber) {
  Make({}, 2);
  Feed(1, Probe(), 0ms);
  EXPECT_THAT(Deliver(0ms), ElementsAre(Sent{1, Ack()}, Sent{1, DeviceInfo()}));
  EXPECT_EQ(engine_->At(0).Stats().messages_in, 0u);
  EXPECT_EQ(engine_->Name(1), "Dev 2");
  ASSERT_FALSE(trace_.empty());
  // Indexes start at 0 and trace numbers at 1, so index 1 is traced as [2]. With a single
  // controller the prefix is left out.
  EXPECT_EQ(trace_[0], "[2] in  probe (22 bytes)");
  const auto summary = engine_->Summary(1500ms);
  ASSERT_EQ(summary.size(), 2u);
  EXPECT_THAT(summary[1], ::testing::StartsWith("[2] summary: 0 image bytes taken, 0 packets (0 taken), 0 NAKs, "
                                                "1 messages in, 2 out, 1.500 s"));
}

TEST_F(EngineTest, DroppedPiecesAreTraced) {
  Make();
  const Bytes probe = Probe();
  Feed(0, Bytes(probe.begin(), probe.begin() + 10), 0ms);
  // A new SysEx start while ten bytes are still pending drops those ten and counts one unfinished
  // message.
  Feed(0, probe, 0ms);
  engine_->NoteLost(0, 300);
  EXPECT_THAT(trace_, ::testing::Contains("in  1 unfinished SysEx message(s) dropped"));
  EXPECT_THAT(trace_, ::testing::Contains("in  300 bytes lost: the input buffer was full"));
}

}  // namespace
}  // namespace pyrlen::sim
