// The MIDI service over the scripted backend: what the input header receives
// and when, the one delivery thread, and ports that vanish.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "midi/core/service_core.h"
#include "platform/clock.h"
#include "tests/unit/midi/port_layer_fixture.h"

namespace pyrlen::midi::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

const Bytes ACK{0xF0, 0x00, 0x20, 0x2B, 0x4D, 0x49, 0x44, 0x49, 0x7F, 0x04, 0xF7};
const Bytes DEVICE_INFO{0xF0, 0x00, 0x20, 0x2B, 0x4D, 0x49, 0x44, 0x49, 0x7F,
                        0x02, 0x04, 0x00, 0x11, 0x22, 0x33, 0x44, 0xF7};
const Bytes PROBE{0xF0, 0x00, 0x20, 0x2B, 0x4D, 0x49, 0x44, 0x49, 0x7F, 0x01, 0x00,
                  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF7};

// ---- a plain callback that records what each handed-back header holds ----

struct HeaderSeen {
  Bytes bytes;
  std::thread::id thread;
  MMRESULT requeue = MMSYSERR_NOERROR;
};

class HeaderRecorder {
 public:
  static HeaderRecorder& Instance() {
    static HeaderRecorder r;
    return r;
  }
  // Records the header and, when asked to, queues it again from inside the callback.
  static void Callback(HMIDIIN h, UINT message, DWORD_PTR /*instance*/, DWORD_PTR param1, DWORD_PTR /*param2*/) {
    if (message != MIM_LONGDATA) return;
    auto* header = reinterpret_cast<MIDIHDR*>(param1);
    HeaderSeen seen{Bytes(header->lpData, header->lpData + header->dwBytesRecorded), std::this_thread::get_id()};
    if (Instance().requeue_) seen.requeue = midiInAddBuffer(h, header, sizeof(MIDIHDR));
    std::lock_guard lock(Instance().mutex_);
    Instance().seen_.push_back(std::move(seen));
  }
  std::vector<HeaderSeen> Seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::vector<Bytes> Pieces() {
    std::vector<Bytes> pieces;
    for (const HeaderSeen& s : Seen()) pieces.push_back(s.bytes);
    return pieces;
  }
  void Reset(bool requeue) {
    std::lock_guard lock(mutex_);
    seen_.clear();
    requeue_ = requeue;
  }

 private:
  std::mutex mutex_;
  std::vector<HeaderSeen> seen_;
  std::atomic<bool> requeue_{true};
};

// Every case runs over both ways a backend hands received bytes to the
// service: through the byte sink from a thread of its own (RtMidi's ALSA
// input), and kept by the input until the delivery thread, woken, pulls them
// (JACK's process callback, which may take no lock).
enum class InputPath { Sink, Pulled };

std::string PathName(const ::testing::TestParamInfo<InputPath>& info) {
  return info.param == InputPath::Sink ? "Sink" : "Pulled";
}

