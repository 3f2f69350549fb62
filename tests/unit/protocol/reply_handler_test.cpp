#include "protocol/reply_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "tests/support/stepped_clock.h"

namespace {

using Bytes = std::vector<unsigned char>;
using namespace std::chrono_literals;

const Bytes kHead = {0xF0, 0x00, 0x20, 0x2B, 0x4D, 0x49, 0x44, 0x49, 0x7F};

// Head, command byte, optional body, F7.
Bytes Reply(unsigned char command, Bytes body = {}) {
  Bytes m = kHead;
  m.push_back(command);
  m.insert(m.end(), body.begin(), body.end());
  m.push_back(0xF7);
  return m;
}

const Bytes kDeviceInfo = Reply(0x02, {0x04, 0x00, 0x11, 0x22, 0x33, 0x44});  // 17 bytes

void Deliver(const Bytes& m) { OnDeviceMessage(m.data(), static_cast<std::int32_t>(m.size())); }

class ReplyHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    AllowHeldReplies();
    g_nProtoState.store(PROBE_SENT);
  }
};

// Every state the handler may find, every command byte a reply may carry.
TEST_F(ReplyHandler, TransitionTableOverEveryStateAndCommand) {
  const std::vector<std::int32_t> states = {PROBE_SENT,     PROBE_ACK,     PROBE_NAK,   WRITE_REQ_SENT,
                                            WRITE_REQ_ACK,  WRITE_REQ_NAK, PACKET_SENT, PACKET_ACK,
                                            PACKET_NAK,     IMAGE_OK,      IMAGE_BAD};
  // (state, command) pairs that are taken, and the state they lead to.
  struct Taken {
    std::int32_t state;
    unsigned char command;
    std::int32_t next;
  };
  const std::vector<Taken> taken = {
      {PROBE_SENT, 0x04, PROBE_ACK},         {PROBE_SENT, 0x05, PROBE_NAK},
      {PROBE_ACK, 0x02, DEVICE_READY},       {WRITE_REQ_SENT, 0x04, WRITE_REQ_ACK},
      {WRITE_REQ_SENT, 0x05, WRITE_REQ_NAK}, {PACKET_SENT, 0x04, PACKET_ACK},
      {PACKET_SENT, 0x05, PACKET_NAK},       {PACKET_ACK, 0x06, IMAGE_OK},
      {PACKET_ACK, 0x07, IMAGE_BAD},
  };
  for (std::int32_t state : states) {
    for (unsigned command = 0x00; command <= 0x08; ++command) {
      std::int32_t expected = state;
      for (const auto& t : taken)
        if (t.state == state && t.command == command) expected = t.next;
      g_nProtoState.store(state);
      // Every command in the device-info shape, so 02 is judged on its byte only.
      Deliver(Reply(static_cast<unsigned char>(command), {0x04, 0x00, 0x01, 0x02, 0x03, 0x04}));
      EXPECT_EQ(g_nProtoState.load(), expected) << "state " << state << ", command " << command;
    }
  }
}

TEST_F(ReplyHandler, ProbeAckThenDeviceInfoGivesDeviceReady) {
  Deliver(kDeviceInfo);
  EXPECT_EQ(g_nProtoState.load(), PROBE_SENT) << "device info before the ack is dropped";
  Deliver(Reply(0x04));
  EXPECT_EQ(g_nProtoState.load(), PROBE_ACK);
  Deliver(Reply(0x04));
  EXPECT_EQ(g_nProtoState.load(), PROBE_ACK) << "a second ack is dropped";
  Deliver(kDeviceInfo);
  EXPECT_EQ(g_nProtoState.load(), DEVICE_READY);
}

TEST_F(ReplyHandler, DeviceInfoIsJudgedByPositions9To11AndTheFinalF7) {
  struct Case {
    std::string description;
    Bytes message;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"the 17-byte reply", kDeviceInfo, true},
      {"13 bytes, no payload", Reply(0x02, {0x04, 0x00}), true},
      {"longer than 17 bytes", Reply(0x02, {0x04, 0x00, 1, 2, 3, 4, 5, 6, 7, 8}), true},
      {"length field low group 05", Reply(0x02, {0x05, 0x00, 1, 2, 3, 4}), false},
      {"length field high group 01", Reply(0x02, {0x04, 0x01, 1, 2, 3, 4}), false},
      {"12 bytes: F7 where the high group belongs", Reply(0x02, {0x04}), false},
      {"11 bytes", Reply(0x02), false},
      {"10 bytes: head and F7 only", Bytes{0xF0, 0x00, 0x20, 0x2B, 0x4D, 0x49, 0x44, 0x49, 0x7F, 0xF7}, false},
  };
  for (const auto& c : cases) {
    g_nProtoState.store(PROBE_ACK);
    Deliver(c.message);
    EXPECT_EQ(g_nProtoState.load(), c.taken ? DEVICE_READY : PROBE_ACK) << c.description;
  }
}

TEST_F(ReplyHandler, AcceptanceTestRejectsForeignOrUnfinishedMessages) {
  auto with = [](std::size_t pos, unsigned char value) {
    Bytes m = Reply(0x04);
    m[pos] = value;
    return m;
  };
  struct Case {
    std::string description;
    Bytes message;
  };
  const std::vector<Case> cases = {
      {"manufacturer byte 1", with(1, 0x01)},  {"manufacturer byte 2", with(2, 0x21)},
      {"manufacturer byte 3", with(3, 0x2C)},  {"letters", with(5, 0x4A)},
      {"device byte 00", with(8, 0x00)},       {"no final F7", with(10, 0x00)},
      {"no F0", with(0, 0x00)},                {"9 bytes", Bytes(kHead.begin(), kHead.end())},
      {"1 byte", Bytes{0xF7}},
  };
  for (const auto& c : cases) {
    for (std::int32_t state : {PROBE_SENT, WRITE_REQ_SENT, PACKET_SENT}) {
      g_nProtoState.store(state);
      Deliver(c.message);
      EXPECT_EQ(g_nProtoState.load(), state) << c.description;
    }
  }
  g_nProtoState.store(PACKET_SENT);
  Deliver(Reply(0x04));
  EXPECT_EQ(g_nProtoState.load(), PACKET_ACK) << "the 11-byte ack is valid";
  // An empty message must be refused before any byte is read.
  OnDeviceMessage(nullptr, 0);
  EXPECT_EQ(g_nProtoState.load(), PACKET_ACK);
}

TEST_F(ReplyHandler, VerdictOnlyAfterPacketAck) {
  g_nProtoState.store(PACKET_SENT);
  Deliver(Reply(0x06));
  EXPECT_EQ(g_nProtoState.load(), PACKET_SENT);
  Deliver(Reply(0x04));
  Deliver(Reply(0x04));
  EXPECT_EQ(g_nProtoState.load(), PACKET_ACK);
  Deliver(Reply(0x06));
  EXPECT_EQ(g_nProtoState.load(), IMAGE_OK);
  Deliver(Reply(0x07));
  EXPECT_EQ(g_nProtoState.load(), IMAGE_OK) << "nothing moves IMAGE_OK";
}

// One hold on the machine's clock, as the programs run it: the handler sleeps
// for real, in 100 ms steps, until the state changes.
TEST_F(ReplyHandler, HeldAckCountsForTheWriteRequestOnTheMachinesClock) {
  g_nProtoState.store(DEVICE_READY);
  std::atomic<bool> started{false};
  auto done = std::async(std::launch::async, [&started] {
    started.store(true);
    Deliver(Reply(0x04));
  });
  while (!started.load()) std::this_thread::yield();
  // Without a hold the call would be over in microseconds.
  EXPECT_EQ(done.wait_for(300ms), std::future_status::timeout) << "the ack is held in DEVICE_READY";
  EXPECT_EQ(g_nProtoState.load(), DEVICE_READY);
  g_nProtoState.store(WRITE_REQ_SENT);
  ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(g_nProtoState.load(), WRITE_REQ_ACK);
}