class ServiceHeaderTest : public PortLayerTest, public ::testing::WithParamInterface<InputPath> {
 protected:
  void SetUp() override {
    backend_->SetPulledInput(GetParam() == InputPath::Pulled);
    HeaderRecorder::Instance().Reset(true);
    backend_->AddPort("A");
    ASSERT_EQ(midiInGetNumDevs(), 1u);
    ASSERT_EQ(midiInOpen(&in_, 0, reinterpret_cast<DWORD_PTR>(&HeaderRecorder::Callback), 0, CALLBACK_FUNCTION),
              MMSYSERR_NOERROR);
    header_.lpData = buffer_;
    header_.dwBufferLength = 4;
    ASSERT_EQ(midiInPrepareHeader(in_, &header_, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
  }
  void TearDown() override {
    HeaderRecorder::Instance().Reset(false);
    midiInReset(in_);
    WaitForDeliveryIdle(5s);
    midiInClose(in_);
  }
  void Settle() {
    ASSERT_TRUE(backend_->WaitUntilDelivered(10s));
    ASSERT_TRUE(WaitForDeliveryIdle(10s));
  }

  HMIDIIN in_ = nullptr;
  MIDIHDR header_{};
  char buffer_[4] = {};
};

TEST_P(ServiceHeaderTest, HeaderComesBackWhenFullOrAtTheEndOfAMessage) {
  ASSERT_EQ(midiInAddBuffer(in_, &header_, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
  ASSERT_EQ(midiInStart(in_), MMSYSERR_NOERROR);
  backend_->DeliverInput("A", ACK);
  Settle();
  EXPECT_THAT(HeaderRecorder::Instance().Pieces(),
              ElementsAre(Bytes{0xF0, 0x00, 0x20, 0x2B}, Bytes{0x4D, 0x49, 0x44, 0x49}, Bytes{0x7F, 0x04, 0xF7}));
  for (const HeaderSeen& s : HeaderRecorder::Instance().Seen()) {
    EXPECT_NE(s.thread, std::this_thread::get_id()) << "delivered on the service's own thread";
    EXPECT_EQ(s.requeue, MMSYSERR_NOERROR) << "queuing again from inside the callback is accepted";
  }
}

TEST_P(ServiceHeaderTest, BytesThatArriveWhileNoHeaderIsQueuedWait) {
  ASSERT_EQ(midiInStart(in_), MMSYSERR_NOERROR);
  backend_->DeliverInput("A", ACK);
  ASSERT_TRUE(backend_->WaitUntilDelivered(10s));
  ASSERT_TRUE(WaitForDeliveryIdle(10s));
  EXPECT_THAT(HeaderRecorder::Instance().Pieces(), IsEmpty());

  ASSERT_EQ(midiInAddBuffer(in_, &header_, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
  Settle();
  EXPECT_THAT(HeaderRecorder::Instance().Pieces(),
              ElementsAre(Bytes{0xF0, 0x00, 0x20, 0x2B}, Bytes{0x4D, 0x49, 0x44, 0x49}, Bytes{0x7F, 0x04, 0xF7}));
}

TEST_P(ServiceHeaderTest, ANewMessageStartsANewHeaderAndShortMessagesAreNotRecorded) {
  ASSERT_EQ(midiInAddBuffer(in_, &header_, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
  ASSERT_EQ(midiInStart(in_), MMSYSERR_NOERROR);
  backend_->DeliverInput("A", {0x90, 0x40, 0x7F});        // note on
  backend_->DeliverInput("A", {0xF0, 0x01, 0x02});        // a message cut short
  backend_->DeliverInput("A", {0xF0, 0x05, 0xF8, 0xF7});  // a timing clock inside SysEx
  Settle();
  EXPECT_THAT(HeaderRecorder::Instance().Pieces(), ElementsAre(Bytes{0xF0, 0x01, 0x02}, Bytes{0xF0, 0x05, 0xF7}));
}

TEST_P(ServiceHeaderTest, BytesBeforeTheStartAreNotRecorded) {
  ASSERT_EQ(midiInAddBuffer(in_, &header_, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
  backend_->DeliverInput("A", ACK);
  ASSERT_TRUE(backend_->WaitUntilDelivered(10s));
  ASSERT_EQ(midiInStart(in_), MMSYSERR_NOERROR);
  Settle();
  EXPECT_THAT(HeaderRecorder::Instance().Pieces(), IsEmpty());
}

TEST_P(ServiceHeaderTest, CloseIsRefusedWhileTheHeaderIsQueuedAndAResetHandsItBack) {
  HeaderRecorder::Instance().Reset(false);
  ASSERT_EQ(midiInAddBuffer(in_, &header_, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
  ASSERT_EQ(midiInStart(in_), MMSYSERR_NOERROR);

  EXPECT_EQ(midiInClose(in_), MIDIERR_STILLPLAYING);
  EXPECT_EQ(midiInUnprepareHeader(in_, &header_, sizeof(MIDIHDR)), MIDIERR_STILLPLAYING);
  EXPECT_EQ(midiInReset(in_), MMSYSERR_NOERROR);
  ASSERT_TRUE(WaitForDeliveryIdle(10s));

  const auto seen = HeaderRecorder::Instance().Seen();
  ASSERT_EQ(seen.size(), 1u) << "the reset hands the queued header back through the callback";
  EXPECT_THAT(seen[0].bytes, IsEmpty());
  EXPECT_NE(seen[0].thread, std::this_thread::get_id());
  EXPECT_EQ(midiInUnprepareHeader(in_, &header_, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
  EXPECT_EQ(midiInUnprepareHeader(in_, &header_, sizeof(MIDIHDR)), MMSYSERR_NOERROR) << "also when not prepared";
  EXPECT_EQ(midiInClose(in_), MMSYSERR_NOERROR);
  EXPECT_EQ(midiInClose(in_), MMSYSERR_INVALHANDLE) << "a closed handle is refused, not followed";
  in_ = nullptr;
}

TEST_P(ServiceHeaderTest, QueuingAQueuedHeaderAgainIsRefusedAndChangesNothing) {
  HeaderRecorder::Instance().Reset(false);
  ASSERT_EQ(midiInAddBuffer(in_, &header_, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
  EXPECT_NE(midiInAddBuffer(in_, &header_, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
  ASSERT_EQ(midiInReset(in_), MMSYSERR_NOERROR);
  ASSERT_TRUE(WaitForDeliveryIdle(10s));
  EXPECT_EQ(HeaderRecorder::Instance().Seen().size(), 1u) << "queued once, handed back once";
}

TEST_P(ServiceHeaderTest, AStopHandsBackAPartlyFilledHeader) {
  HeaderRecorder::Instance().Reset(false);
  ASSERT_EQ(midiInAddBuffer(in_, &header_, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
  ASSERT_EQ(midiInStart(in_), MMSYSERR_NOERROR);
  backend_->DeliverInput("A", {0xF0, 0x01});
  Settle();
  EXPECT_THAT(HeaderRecorder::Instance().Pieces(), IsEmpty()) << "two bytes do not fill the header";
  ASSERT_EQ(midiInStop(in_), MMSYSERR_NOERROR);
  ASSERT_TRUE(WaitForDeliveryIdle(10s));
  EXPECT_THAT(HeaderRecorder::Instance().Pieces(), ElementsAre(Bytes{0xF0, 0x01}));
}

TEST_P(ServiceHeaderTest, AnUnpreparedHeaderCannotBeQueued) {
  MIDIHDR other{};
  other.lpData = buffer_;
  other.dwBufferLength = 4;
  EXPECT_EQ(midiInAddBuffer(in_, &other, sizeof(MIDIHDR)), MIDIERR_UNPREPARED);
}

TEST_P(ServiceHeaderTest, OpeningAnOpenPortAgainIsRefused) {
  HMIDIIN second = nullptr;
  EXPECT_EQ(midiInOpen(&second, 0, reinterpret_cast<DWORD_PTR>(&HeaderRecorder::Callback), 0, CALLBACK_FUNCTION),
            MMSYSERR_ALLOCATED);
  EXPECT_EQ(second, nullptr);
}

INSTANTIATE_TEST_SUITE_P(BothInputPaths, ServiceHeaderTest, ::testing::Values(InputPath::Sink, InputPath::Pulled),
                         PathName);

// ---- the port layer end to end ----

class ServiceFlowTest : public PortLayerTest, public ::testing::WithParamInterface<InputPath> {
 protected:
  void SetUp() override { backend_->SetPulledInput(GetParam() == InputPath::Pulled); }
  void OpenPair() {
    CMidiDevice& device = Device();
    device.EnumDevices();
    ASSERT_EQ(OpenInputPort(device, 0), MMSYSERR_NOERROR);
    ASSERT_EQ(OpenOutputPort(device, 0), MMSYSERR_NOERROR);
    ASSERT_EQ(device.StartInput(), 1);
  }
};

TEST_P(ServiceFlowTest, RepliesToAProbeReachTheHandlerWholeAndInOrder) {
  backend_->AddPort("Pyrlen P61");
  backend_->AttachPeer("Pyrlen P61", [](std::span<const std::uint8_t> message) {
    EXPECT_THAT(Bytes(message.begin(), message.end()), ElementsAreArray(PROBE));
    return std::vector<ScriptedReply>{{ACK, 0ms}, {DEVICE_INFO, 5ms}};
  });
  g_pfnOnMessage = &MessageRecorder::Handler;
  OpenPair();

  EXPECT_EQ(Device().SendSysEx(PROBE.data(), static_cast<std::int32_t>(PROBE.size())), 1);

  ASSERT_TRUE(MessageRecorder::Instance().WaitForCount(2));
  EXPECT_THAT(MessageRecorder::Instance().Messages(), ElementsAre(ACK, DEVICE_INFO));
  EXPECT_TRUE(MessageRecorder::Instance().AllFromAssemblyStart());
}

// StartInput's steps with the time between midiInStart and the clearing of
// the stopping flag stretched: a reply that arrives just then must neither be
// dropped with its header left unqueued (input would stop for good) nor be
// lost; it is handed over once the flag is clear.
TEST_P(ServiceFlowTest, AReplyBetweenTheStartAndTheClearingOfTheFlagIsKept) {
  backend_->AddPort("A");
  g_pfnOnMessage = &MessageRecorder::Handler;
  CMidiDevice& device = Device();
  device.EnumDevices();
  ASSERT_EQ(OpenInputPort(device, 0), MMSYSERR_NOERROR);
  g_bInStopping = 1;  // as every stop leaves it
  g_inHeader.lpData = reinterpret_cast<char*>(g_pInChunk);
  g_inHeader.dwBufferLength = MIDI_IN_CHUNK_LEN;
  ASSERT_EQ(midiInPrepareHeader(g_hInPort, &g_inHeader, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
  ASSERT_EQ(midiInAddBuffer(g_hInPort, &g_inHeader, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
  ASSERT_EQ(midiInStart(g_hInPort), MMSYSERR_NOERROR);
  backend_->DeliverInput("A", ACK);
  ASSERT_TRUE(backend_->WaitUntilDelivered(10s));
  std::this_thread::sleep_for(100ms);  // no call into the service: the window stays open
  device.m_nInState = IN_STARTED;
  g_bInStopping = 0;

  backend_->DeliverInput("A", DEVICE_INFO);
  ASSERT_TRUE(MessageRecorder::Instance().WaitForCount(2));
  EXPECT_THAT(MessageRecorder::Instance().Messages(), ElementsAre(ACK, DEVICE_INFO));
}

TEST_P(ServiceFlowTest, RepliesComeNoEarlierThanTheirDelayAfterTheSend) {
  backend_->AddPort("A");
  backend_->AttachPeer("A", [](std::span<const std::uint8_t>) { return std::vector<ScriptedReply>{{ACK, 150ms}}; });
  g_pfnOnMessage = &MessageRecorder::Handler;
  OpenPair();

  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(Device().SendSysEx(PROBE.data(), static_cast<std::int32_t>(PROBE.size())), 1);
  ASSERT_TRUE(MessageRecorder::Instance().WaitForCount(1));
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 150ms);
}

TEST_P(ServiceFlowTest, RepliesToOnePortKeepTheirOrderEvenWhenALaterOneHasAShorterDelay) {
  backend_->AddPort("A");
  backend_->AttachPeer("A", [](std::span<const std::uint8_t>) {
    return std::vector<ScriptedReply>{{DEVICE_INFO, 80ms}, {ACK, 0ms}};
  });
  g_pfnOnMessage = &MessageRecorder::Handler;
  OpenPair();
  ASSERT_EQ(Device().SendSysEx(PROBE.data(), static_cast<std::int32_t>(PROBE.size())), 1);
  ASSERT_TRUE(MessageRecorder::Instance().WaitForCount(2));
  EXPECT_THAT(MessageRecorder::Instance().Messages(), ElementsAre(DEVICE_INFO, ACK));
}

TEST_P(ServiceFlowTest, AMessageCutOffByAStopDoesNotSpoilTheNextOne) {
  backend_->AddPort("A");
  g_pfnOnMessage = &MessageRecorder::Handler;
  OpenPair();
  backend_->DeliverInput("A", Bytes(ACK.begin(), ACK.begin() + 8));
  ASSERT_TRUE(backend_->WaitUntilDelivered(10s));
  ASSERT_TRUE(WaitForDeliveryIdle(10s));
  ASSERT_EQ(Device().StopInput(), 1);
  ASSERT_TRUE(WaitForDeliveryIdle(10s));
  ASSERT_EQ(Device().StartInput(), 1);

  backend_->DeliverInput("A", DEVICE_INFO);
  ASSERT_TRUE(MessageRecorder::Instance().WaitForCount(1));
  ASSERT_TRUE(WaitForDeliveryIdle(10s));
  EXPECT_THAT(MessageRecorder::Instance().Messages(), ElementsAre(DEVICE_INFO));
}

// Counts whole messages and lets a test wait for a count without polling:
// a round trip takes far less than a poll's sleep.
class CountingHandler {
 public:
  static CountingHandler& Instance() {
    static CountingHandler h;
    return h;
  }
  static void Handler(const unsigned char* /*message*/, std::int32_t /*length*/) {
    CountingHandler& self = Instance();
    std::lock_guard lock(self.mutex_);
    ++self.count_;
    self.changed_.notify_all();
  }
  void Reset() {
    std::lock_guard lock(mutex_);
    count_ = 0;
  }
  bool WaitForCount(int count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return count_ >= count; });
  }
  int Count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

// Each reply is sent as soon as the trace has seen the one before it, while
// the delivery thread still hands that one's pieces to the handler, then
// looks for more work and goes back to sleep: replies land all over that
// stretch, the window where a wake-up can be lost included. The thread's
// wait has no time limit, so a lost wake-up leaves a reply undelivered for
// good and the wait for it fails (after 10 s, far beyond a round trip on a
// loaded machine). Whole replies and 3-byte pieces alternate: one wake-up
// per reply, or four.
TEST_P(ServiceFlowTest, EveryReplyWakesTheDeliveryThreadAlsoWhenItComesJustAsTheThreadGoesToSleep) {
  CountingHandler& handler = CountingHandler::Instance();
  handler.Reset();
  backend_->AddPort("A");
  g_pfnOnMessage = &CountingHandler::Handler;
  OpenPair();
  std::mutex mutex;
  std::condition_variable traced_more;
  int traced = 0;
  auto& core = detail::ServiceCore::Instance();
  core.SetMessageObserver([&](bool outgoing, std::span<const std::uint8_t>) {
    if (outgoing) return;
    std::lock_guard lock(mutex);
    ++traced;
    traced_more.notify_all();
  });
  // Also when an assertion ends the test early: the observer uses its locals.
  struct ObserverCleared {
    ~ObserverCleared() { detail::ServiceCore::Instance().SetMessageObserver({}); }
  } cleared;
  constexpr int ROUNDS = 20000;
  for (int i = 1; i <= ROUNDS; ++i) {
    backend_->SetPieceSize(i % 2 == 0 ? 0 : 3);
    backend_->DeliverInput("A", ACK);
    std::unique_lock lock(mutex);
    ASSERT_TRUE(traced_more.wait_for(lock, 10s, [&] { return traced >= i; }))
        << "reply " << i << " of " << ROUNDS << " was not taken";
  }
  EXPECT_TRUE(handler.WaitForCount(ROUNDS, 10s)) << handler.Count() << " of " << ROUNDS << " replies handled";
  EXPECT_EQ(backend_->PulledBytesLost(), 0u);
}

// A reply handler that holds its message until released, like the hold in
// DEVICE_READY, and counts how many run at once.
class HoldingHandler {
 public:
  static HoldingHandler& Instance() {
    static HoldingHandler h;
    return h;
  }
  static void Handler(const unsigned char* message, std::int32_t length) {
    HoldingHandler& self = Instance();
    const int inside = ++self.inside_;
    int seen = self.most_inside_.load();
    while (inside > seen && !self.most_inside_.compare_exchange_weak(seen, inside)) {
    }
    self.messages_.fetch_add(1);
    {
      std::lock_guard lock(self.mutex_);
      self.lengths_.push_back(length);
      self.first_bytes_.push_back(message[9]);
    }
    while (self.hold_.load()) Sleep(100);
    --self.inside_;
  }
  void Reset() {
    hold_ = true;
    inside_ = 0;
    most_inside_ = 0;
    messages_ = 0;
    std::lock_guard lock(mutex_);
    lengths_.clear();
    first_bytes_.clear();
  }
  std::atomic<bool> hold_{true};
  std::atomic<int> inside_{0};
  std::atomic<int> most_inside_{0};
  std::atomic<int> messages_{0};
  std::mutex mutex_;
  std::vector<std::int32_t> lengths_;
  std::vector<std::uint8_t> first_bytes_;
};

TEST_P(ServiceFlowTest, StopCloseAndReopenNeverWaitForAHeldHandlerAndItIsNeverEnteredTwice) {
  HoldingHandler& handler = HoldingHandler::Instance();
  handler.Reset();
  backend_->AddPort("A");
  g_pfnOnMessage = &HoldingHandler::Handler;
  OpenPair();
  CMidiDevice& device = Device();

  backend_->DeliverInput("A", ACK);
  ASSERT_TRUE(pyrlen::test::WaitFor([&] { return handler.messages_.load() == 1; }, 10s));

  // The handler holds its message on the delivery thread. None of these may wait for it.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(device.StopInput(), 1);
  EXPECT_EQ(device.CloseOutput(), 1);
  EXPECT_EQ(device.CloseInput(), 1);
  ASSERT_EQ(OpenInputPort(device, 0), MMSYSERR_NOERROR);
  ASSERT_EQ(OpenOutputPort(device, 0), MMSYSERR_NOERROR);
  EXPECT_EQ(device.StartInput(), 1);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 5s) << "the port operations waited for the held handler";
  EXPECT_EQ(handler.inside_.load(), 1) << "still held";

  // Input for the reopened port waits behind the held message.
  backend_->DeliverInput("A", DEVICE_INFO);
  ASSERT_TRUE(backend_->WaitUntilDelivered(10s));
  EXPECT_EQ(handler.messages_.load(), 1);

  handler.hold_ = false;
  ASSERT_TRUE(pyrlen::test::WaitFor([&] { return handler.messages_.load() == 2; }, 10s));
  ASSERT_TRUE(WaitForDeliveryIdle(10s));
  EXPECT_EQ(handler.most_inside_.load(), 1) << "the handler ran twice at once";
  std::lock_guard lock(handler.mutex_);
  EXPECT_THAT(handler.lengths_, ElementsAre(11, 17));
  EXPECT_THAT(handler.first_bytes_, ElementsAre(0x04, 0x02));
  // Three pieces of the acknowledgement (the last re-queued only after the
  // hold, onto the reopened port where StartInput had queued the header
  // already), then five of the device-info reply.
  const auto callbacks = backend_->CallbackLog();
  EXPECT_EQ(std::count(callbacks.begin(), callbacks.end(), "midiInAddBuffer"), 3 + 5);
}

// A callback that was running when the port was stopped and reset queues its
// header again as it ends. Windows' reset waits for that callback and hands
// the header back then ("midiInReset function", learn.microsoft.com); here
// the reset does not wait, and the header queued late goes back at once, so
// the close right after finds it unqueued: no "midiInUnprepareHeader failed".
// An update closes its ports the moment the last reply is handled, while the
// callback that brought it may still be on its way out.
TEST_P(ServiceFlowTest, AHeaderQueuedAgainByACallbackRunningThroughAResetDoesNotKeepThePortOpen) {
  HoldingHandler& handler = HoldingHandler::Instance();
  handler.Reset();
  backend_->AddPort("A");
  g_pfnOnMessage = &HoldingHandler::Handler;
  OpenPair();
  CMidiDevice& device = Device();

  backend_->DeliverInput("A", ACK);
  ASSERT_TRUE(pyrlen::test::WaitFor([&] { return handler.messages_.load() == 1; }, 10s));
  ASSERT_EQ(device.StopInput(), 1);
  handler.hold_ = false;
  ASSERT_TRUE(WaitForDeliveryIdle(10s));
  backend_->ClearLog();

  EXPECT_EQ(device.CloseInput(), 1);
  EXPECT_THAT(backend_->Log(), ElementsAre("midiInUnprepareHeader", "midiInClose"));
  EXPECT_THAT(shown_.Texts(), IsEmpty());
  EXPECT_EQ(device.m_nInState, IN_CLOSED);
}

// Bytes that come while the port is stopped are not recorded, also when the
// delivery thread, held in the handler, could not take them before the port
// was started again: a pulled input keeps them until then, and the start
// must not count them as its own.
TEST_P(ServiceFlowTest, BytesThatComeWhileStoppedAreNotRecordedAlsoWhileTheDeliveryThreadIsHeld) {
  HoldingHandler& handler = HoldingHandler::Instance();
  handler.Reset();
  backend_->AddPort("A");
  g_pfnOnMessage = &HoldingHandler::Handler;
  OpenPair();
  CMidiDevice& device = Device();

  backend_->DeliverInput("A", ACK);
  ASSERT_TRUE(pyrlen::test::WaitFor([&] { return handler.messages_.load() == 1; }, 10s));
  ASSERT_EQ(device.StopInput(), 1);
  backend_->DeliverInput("A", DEVICE_INFO);
  ASSERT_TRUE(backend_->WaitUntilDelivered(10s));
  ASSERT_EQ(device.StartInput(), 1);
  backend_->DeliverInput("A", ACK);
  ASSERT_TRUE(backend_->WaitUntilDelivered(10s));
  EXPECT_EQ(handler.inside_.load(), 1) << "still held";

  handler.hold_ = false;
  ASSERT_TRUE(pyrlen::test::WaitFor([&] { return handler.messages_.load() >= 2; }, 10s));
  ASSERT_TRUE(WaitForDeliveryIdle(10s));
  std::lock_guard lock(handler.mutex_);
  EXPECT_THAT(handler.lengths_, ElementsAre(11, 11)) << "the device-info reply came while the port was stopped";
  EXPECT_THAT(handler.first_bytes_, ElementsAre(0x04, 0x04));
}

// ---- a port that vanishes ----

TEST_P(ServiceFlowTest, AVanishedDeviceGivesErrorResultsAndTheLayerStaysUsable) {
  backend_->AddPort("A");
  backend_->AddPort("B");
  g_pfnOnMessage = &MessageRecorder::Handler;
  OpenPair();
  CMidiDevice& device = Device();

  backend_->RemovePort("A");

  EXPECT_EQ(device.SendSysEx(PROBE.data(), static_cast<std::int32_t>(PROBE.size())), 0);
  EXPECT_EQ(device.StopInput(), 1);
  EXPECT_EQ(device.StartInput(), 0) << "nothing to start on";
  EXPECT_EQ(device.CloseOutput(), 1);
  EXPECT_EQ(device.CloseInput(), 1);
  EXPECT_THAT(shown_.Texts(), IsEmpty());

  device.EnumDevices();
  ASSERT_EQ(device.InPorts().size(), 1u);
  EXPECT_EQ(device.InPorts()[0].strName, "B");
  EXPECT_EQ(OpenInputPort(device, 0), MMSYSERR_NOERROR);
}

TEST_P(ServiceFlowTest, AnIdFromBeforeTheDeviceVanishedNoLongerOpens) {
  backend_->AddPort("A");
  Device().EnumDevices();
  backend_->RemovePort("A");
  EXPECT_NE(OpenInputPort(Device(), 0), MMSYSERR_NOERROR);
  EXPECT_NE(OpenOutputPort(Device(), 0), MMSYSERR_NOERROR);
  EXPECT_EQ(Device().m_nInState, IN_CLOSED);
}

TEST_P(ServiceFlowTest, ASecondMessageCannotBeTakenBeforeTheFirstIsUnprepared) {
  backend_->AddPort("A");
  OpenPair();
  MIDIHDR header{};
  header.lpData = const_cast<char*>(reinterpret_cast<const char*>(PROBE.data()));
  header.dwBufferLength = static_cast<DWORD>(PROBE.size());
  ASSERT_EQ(midiOutPrepareHeader(g_hOutPort, &header, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
  ASSERT_EQ(midiOutLongMsg(g_hOutPort, &header, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
  EXPECT_EQ(midiOutLongMsg(g_hOutPort, &header, sizeof(MIDIHDR)), MIDIERR_NOTREADY);
  EXPECT_EQ(midiOutUnprepareHeader(g_hOutPort, &header, sizeof(MIDIHDR)), MMSYSERR_NOERROR);
  EXPECT_EQ(midiOutLongMsg(g_hOutPort, &header, sizeof(MIDIHDR)), MIDIERR_UNPREPARED);
}

// Opening checks its arguments the same way in both directions, and only
// after the call is in the log. A function callback of 0 is refused for an
// input port, which hands every header back through it, and accepted for an
// output port, which calls nothing back: the device connection opens its
// output port just so.
TEST_P(ServiceFlowTest, OpeningChecksItsArgumentsTheSameWayInBothDirections) {
  backend_->AddPort("A");
  ASSERT_EQ(midiInGetNumDevs(), 1u);
  ASSERT_EQ(midiOutGetNumDevs(), 1u);
  const auto proc = reinterpret_cast<DWORD_PTR>(&HeaderRecorder::Callback);
  constexpr DWORD UNKNOWN_FLAG = 0x00050000;
  struct Case {
    const char* description;
    bool input;
    DWORD_PTR callback;
    DWORD flags;
    MMRESULT expected;
  };
  const Case cases[] = {
      {"input, function callback 0", true, 0, CALLBACK_FUNCTION, MMSYSERR_INVALPARAM},
      {"output, function callback 0", false, 0, CALLBACK_FUNCTION, MMSYSERR_NOERROR},
      {"input, unknown flag", true, proc, UNKNOWN_FLAG, MMSYSERR_INVALFLAG},
      {"output, unknown flag", false, 0, UNKNOWN_FLAG, MMSYSERR_INVALFLAG},
      {"input, no callback", true, 0, CALLBACK_NULL, MMSYSERR_NOERROR},
      {"output, no callback", false, 0, CALLBACK_NULL, MMSYSERR_NOERROR},
      {"input, function callback", true, proc, CALLBACK_FUNCTION, MMSYSERR_NOERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    backend_->ClearLog();
    if (c.input) {
      auto in = reinterpret_cast<HMIDIIN>(0x1);
      EXPECT_EQ(midiInOpen(&in, 0, c.callback, 0, c.flags), c.expected);
      EXPECT_THAT(backend_->Log(), ElementsAre("midiInOpen(0)"));
      EXPECT_EQ(in != nullptr, c.expected == MMSYSERR_NOERROR);
      if (in != nullptr) {
        EXPECT_EQ(midiInClose(in), MMSYSERR_NOERROR);
      }
    } else {
      auto out = reinterpret_cast<HMIDIOUT>(0x1);
      EXPECT_EQ(midiOutOpen(&out, 0, c.callback, 0, c.flags), c.expected);
      EXPECT_THAT(backend_->Log(), ElementsAre("midiOutOpen(0)"));
      EXPECT_EQ(out != nullptr, c.expected == MMSYSERR_NOERROR);
      if (out != nullptr) {
        EXPECT_EQ(midiOutClose(out), MMSYSERR_NOERROR);
      }
    }
  }
}

// Whoever clears the observer may let go of what it uses right after: the
// change waits for a call of the old observer still running on the delivery
// thread, and an observer that clears itself does not wait for itself.
TEST_P(ServiceFlowTest, ClearingTheObserverWaitsForACallStillRunning) {
  backend_->AddPort("A");
  g_pfnOnMessage = &MessageRecorder::Handler;
  OpenPair();
  auto& core = detail::ServiceCore::Instance();
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  core.SetMessageObserver([&entered, released](bool outgoing, std::span<const std::uint8_t>) {
    if (outgoing) return;
    entered.set_value();
    released.wait();
  });
  backend_->DeliverInput("A", ACK);
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);

  std::atomic<bool> returned{false};
  std::thread clearing([&] {
    core.SetMessageObserver({});
    returned = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned) << "returned while the old observer was still running";
  release.set_value();
  clearing.join();
  EXPECT_TRUE(returned);

  std::atomic<int> calls{0};
  core.SetMessageObserver([&calls, &core](bool outgoing, std::span<const std::uint8_t>) {
    if (outgoing) return;
    ++calls;
    core.SetMessageObserver({});
  });
  backend_->DeliverInput("A", ACK);
  ASSERT_TRUE(MessageRecorder::Instance().WaitForCount(2));
  EXPECT_EQ(calls, 1);
}

INSTANTIATE_TEST_SUITE_P(BothInputPaths, ServiceFlowTest, ::testing::Values(InputPath::Sink, InputPath::Pulled),
                         PathName);

}  // namespace
}  // namespace pyrlen::midi::test