// The hold runs on a real second thread, as the MIDI input thread would, and
// sleeps on a stepped clock: the test sees whether the handler holds, and
// moves time on itself, so every look of the hold falls on its millisecond.
class HeldReply : public ReplyHandler {
 protected:
  HeldReply() {
    // A step has settled once the handler's thread sleeps on the clock again
    // (the clock sees that itself) or has returned.
    clock_.SetSettled([this] { return running_.load() == 0; });
  }

  // Delivers m on a thread of its own; returns once the handler holds it
  // (sleeps on the clock) or has returned.
  std::future<void> DeliverOnThread(Bytes m) {
    running_.fetch_add(1);
    auto done = std::async(std::launch::async, [this, m = std::move(m)] {
      Deliver(m);
      running_.fetch_sub(1);
    });
    clock_.WaitForSleeper([&] { return running_.load() == 0; }, kHang);
    return done;
  }
  bool Holding() const { return clock_.Sleepers() == 1; }

  // Real time, only for a handler that hangs.
  static constexpr auto kHang = 10s;
  std::atomic<int> running_{0};
  pyrlen::test::SteppedClock clock_;
  pyrlen::platform::ScopedClock in_use_{clock_};
};

TEST_F(HeldReply, HeldAckCountsForTheWriteRequestAtTheHoldsNextLook) {
  g_nProtoState.store(DEVICE_READY);
  auto done = DeliverOnThread(Reply(0x04));
  ASSERT_TRUE(Holding()) << "the ack is held in DEVICE_READY";
  clock_.Advance(1000ms);
  EXPECT_TRUE(Holding()) << "the hold lasts as long as the state is DEVICE_READY";
  EXPECT_EQ(g_nProtoState.load(), DEVICE_READY);
  // The hold looks every 100 ms from its start: at 1100 ms next.
  clock_.Advance(50ms);
  g_nProtoState.store(WRITE_REQ_SENT);
  clock_.Advance(49ms);
  EXPECT_TRUE(Holding()) << "a look before 1100 ms";
  EXPECT_EQ(g_nProtoState.load(), WRITE_REQ_SENT);
  clock_.Advance(1ms);
  ASSERT_EQ(done.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(g_nProtoState.load(), WRITE_REQ_ACK);
}

TEST_F(HeldReply, HeldAckCountsForANewProbe) {
  g_nProtoState.store(DEVICE_READY);
  auto done = DeliverOnThread(Reply(0x04));
  ASSERT_TRUE(Holding());
  g_nProtoState.store(PROBE_SENT);
  clock_.Advance(100ms);
  ASSERT_EQ(done.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(g_nProtoState.load(), PROBE_ACK);
}

TEST_F(HeldReply, HeldMessageMayBeDroppedUnderTheNewState) {
  g_nProtoState.store(DEVICE_READY);
  auto done = DeliverOnThread(Reply(0x06));
  ASSERT_TRUE(Holding());
  g_nProtoState.store(WRITE_REQ_SENT);
  clock_.Advance(100ms);
  ASSERT_EQ(done.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(g_nProtoState.load(), WRITE_REQ_SENT);
}

TEST_F(HeldReply, RejectedMessageReturnsAtOnceInDeviceReady) {
  g_nProtoState.store(DEVICE_READY);
  Bytes bad = Reply(0x04);
  bad[8] = 0x00;
  auto done = DeliverOnThread(bad);
  EXPECT_FALSE(Holding());
  EXPECT_EQ(done.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(g_nProtoState.load(), DEVICE_READY);
}

TEST_F(HeldReply, EndHeldRepliesReleasesAHoldAtItsNextLookAndDropsLaterOnes) {
  g_nProtoState.store(DEVICE_READY);
  auto done = DeliverOnThread(Reply(0x04));
  ASSERT_TRUE(Holding());
  EndHeldReplies();  // sleeps on the clock until the hold is over
  EXPECT_EQ(clock_.Now(), 100ms) << "the hold ends at its first look";
  EXPECT_EQ(done.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(g_nProtoState.load(), DEVICE_READY) << "the held message is dropped, not taken";
  auto later = DeliverOnThread(Reply(0x04));
  EXPECT_FALSE(Holding()) << "no new hold after the end";
  EXPECT_EQ(later.wait_for(kHang), std::future_status::ready);
  AllowHeldReplies();
}

}  // namespace
