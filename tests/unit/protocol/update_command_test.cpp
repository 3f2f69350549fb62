// The whole Update command in one process: the real connection object and
// port layer over the scripted MIDI service, with virtual controllers as peers,
// on a stepped clock: every wait of the protocol is exact to the millisecond
// and takes no real time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "midi/midi_device.h"
#include "midi/testing/scripted_backend.h"
#include "midi/testing/service_control.h"
#include "platform/ui_pump.h"
#include "protocol/midi_trans.h"
#include "protocol/reply_handler.h"
#include "protocol/sysex_messages.h"
#include "protocol/update_procedure.h"
#include "sim/controller.h"
#include "platform/unit_lock.h"
#include "tests/unit/protocol/stepped_service.h"

namespace {

using namespace std::chrono_literals;
using pyrlen::midi::ScriptedBackend;
using pyrlen::midi::ScriptedReply;
using pyrlen::sim::Controller;
using pyrlen::sim::Faults;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Bytes = std::vector<std::uint8_t>;

struct Shown {
  std::string text;
  int in_state;   // port states at the moment the message was shown
  int out_state;
  bool operator==(const Shown&) const = default;
};
void PrintTo(const Shown& s, std::ostream* os) { *os << '"' << s.text << "\" in=" << s.in_state << " out=" << s.out_state; }

class RecordingView final : public CUpdateView {
 public:
  void SetProgressRange(std::uint32_t count) override { range = count; }
  void SetProgressPos(std::uint32_t p) override { pos = p; }
  std::uint32_t GetProgressPos() override { return pos; }
  void ShowMessage(const char* text) override {
    shown.push_back({text, g_pMidiDevice ? g_pMidiDevice->m_nInState : -1,
                     g_pMidiDevice ? g_pMidiDevice->m_nOutState : -1});
    // A window's message box dispatches handlers while it is up.
    if (on_show) on_show(text);
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const auto& s : shown) out.push_back(s.text);
    return out;
  }
  std::uint32_t range = 0;
  std::uint32_t pos = 0;
  void Trace(std::string_view step) override {
    if (on_trace) on_trace(step);
  }
  std::vector<Shown> shown;
  std::function<void(std::string_view)> on_show;
  std::function<void(std::string_view)> on_trace;
};

Bytes MakeImage(std::size_t n) {
  Bytes image(n);
  for (std::size_t i = 0; i < n; ++i) image[i] = static_cast<std::uint8_t>((i * 131 + 7) ^ (i >> 8));
  return image;
}

// Faults with one setting made, for the tables of cases.
template <typename Set>
Faults FaultsWith(Set set) {
  Faults f;
  set(f);
  return f;
}

bool IsDataPacket(std::span<const std::uint8_t> m) { return m.size() > 9 && m[9] == 0x03; }
bool IsWriteRequest(std::span<const std::uint8_t> m) { return m.size() > 9 && m[9] == 0x02; }
bool IsProbe(std::span<const std::uint8_t> m) { return m.size() > 9 && m[9] == 0x01; }

// Stands between the port and the controller, for faults the controller's own
// settings do not express: messages lost on the way, replies lost or added.
using Wrapper = std::function<std::optional<std::vector<ScriptedReply>>(std::span<const std::uint8_t> message)>;

// The scripted service with controllers as peers, on the machine's clock.
class UpdateCommandOnTheMachinesClock : public ::testing::Test {
 protected:
  void TearDown() override { g_nStopRequest.store(0); }
  void SetUp() override {
    ASSERT_EQ(AllocPacketBuffer(), 1);
    backend_->SetPieceSize(4);
  }

  // A controller on a port pair of this name. When a wrapper answers for a
  // message, the controller never sees that message.
  std::shared_ptr<Controller> AddController(const std::string& name, Faults faults = {}, Wrapper wrapper = {}) {
    auto controller = std::make_shared<Controller>(faults);
    backend_->AddPort(name);
    backend_->AttachPeer(name, [this, controller, name, wrapper](std::span<const std::uint8_t> message) {
      // A controller that vanished answered its last packet; its ports go
      // away now, before anything else reaches it.
      if (controller->Vanished()) {
        backend_->RemovePort(name);
        return std::vector<ScriptedReply>{};
      }
      if (wrapper) {
        if (auto replaced = wrapper(message)) return *replaced;
      }
      std::vector<ScriptedReply> out;
      for (auto& r : controller->OnMessage(message)) out.push_back({std::move(r.bytes), r.delay});
      return out;
    });
    return controller;
  }

  // The outcome; the whole report stays in report_.
  UpdateOutcome Run(CMidiTrans& trans, const Bytes& image) {
    report_ = RunUpdateCommand(trans, view_, image.data(), static_cast<std::int32_t>(image.size()));
    return report_.m_eOutcome;
  }

  std::size_t CountSent(const std::string& name, bool (*kind)(std::span<const std::uint8_t>)) const {
    std::size_t n = 0;
    for (const auto& m : backend_->Sent(name))
      if (kind(m)) ++n;
    return n;
  }

  std::shared_ptr<ScriptedBackend> backend_ = std::make_shared<ScriptedBackend>();
  pyrlen::midi::ScopedBackend scoped_{backend_};
  RecordingView view_;
  CUpdateReport report_;
};

// The same on a stepped clock: what the tests below check of time holds to
// the millisecond, whatever the machine's load.
class UpdateCommand : public UpdateCommandOnTheMachinesClock {
 protected:
  // The tick count wraps 200 ms into the test, inside the first packet's window.
  pyrlen::test::SteppedService stepped_{*backend_, 0xFFFFFFFFu - 199};
  pyrlen::test::SteppedClock& clock_ = stepped_.Clock();
};

// One update on real time shows that the machine's clock serves the
// protocol as well: each wait is woken by its answer. An update of 40 packets
// whose waits were not woken would sit out every window, 100 ms + 50 ms +
// 40 x 200 ms; woken, it takes a small part of that even on a loaded machine.
TEST_F(UpdateCommandOnTheMachinesClock, AnUpdateSucceedsWithItsWaitsWokenByTheAnswers) {
  auto controller = AddController("Pyrlen");
  const Bytes image = MakeImage(40 * 512);
  CMidiTrans trans;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Run(trans, image), UpdateOutcome::Success);
  EXPECT_LT(std::chrono::steady_clock::now() - start, (100ms + 50ms + 40 * 200ms) / 4);
  EXPECT_THAT(view_.Texts(), ElementsAre(MSG_UPDATE_OK));
  EXPECT_EQ(controller->ReceivedImage(), image);
}

// A window's handler, dispatched by the UI pump inside one of the command's
// waits or by the success message's box, ends the command there (the session
// ends, and the process with the handler): the packet in flight is still
// answered and counted, the ports are closed before the handler returns, and
// the report says where it stopped. Here the command goes on afterwards, as it
// never does under the window; it sends nothing more (what it would show, the
// window does not: a stop is requested).
TEST_F(UpdateCommandOnTheMachinesClock, EndedFromWithinOneOfItsWaits) {
  struct Case {
    std::uint32_t k;   // packets seen when it ends
    bool success_box;  // from the success message's box rather than a wait
  };
  for (const Case c : {Case{0, false}, Case{2, false}, Case{4, false}, Case{4, true}}) {
    const std::uint32_t k = c.k;
    SCOPED_TRACE(c.success_box ? std::string("ended from the success message's box")
                               : "ended while packet " + std::to_string(k) + " is in flight (0: during the search)");
    view_ = RecordingView{};
    const std::string name = "Pyrlen within " + std::to_string(k) + (c.success_box ? " box" : "");
    auto packets_seen = std::make_shared<std::atomic<std::uint32_t>>(0);
    auto controller = AddController(name, {}, [packets_seen](std::span<const std::uint8_t> m) {
      if (IsDataPacket(m)) ++*packets_seen;
      return std::optional<std::vector<ScriptedReply>>();
    });
    const Bytes image = MakeImage(4 * 512 - 7);
    std::optional<CUpdateReport> within;
    std::optional<bool> ports_closed;
    const auto end_within = [&] {
      g_nStopRequest.store(STOP_SESSION_END);
      pyrlen::SetUiPump({});
      within = EndUpdateFromWithin();
      ports_closed = g_pMidiDevice->m_nInState == IN_CLOSED && g_pMidiDevice->m_nOutState == OUT_CLOSED;
    };
    if (c.success_box) {
      view_.on_show = [&](std::string_view text) {
        if (!within && text == MSG_UPDATE_OK) end_within();
      };
    } else {
      pyrlen::SetUiPump([&] {
        if (within || packets_seen->load() != k || (k == 0 && g_pMidiDevice->m_nOutState != OUT_OPEN)) return;
        end_within();
      });
    }
    CMidiTrans trans;
    const UpdateOutcome outcome = Run(trans, image);
    pyrlen::SetUiPump({});
    ASSERT_TRUE(within.has_value());
    EXPECT_EQ(ports_closed, true);
    EXPECT_EQ(controller->ReceivedImage().size(), std::min<std::size_t>(k * 512, image.size()));
    if (k < 4) {
      EXPECT_EQ(within->m_eOutcome, UpdateOutcome::Interrupted);
      EXPECT_EQ(within->m_eStep, UpdateStep::Interrupted);
      EXPECT_EQ(within->m_nStopRequest, STOP_SESSION_END);
      EXPECT_EQ(within->m_nPacket, k == 0 ? 0u : k + 1);
      EXPECT_EQ(within->m_nAcknowledged, k);
      EXPECT_EQ(within->m_nOffset, k * 512u);
      EXPECT_NE(outcome, UpdateOutcome::Success);
    } else {
      // The last packet was in flight: the image is whole and accepted.
      EXPECT_EQ(within->m_eOutcome, UpdateOutcome::Success);
      EXPECT_EQ(controller->ReceivedImage(), image);
    }
    EXPECT_EQ(CountSent(name, IsDataPacket), k) << "nothing is sent after the packet in flight";
    g_nStopRequest.store(0);
    backend_->RemovePort(name);
  }
  // Outside a command there is nothing to end.
  EXPECT_EQ(EndUpdateFromWithin().m_eStep, UpdateStep::Search);
}

TEST_F(UpdateCommand, ImagesArriveWholeInPacketsOf512) {
  struct Case {
    std::size_t size;
    std::uint32_t packets;
  };
  for (const Case c : {Case{1, 1}, Case{512, 1}, Case{513, 2}, Case{1000, 2}, Case{4096, 8}}) {
    SCOPED_TRACE("image of " + std::to_string(c.size) + " bytes");
    view_ = RecordingView{};
    const std::string name = "Pyrlen " + std::to_string(c.size);
    auto controller = AddController(name);
    const Bytes image = MakeImage(c.size);
    CMidiTrans trans;
    EXPECT_EQ(Run(trans, image), UpdateOutcome::Success);
    // The success box is shown while the ports are still open.
    EXPECT_THAT(view_.shown, ElementsAre(Shown{MSG_UPDATE_OK, IN_STARTED, OUT_OPEN}));
    EXPECT_EQ(view_.range, c.packets);
    EXPECT_EQ(view_.pos, c.packets);
    EXPECT_EQ(CountSent(name, IsDataPacket), c.packets);
    EXPECT_EQ(controller->ReceivedImage(), image);
    EXPECT_TRUE(controller->ImageAccepted());
    EXPECT_EQ(g_pMidiDevice->m_nInState, IN_CLOSED);
    EXPECT_EQ(g_pMidiDevice->m_nOutState, OUT_CLOSED);
    backend_->RemovePort(name);
  }
}

TEST_F(UpdateCommand, EveryFailureShowsItsMessagesInOrderWithPortsClosedFirst) {
  auto nakAlways = [] {
    Faults f;
    f.nak_packets = {2};
    f.always = true;
    return f;
  };
  struct Case {
    std::string description;
    Faults faults;
    std::vector<std::string> texts;
    UpdateOutcome outcome;
    std::uint32_t acknowledged;  // progress position at the end
  };
  const std::vector<Case> cases = {
      {"probe refused", FaultsWith([](Faults& f) { f.probe = pyrlen::sim::ProbeAnswer::kRefuse; }), {MSG_NO_DEVICE},
       UpdateOutcome::NoDevice, 0},
      {"probe ignored", FaultsWith([](Faults& f) { f.probe = pyrlen::sim::ProbeAnswer::kIgnore; }), {MSG_NO_DEVICE},
       UpdateOutcome::NoDevice, 0},
      {"probe answered after 100 ms", FaultsWith([](Faults& f) { f.probe_delay = 250ms; }), {MSG_NO_DEVICE},
       UpdateOutcome::NoDevice, 0},
      {"write request refused", FaultsWith([](Faults& f) { f.refuse_write = true; }),
       {MSG_WRITE_REQUEST_ERROR, MSG_UPDATE_FAILED}, UpdateOutcome::Failed, 0},
      {"write request answered after 50 ms", FaultsWith([](Faults& f) { f.write_delay = 150ms; }),
       {MSG_WRITE_REQUEST_ERROR, MSG_UPDATE_FAILED}, UpdateOutcome::Failed, 0},
      {"packet 2 refused every time", nakAlways(), {MSG_SEND_PACKET_ERROR, MSG_UPDATE_FAILED}, UpdateOutcome::Failed,
       1},
      {"image rejected", FaultsWith([](Faults& f) { f.verdict = pyrlen::sim::VerdictFault::kAlwaysBad; }),
       {MSG_CHECKSUM_ERROR, MSG_UPDATE_FAILED}, UpdateOutcome::Failed, 3},
      {"no verdict", FaultsWith([](Faults& f) { f.verdict = pyrlen::sim::VerdictFault::kNoVerdict; }),
       {MSG_CHECKSUM_ERROR, MSG_UPDATE_FAILED}, UpdateOutcome::Failed, 3},
      {"verdict later than 100 ms", FaultsWith([](Faults& f) { f.verdict_delay = 400ms; }),
       {MSG_CHECKSUM_ERROR, MSG_UPDATE_FAILED}, UpdateOutcome::Failed, 3},
      {"controller vanishes after one packet", FaultsWith([](Faults& f) { f.vanish_after_packets = 1; }),
       {MSG_SEND_PACKET_ERROR, MSG_UPDATE_FAILED}, UpdateOutcome::Failed, 1},
  };
  const Bytes image = MakeImage(1300);  // three packets
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    view_ = RecordingView{};
    const std::string name = "Pyrlen case " + std::to_string(index++);
    AddController(name, c.faults);
    CMidiTrans trans;
    EXPECT_EQ(Run(trans, image), c.outcome);
    EXPECT_THAT(view_.Texts(), ElementsAreArray(c.texts));
    if (c.texts.size() == 2) {
      // The specific failure is shown with the ports still open, "Update
      // failed!" only after they were closed.
      EXPECT_EQ(view_.shown[0].in_state, IN_STARTED);
      EXPECT_EQ(view_.shown[1], (Shown{MSG_UPDATE_FAILED, IN_CLOSED, OUT_CLOSED}));
    }
    EXPECT_EQ(view_.pos, c.acknowledged);
    EXPECT_EQ(g_pMidiDevice->m_nInState, IN_CLOSED);
    EXPECT_EQ(g_pMidiDevice->m_nOutState, OUT_CLOSED);
    backend_->RemovePort(name);
  }
}

TEST_F(UpdateCommand, NoPortPairMeansNoDeviceWithoutAProbe) {
  backend_->AddInputPort("Keyboard");
  backend_->AddOutputPort("Synth");
  CMidiTrans trans;
  EXPECT_EQ(Run(trans, MakeImage(10)), UpdateOutcome::NoDevice);
  EXPECT_THAT(view_.Texts(), ElementsAre(MSG_NO_DEVICE));
  EXPECT_TRUE(backend_->Sent("Keyboard").empty());
  EXPECT_TRUE(backend_->Sent("Synth").empty());
  EXPECT_EQ(g_nProtoState.load(), PROBE_SENT);
}

TEST_F(UpdateCommand, PortThatWillNotReopenIsAnOpenError) {
  AddController("Pyrlen", {}, [this](std::span<const std::uint8_t> m) -> std::optional<std::vector<ScriptedReply>> {
    // The probe gets through; the port refuses to open again afterwards.
    if (IsProbe(m)) backend_->InjectResult("midiInOpen", MMSYSERR_ALLOCATED, 1);
    return std::nullopt;
  });
  CMidiTrans trans;
  EXPECT_EQ(Run(trans, MakeImage(10)), UpdateOutcome::OpenError);
  EXPECT_THAT(view_.Texts(), ElementsAre(MSG_OPEN_ERROR));
  EXPECT_STREQ(FailureMessage(report_.m_eOutcome, report_.m_eStep), report_.m_pszFailure);
  EXPECT_EQ(g_pMidiDevice->m_nInState, IN_CLOSED);
  EXPECT_EQ(g_pMidiDevice->m_nOutState, OUT_CLOSED);
}

TEST_F(UpdateCommand, EmptyImageSendsNothing) {
  auto controller = AddController("Pyrlen");
  CMidiTrans trans;
  const Bytes empty;
  EXPECT_EQ(Run(trans, empty), UpdateOutcome::NoImage);
  EXPECT_EQ(RunUpdateCommand(trans, view_, nullptr, 0).m_eOutcome, UpdateOutcome::NoImage);
  EXPECT_THAT(view_.Texts(), ElementsAre(MSG_NO_IMAGE, MSG_NO_IMAGE));
  EXPECT_TRUE(backend_->Sent("Pyrlen").empty());
}

// Drops the first `drops` arrivals of data packet `packet` on the way, so the
// controller never sees them and gives no answer.
Wrapper DropPacketArrivals(std::uint32_t packet, int drops) {
  auto seen = std::make_shared<std::uint32_t>(0);
  auto dropped = std::make_shared<int>(0);
  auto last = std::make_shared<Bytes>();
  return [=](std::span<const std::uint8_t> m) -> std::optional<std::vector<ScriptedReply>> {
    if (!IsDataPacket(m)) return std::nullopt;
    const Bytes msg(m.begin(), m.end());
    if (msg != *last) ++*seen;  // a resend repeats the same bytes
    *last = msg;
    if (*seen == packet && *dropped < drops) {
      ++*dropped;
      return std::vector<ScriptedReply>{};
    }
    return std::nullopt;
  };
}

std::string UnconfirmedText(std::uint32_t packet, std::uint32_t packets) {
  char text[UNCONFIRMED_MESSAGE_SIZE];
  FormatUnconfirmedMessage(text, sizeof text, packet, packets);
  return text;
}

TEST_F(UpdateCommand, PacketLostFiveTimesStillGetsThrough) {
  auto controller = AddController("Pyrlen", {}, DropPacketArrivals(2, 5));
  const Bytes image = MakeImage(1536);
  CMidiTrans trans;
  // Silence cannot tell a lost packet from a lost answer, so the image the
  // controller accepted cannot be confirmed, although it arrived whole.
  EXPECT_EQ(Run(trans, image), UpdateOutcome::Unconfirmed);
  EXPECT_THAT(view_.shown, ElementsAre(Shown{UnconfirmedText(2, 3), IN_CLOSED, OUT_CLOSED}));
  EXPECT_EQ(CountSent("Pyrlen", IsDataPacket), 3u + 5u);
  EXPECT_EQ(controller->ReceivedImage(), image);
  EXPECT_EQ(view_.pos, 3u);
}

TEST_F(UpdateCommand, UnconfirmedTextSaysWhatHappenedAndWhatToDo) {
  const std::string text = UnconfirmedText(7, 512);
  EXPECT_THAT(text, ::testing::StartsWith("Update could not be confirmed!"));
  EXPECT_THAT(text, ::testing::HasSubstr("packet 7 of 512 got no answer in time and was sent again"));
  EXPECT_THAT(text, ::testing::HasSubstr("Please run the update again"));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("%")));
  EXPECT_LT(UnconfirmedText(4294967295u, 4294967295u).size() + 1, UNCONFIRMED_MESSAGE_SIZE);
}

// A 1024-byte image whose second half is the first reversed: both packets
// have the same byte sum, so a controller holding packet 1 twice would still
// report a matching image.
Bytes MirroredImage() {
  Bytes image = MakeImage(512);
  image.insert(image.end(), image.rbegin(), image.rend());
  return image;
}

TEST_F(UpdateCommand, AnswersLateByMoreThanTheWindowAreNotCreditedToAResend) {
  // Every packet is answered 210 ms after it arrived, just past its 200 ms
  // window. Taken for the resend's answer, the late acknowledgement of packet 1
  // would make the controller store packet 1 twice and accept it.
  Faults late;
  late.packet_delay = 210ms;
  auto controller = AddController("Pyrlen", late);
  const Bytes image = MirroredImage();
  CMidiTrans trans;
  EXPECT_EQ(Run(trans, image), UpdateOutcome::Success);
  EXPECT_THAT(view_.Texts(), ElementsAre(MSG_UPDATE_OK));
  EXPECT_EQ(controller->ReceivedImage(), image);
  EXPECT_EQ(CountSent("Pyrlen", IsDataPacket), 2u) << "no packet was sent twice";
}

TEST_F(UpdateCommand, OneAnswerUpToASecondLateNeverCausesADuplicate) {
  const Bytes image = MakeImage(3 * 512);
  int index = 0;
  for (const auto late : {210ms, 600ms, 1000ms}) {
    SCOPED_TRACE("answer to packet 2 late by " + std::to_string(late.count()) + " ms");
    view_ = RecordingView{};
    const std::string name = "Pyrlen late " + std::to_string(index++);
    Faults f;
    f.late_answers = {{2, late}};
    auto controller = AddController(name, f);
    CMidiTrans trans;
    EXPECT_EQ(Run(trans, image), UpdateOutcome::Success);
    EXPECT_THAT(view_.Texts(), ElementsAre(MSG_UPDATE_OK));
    EXPECT_EQ(controller->ReceivedImage(), image);
    EXPECT_EQ(CountSent(name, IsDataPacket), 3u);
    backend_->RemovePort(name);
  }
}

TEST_F(UpdateCommand, AnAnswerLaterThanThatIsNeverAPlainSuccess) {
  int index = 0;
  for (const bool mirrored : {false, true}) {
    const Bytes image = mirrored ? MirroredImage() : MakeImage(3 * 512);
    for (const auto late : {1400ms, 2500ms}) {
      SCOPED_TRACE(std::string(mirrored ? "mirrored image" : "three packets") + ", answer to packet 1 late by " +
                   std::to_string(late.count()) + " ms");
      view_ = RecordingView{};
      const std::string name = "Pyrlen later " + std::to_string(index++);
      Faults f;
      f.late_answers = {{1, late}};
      auto controller = AddController(name, f);
      CMidiTrans trans;
      const auto outcome = Run(trans, image);
      EXPECT_NE(outcome, UpdateOutcome::Success);
      EXPECT_THAT(view_.Texts(), ::testing::Not(::testing::Contains(MSG_UPDATE_OK)));
      if (outcome == UpdateOutcome::Unconfirmed) {
        const auto packets = static_cast<std::uint32_t>(image.size() / 512);
        EXPECT_THAT(view_.Texts(), ElementsAre(UnconfirmedText(1, packets)));
      }
      EXPECT_EQ(g_pMidiDevice->m_nInState, IN_CLOSED);
      EXPECT_EQ(g_pMidiDevice->m_nOutState, OUT_CLOSED);
      backend_->RemovePort(name);
    }
  }
}

TEST_F(UpdateCommand, LateRefusalIsAnAnswerNotSilence) {
  // Packet 2 is refused 700 ms after it arrived: the resend follows the
  // refusal, and the controller cannot hold the packet twice.
  Faults f;
  f.nak_packets = {2};
  f.late_answers = {{2, 700ms}};
  auto controller = AddController("Pyrlen", f);
  const Bytes image = MakeImage(3 * 512);
  CMidiTrans trans;
  EXPECT_EQ(Run(trans, image), UpdateOutcome::Success);
  EXPECT_THAT(view_.Texts(), ElementsAre(MSG_UPDATE_OK));
  EXPECT_EQ(CountSent("Pyrlen", IsDataPacket), 4u);
  EXPECT_EQ(controller->ReceivedImage(), image);
}

TEST_F(UpdateCommand, SilenceIsForgottenByTheNextUpdate) {
  auto controller = AddController("Pyrlen", {}, DropPacketArrivals(1, 1));
  const Bytes image = MakeImage(800);
  CMidiTrans trans;
  EXPECT_EQ(Run(trans, image), UpdateOutcome::Unconfirmed);
  EXPECT_THAT(view_.Texts(), ElementsAre(UnconfirmedText(1, 2)));
  view_.shown.clear();
  EXPECT_EQ(Run(trans, image), UpdateOutcome::Success);
  EXPECT_THAT(view_.Texts(), ElementsAre(MSG_UPDATE_OK));
  EXPECT_EQ(controller->ReceivedImage(), image);
}

TEST_F(UpdateCommand, PacketLostSixTimesEndsTheUpdate) {
  AddController("Pyrlen", {}, DropPacketArrivals(2, 6));
  CMidiTrans trans;
  EXPECT_EQ(Run(trans, MakeImage(1536)), UpdateOutcome::Failed);
  EXPECT_THAT(view_.Texts(), ElementsAre(MSG_SEND_PACKET_ERROR, MSG_UPDATE_FAILED));
  EXPECT_EQ(CountSent("Pyrlen", IsDataPacket), 1u + 6u);
  EXPECT_EQ(view_.pos, 1u);
}

// Every wait ends the moment its answer is in, and otherwise lasts its whole
// window: the controller answers each message 7 ms after it arrived, so the
// probe, the write request and each packet take 7 ms, not a multiple of a
// poll. A refusal does not end a window early; silence, and a probe answered
// without its device-info reply, end at the window's end. On the stepped
// clock an update takes exactly that long, also across the wrap of the tick
// count.
TEST_F(UpdateCommand, EachWaitEndsWhenItsAnswerIsInOrItsWindowIsOver) {
  struct Case {
    std::string description;
    Faults faults;
    Wrapper wrapper;
    UpdateOutcome outcome;
    std::chrono::milliseconds duration;
  };
  constexpr auto kAnswer = 7ms;
  constexpr auto kProbe = 100ms, kWrite = 50ms, kWindow = 200ms, kGrace = 1000ms, kSecondLook = 100ms;
  // Probe and write request, each answered after kAnswer.
  constexpr auto kSetup = 2 * kAnswer;
  const auto answering = [kAnswer](const std::function<void(Faults&)>& more = {}) {
    return FaultsWith([&](Faults& f) {
      f.probe_delay = f.write_delay = f.packet_delay = kAnswer;
      if (more) more(f);
    });
  };
  const std::vector<Case> cases = {
      {"three packets, verdict with the last acknowledgement", answering(), {}, UpdateOutcome::Success,
       kSetup + 3 * kAnswer},
      {"verdict 40 ms after the last acknowledgement: the second look ends with it",
       answering([](Faults& f) { f.verdict_delay = 40ms; }), {}, UpdateOutcome::Success, kSetup + 3 * kAnswer + 40ms},
      {"verdict 100 ms after it: just in time for the second look",
       answering([](Faults& f) { f.verdict_delay = 100ms; }), {}, UpdateOutcome::Success,
       kSetup + 3 * kAnswer + kSecondLook},
      {"verdict 101 ms after it: too late", answering([](Faults& f) { f.verdict_delay = 101ms; }), {},
       UpdateOutcome::Failed, kSetup + 3 * kAnswer + kSecondLook},
      {"verdict of a bad image 40 ms after it", answering([](Faults& f) {
         f.verdict_delay = 40ms;
         f.verdict = pyrlen::sim::VerdictFault::kAlwaysBad;
       }),
       {}, UpdateOutcome::Failed, kSetup + 3 * kAnswer + 40ms},
      {"probe acknowledged without the device-info reply: its whole window",
       answering([](Faults& f) { f.no_device_info = true; }), {}, UpdateOutcome::Success,
       kProbe + kAnswer + 3 * kAnswer},
      {"probe refused: its whole window", answering([](Faults& f) { f.probe = pyrlen::sim::ProbeAnswer::kRefuse; }),
       {}, UpdateOutcome::NoDevice, kProbe},
      {"probe ignored: its whole window", answering([](Faults& f) { f.probe = pyrlen::sim::ProbeAnswer::kIgnore; }),
       {}, UpdateOutcome::NoDevice, kProbe},
      {"write request refused: its whole window", answering([](Faults& f) { f.refuse_write = true; }), {},
       UpdateOutcome::Failed, kAnswer + kWrite},
      {"packet 2 refused: its whole window, then the resend", answering([](Faults& f) { f.nak_packets = {2}; }), {},
       UpdateOutcome::Success, kSetup + kAnswer + kWindow + 2 * kAnswer},
      {"packet 2 lost once: the window and the grace period, then the resend", answering(), DropPacketArrivals(2, 1),
       UpdateOutcome::Unconfirmed, kSetup + kAnswer + kWindow + kGrace + 2 * kAnswer},
      {"packet 2 answered 600 ms late: the grace period ends with the answer",
       answering([](Faults& f) { f.late_answers = {{2, 600ms}}; }), {}, UpdateOutcome::Success,
       kSetup + kAnswer + 600ms + kAnswer},
      {"packet 2 lost six times", answering(), DropPacketArrivals(2, 6), UpdateOutcome::Failed,
       kSetup + kAnswer + 6 * (kWindow + kGrace)},
  };
  const Bytes image = MakeImage(1300);  // three packets
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    view_ = RecordingView{};
    const std::string name = "Pyrlen timed " + std::to_string(index++);
    AddController(name, c.faults, c.wrapper);
    CMidiTrans trans;
    const auto start = clock_.Now();
    EXPECT_EQ(Run(trans, image), c.outcome);
    EXPECT_EQ(clock_.Now() - start, c.duration);
    backend_->RemovePort(name);
  }
}

// Each window ends with its last millisecond: an answer due then is seen, one
// a millisecond later is not.
TEST_F(UpdateCommand, AnswersAtTheEdgeOfTheirWindows) {
  struct Case {
    std::string description;
    Faults faults;
    std::vector<std::string> texts;
  };
  const std::vector<Case> cases = {
      {"probe answered 100 ms after it went", FaultsWith([](Faults& f) { f.probe_delay = 100ms; }), {MSG_UPDATE_OK}},
      {"probe answered 101 ms after it went", FaultsWith([](Faults& f) { f.probe_delay = 101ms; }), {MSG_NO_DEVICE}},
      {"write request answered after 50 ms", FaultsWith([](Faults& f) { f.write_delay = 50ms; }), {MSG_UPDATE_OK}},
      {"write request answered after 51 ms", FaultsWith([](Faults& f) { f.write_delay = 51ms; }),
       {MSG_WRITE_REQUEST_ERROR, MSG_UPDATE_FAILED}},
  };
  const Bytes image = MakeImage(1300);
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    view_ = RecordingView{};
    const std::string name = "Pyrlen edge " + std::to_string(index++);
    AddController(name, c.faults);
    CMidiTrans trans;
    Run(trans, image);
    EXPECT_THAT(view_.Texts(), ElementsAreArray(c.texts));
    backend_->RemovePort(name);
  }
}

TEST_F(UpdateCommand, VerdictAtTheSecondLookStillCounts) {
  Faults f;
  f.verdict_delay = 40ms;  // after SendPacket returned, well before the second look
  auto controller = AddController("Pyrlen", f);
  CMidiTrans trans;
  EXPECT_EQ(Run(trans, MakeImage(700)), UpdateOutcome::Success);
  EXPECT_THAT(view_.Texts(), ElementsAre(MSG_UPDATE_OK));
}

TEST_F(UpdateCommand, RefusedProbeStopsTheSearchButLaterPairsAreStillProbed) {
  Faults refuse;
  refuse.probe = pyrlen::sim::ProbeAnswer::kRefuse;
  AddController("Pyrlen A", refuse);
  auto second = AddController("Pyrlen B");
  CMidiTrans trans;
  EXPECT_EQ(Run(trans, MakeImage(10)), UpdateOutcome::NoDevice);
  EXPECT_EQ(CountSent("Pyrlen B", IsProbe), 1u);
  EXPECT_EQ(g_nProtoState.load(), PROBE_NAK);
}

TEST_F(UpdateCommand, LowerPortIndexWinsBetweenTwoControllers) {
  auto first = AddController("Pyrlen A");
  auto second = AddController("Pyrlen B");
  const Bytes image = MakeImage(600);
  CMidiTrans trans;
  EXPECT_EQ(Run(trans, image), UpdateOutcome::Success);
  EXPECT_EQ(trans.m_nInDevice, 0);
  EXPECT_EQ(trans.m_nOutDevice, 0);
  EXPECT_EQ(first->ReceivedImage(), image);
  EXPECT_TRUE(backend_->Sent("Pyrlen B").empty()) << "pairs after the one found are not probed";
}

TEST_F(UpdateCommand, AckHeldInDeviceReadyCountsForTheWriteRequest) {
  // After its device info the controller sends one more CMD_ACK. The reply
  // handler holds it until the write request is on its way and then takes it
  // as that request's acknowledgement, although the controller's own answer
  // to the write request is lost. The hold looks every 100 ms and the write
  // request once after 50 ms, so whether WriteRequest itself sees it depends
  // on the phase; the state shows it at the hold's next look.
  const Bytes ack = {0xF0, 0x00, 0x20, 0x2B, 0x4D, 0x49, 0x44, 0x49, 0x7F, 0x04, 0xF7};
  auto controller = std::make_shared<Controller>();
  AddController("Pyrlen", {}, [controller, ack](std::span<const std::uint8_t> m)
                                  -> std::optional<std::vector<ScriptedReply>> {
    std::vector<ScriptedReply> out;
    for (auto& r : controller->OnMessage(m)) out.push_back({std::move(r.bytes), r.delay});
    if (IsProbe(m)) out.push_back({ack, 0ms});
    if (IsWriteRequest(m)) out.clear();
    return out;
  });
  CMidiTrans trans;
  ASSERT_EQ(trans.FindDevice(), 1);
  EXPECT_EQ(g_nProtoState.load(), DEVICE_READY);
  // The extra CMD_ACK came with the device info: the handler sleeps on it.
  EXPECT_EQ(clock_.Sleepers(), 1) << "the reply handler holds no message";
  ASSERT_EQ(trans.OpenDevice(), 1);
  trans.WriteRequest(100, 1234);
  clock_.Advance(100ms);
  EXPECT_EQ(g_nProtoState.load(), WRITE_REQ_ACK);
  trans.CloseDevice();
}

TEST_F(UpdateCommand, UpdateCanBeRunAgainAfterEachOutcome) {
  // First run: packet 2 is lost six times (failure); second: success; third:
  // the controller is gone (no device); fourth: it is back.
  auto controller = AddController("Pyrlen", {}, DropPacketArrivals(2, 6));
  const Bytes image = MakeImage(1500);
  CMidiTrans trans;
  EXPECT_EQ(Run(trans, image), UpdateOutcome::Failed);
  EXPECT_EQ(view_.pos, 1u);
  view_.shown.clear();
  EXPECT_EQ(Run(trans, image), UpdateOutcome::Success);
  EXPECT_EQ(controller->ReceivedImage(), image);
  backend_->RemovePort("Pyrlen");
  EXPECT_EQ(Run(trans, image), UpdateOutcome::NoDevice);
  auto again = AddController("Pyrlen");
  view_.shown.clear();
  EXPECT_EQ(Run(trans, image), UpdateOutcome::Success);
  EXPECT_THAT(view_.Texts(), ElementsAre(MSG_UPDATE_OK));
  EXPECT_EQ(again->ReceivedImage(), image);
}

// A stop request (what a signal handler or the window's session end sets)
// that comes while packet k is on its way: that packet is still answered and
// counted, nothing after it is sent, the ports close and no message is shown;
// the report says where the transfer stopped.
TEST_F(UpdateCommand, StopRequestEndsTheTransferAfterThePacketInFlight) {
  for (const std::uint32_t k : {1u, 3u, 10u}) {
    SCOPED_TRACE("stop requested while packet " + std::to_string(k) + " is in flight");
    view_ = RecordingView{};
    auto seen = std::make_shared<std::uint32_t>(0);
    const std::string name = "Pyrlen " + std::to_string(k);
    auto controller = AddController(name, {}, [seen, k](std::span<const std::uint8_t> m) {
      if (IsDataPacket(m) && ++*seen == k) g_nStopRequest.store(SIGINT);
      return std::optional<std::vector<ScriptedReply>>();
    });
    const Bytes image = MakeImage(10 * 512);
    CMidiTrans trans;
    if (k < 10) {
      EXPECT_EQ(Run(trans, image), UpdateOutcome::Interrupted);
      EXPECT_THAT(view_.shown, ::testing::IsEmpty());
      EXPECT_EQ(report_.m_eStep, UpdateStep::Interrupted);
      EXPECT_EQ(report_.m_nStopRequest, SIGINT);
      EXPECT_EQ(report_.m_nPacket, k + 1);
      EXPECT_EQ(report_.m_nPackets, 10u);
      EXPECT_EQ(report_.m_nOffset, k * 512);
      EXPECT_EQ(report_.m_nAcknowledged, k);
    } else {
      // The last packet was in flight: the image is complete and the
      // controller's verdict is the outcome.
      EXPECT_EQ(Run(trans, image), UpdateOutcome::Success);
      EXPECT_EQ(report_.m_eStep, UpdateStep::Verdict);
    }
    EXPECT_EQ(CountSent(name, IsDataPacket), k);
    EXPECT_EQ(view_.pos, k);
    EXPECT_EQ(controller->ReceivedImage(), Bytes(image.begin(), image.begin() + k * 512));
    EXPECT_EQ(g_pMidiDevice->m_nInState, IN_CLOSED);
    EXPECT_EQ(g_pMidiDevice->m_nOutState, OUT_CLOSED);
    g_nStopRequest.store(0);
    backend_->RemovePort(name);
  }
}

TEST_F(UpdateCommand, StopRequestedBeforeTheCommandSendsNothing) {
  AddController("Pyrlen");
  g_nStopRequest.store(SIGTERM);
  CMidiTrans trans;
  EXPECT_EQ(Run(trans, MakeImage(1000)), UpdateOutcome::Interrupted);
  EXPECT_EQ(report_.m_eStep, UpdateStep::Interrupted);
  EXPECT_EQ(report_.m_nPacket, 0u) << "stopped before the write request: the controller was not touched";
  EXPECT_EQ(report_.m_nStopRequest, SIGTERM);
  EXPECT_THAT(view_.shown, ::testing::IsEmpty());
  EXPECT_TRUE(backend_->Sent("Pyrlen").empty());
}

// The report says what the messages cannot: the step, why it failed, the
// packet and offset, how each troubled packet's attempts ended, and what the
// controller said of itself.
TEST_F(UpdateCommand, TheReportSaysWhereAndWhy) {
  using Answers = std::vector<PacketAnswer>;
  struct Case {
    const char* description;
    Faults faults;
    UpdateOutcome outcome;
    UpdateStep step;
    StepFault fault;
    std::uint32_t packet;
    // Packet -> how its attempts ended, for each packet listed in the report.
    std::map<std::uint32_t, Answers> attempts;
  };
  const auto R = PacketAnswer::Refused;
  const auto S = PacketAnswer::Silent;
  const auto A = PacketAnswer::Acknowledged;
  const auto L = PacketAnswer::Late;
  const std::vector<Case> cases = {
      {"plain success", {}, UpdateOutcome::Success, UpdateStep::Verdict, StepFault::None, 3, {}},
      {"write request refused", FaultsWith([](Faults& f) { f.refuse_write = true; }), UpdateOutcome::Failed,
       UpdateStep::WriteRequest, StepFault::Refused, 0, {}},
      {"packet 2 refused once, then taken", FaultsWith([](Faults& f) { f.nak_packets = {2}; }),
       UpdateOutcome::Success, UpdateStep::Verdict, StepFault::None, 3, {{2, {R, A}}}},
      {"packet 3 always refused",
       FaultsWith([](Faults& f) {
         f.nak_packets = {3};
         f.always = true;
       }),
       UpdateOutcome::Failed, UpdateStep::Packet, StepFault::Refused, 3, {{3, {R, R, R, R, R, R}}}},
      {"packet 1 answered late", FaultsWith([](Faults& f) { f.late_answers = {{1, 600ms}}; }), UpdateOutcome::Success,
       UpdateStep::Verdict, StepFault::None, 3, {{1, {L}}}},
      {"packet 2 met with silence once", FaultsWith([](Faults& f) { f.silent_packets = {2}; }),
       UpdateOutcome::Unconfirmed, UpdateStep::Verdict, StepFault::None, 3, {{2, {S, A}}}},
      {"image rejected", FaultsWith([](Faults& f) { f.verdict = pyrlen::sim::VerdictFault::kAlwaysBad; }),
       UpdateOutcome::Failed, UpdateStep::Verdict, StepFault::ImageRejected, 3, {}},
      {"no verdict", FaultsWith([](Faults& f) { f.verdict = pyrlen::sim::VerdictFault::kNoVerdict; }),
       UpdateOutcome::Failed, UpdateStep::Verdict, StepFault::NoVerdict, 3, {}},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    view_ = RecordingView{};
    const std::string name = "Pyrlen report " + std::to_string(index++);
    AddController(name, c.faults);
    CMidiTrans trans;
    EXPECT_EQ(Run(trans, MakeImage(3 * 512 - 100)), c.outcome);
    EXPECT_EQ(report_.m_eStep, c.step);
    EXPECT_EQ(report_.m_eFault, c.fault);
    EXPECT_EQ(report_.m_nPacket, c.packet);
    EXPECT_EQ(report_.m_nOffset, c.packet == 0 ? 0u : (c.packet - 1) * 512u);
    EXPECT_EQ(report_.m_nPackets, 3u);
    EXPECT_EQ(report_.m_nImageBytes, 3u * 512 - 100);
    EXPECT_EQ(report_.m_strPort, name);
    // The virtual controller's device-info reply to the probe.
    EXPECT_EQ(report_.m_deviceInfo, (DeviceInfo{1, 0, 0, 0}));
    std::map<std::uint32_t, Answers> attempts;
    for (const CPacketAttempts& a : report_.m_attempts)
      attempts[a.m_nPacket] = Answers(a.m_answers.begin(), a.m_answers.begin() + a.m_nCount);
    EXPECT_EQ(attempts, c.attempts);
    // The failed step's message is the one the view was shown first.
    if (c.fault != StepFault::None) {
      ASSERT_FALSE(view_.shown.empty());
      EXPECT_EQ(report_.m_pszFailure, view_.shown.front().text);
    } else {
      EXPECT_EQ(report_.m_pszFailure, nullptr);
    }
    // A reader of the outcome alone (the parallel station) names the same message.
    EXPECT_STREQ(FailureMessage(report_.m_eOutcome, report_.m_eStep), report_.m_pszFailure);
    backend_->RemovePort(name);
  }
}

TEST_F(UpdateCommand, TheReportOfAFailedSearchHasNoPair) {
  backend_->AddPort("Silent");  // a pair that answers nothing
  CMidiTrans trans;
  EXPECT_EQ(Run(trans, MakeImage(100)), UpdateOutcome::NoDevice);
  EXPECT_EQ(report_.m_eStep, UpdateStep::Search);
  EXPECT_EQ(report_.m_eFault, StepFault::NoAnswer);
  EXPECT_EQ(report_.m_nInDevice, -1);
  EXPECT_EQ(report_.m_deviceInfo, std::nullopt);
  EXPECT_EQ(report_.m_pszFailure, std::string_view(MSG_NO_DEVICE));
  EXPECT_STREQ(FailureMessage(report_.m_eOutcome, report_.m_eStep), report_.m_pszFailure);
}

// A driver that never finishes a send (hung, or the device unplugged
// mid-send) never holds the update: each stalled attempt ends after the
// send's bound with a reset and counts as not sent, with the retries of any
// packet the service could not send.
TEST_F(UpdateCommand, AStalledSendNeverHangsTheUpdate) {
  struct Case {
    std::string description;
    int stalls;  // attempts at packet 2 that stall
    UpdateOutcome outcome;
    std::vector<std::string> texts;
  };
  const std::vector<Case> cases = {
      {"once: the second attempt goes through", 1, UpdateOutcome::Success, {MSG_UPDATE_OK}},
      {"every attempt", PACKET_ATTEMPTS, UpdateOutcome::Failed, {MSG_SEND_PACKET_ERROR, MSG_UPDATE_FAILED}},
  };
  const Bytes image = MakeImage(1300);
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    view_ = RecordingView{};
    const std::string name = "Pyrlen stalled " + std::to_string(index++);
    backend_->ClearLog();
    auto arrivals = std::make_shared<int>(0);
    auto controller = AddController(name, {}, [this, name, arrivals, stalls = c.stalls](std::span<const std::uint8_t> m)
                                                  -> std::optional<std::vector<ScriptedReply>> {
      // Packet 1 goes through; the sends that follow it stall in the driver.
      if (IsDataPacket(m) && ++*arrivals == 1) backend_->StallSends(name, stalls);
      return std::nullopt;
    });
    CMidiTrans trans;
    EXPECT_EQ(Run(trans, image), c.outcome);
    EXPECT_THAT(view_.Texts(), ElementsAreArray(c.texts));
    ASSERT_EQ(report_.m_attempts.size(), 1U);
    EXPECT_EQ(report_.m_attempts[0].m_nPacket, 2U);
    EXPECT_EQ(report_.m_attempts[0].m_answers[0], PacketAnswer::NotSent);
    if (c.outcome == UpdateOutcome::Success) {
      EXPECT_EQ(controller->ReceivedImage(), image);
    } else {
      EXPECT_EQ(report_.m_eFault, StepFault::NotSent);
      EXPECT_EQ(report_.m_nPacket, 2U);
    }
    const auto log = backend_->Log();
    EXPECT_EQ(std::count(log.begin(), log.end(), "midiOutReset"), c.stalls) << "one reset per stalled send";
    EXPECT_EQ(g_pMidiDevice->m_nOutState, OUT_CLOSED);
    backend_->RemovePort(name);
  }
}

// Windows ends a process a few seconds after its console window was closed
// (learn.microsoft.com/windows/console/handlerroutine, "Timeouts"), and
// pyrlen-flash's handler holds it 4.5 s at most (cli/windows_console.h) for
// the update to stop, close the ports and say where it stopped. The slowest
// stop: the window is closed as a packet goes to a driver that takes 3.3 s to
// send it (midiOutLongMsg returns before the bytes are out, "midiOutLongMsg
// function"), and the controller never answers it. The close asks for haste
// (g_bPortsInHaste): the send is given up after its short bound, counts as not
// sent, and no grace period follows; the ports are closed long before the
// handler's time is up. Without haste the send, the window and the grace period
// for a late answer alone take 4.5 s.
TEST_F(UpdateCommand, AClosedConsoleWindowGetsItsStopWithinTheTimeWindowsGives) {
  constexpr auto kHandlerWait = 4500ms;
  const std::string name = "Pyrlen closing console";
  AddController(name, {}, [this, name](std::span<const std::uint8_t> m) -> std::optional<std::vector<ScriptedReply>> {
    if (!IsDataPacket(m)) return std::nullopt;
    // After packet 1, every send takes 3.3 s; packet 2 is never answered.
    if (CountSent(name, IsDataPacket) == 1) {
      backend_->SlowSends(name, PACKET_ATTEMPTS, 3300ms);
      return std::nullopt;
    }
    return std::vector<ScriptedReply>{};
  });
  std::optional<pyrlen::test::SteppedClock::Millis> closed_at;
  view_.on_trace = [&](std::string_view step) {
    if (closed_at || !step.starts_with("packet 2/")) return;
    // What the console's handler does when the window closes.
    g_nStopRequest.store(SIGTERM);
    g_bPortsInHaste.store(1);
    closed_at = clock_.Now();
  };
  CMidiTrans trans;
  const UpdateOutcome outcome = Run(trans, MakeImage(3 * 512));
  const auto stopped_after = clock_.Now() - closed_at.value_or(clock_.Now());
  g_bPortsInHaste.store(0);
  ASSERT_TRUE(closed_at.has_value());
  EXPECT_EQ(outcome, UpdateOutcome::Interrupted);
  EXPECT_EQ(report_.m_nPacket, 2U);
  EXPECT_EQ(report_.m_nAcknowledged, 1U);
  EXPECT_EQ(g_pMidiDevice->m_nOutState, OUT_CLOSED);
  EXPECT_EQ(g_pMidiDevice->m_nInState, IN_CLOSED);
  EXPECT_LT(stopped_after, kHandlerWait) << "from the close to the closed ports: " << stopped_after.count() << " ms";
}

// On Windows' timer (15.625 ms ticks, sleeps that end up to a tick early, a
// tick count that moves in whole ticks) no fixed wait of the protocol ends
// before its time, with or without the fine timer the update asks for:
// answers that come a little before each window ends are taken, whatever the
// phase of the timer's ticks when the update begins. Without the fine timer
// is how Windows 11 treats a minimised or covered window that did not opt out
// of timer throttling.
TEST_F(UpdateCommand, OnWindowsTimerNoWaitEndsEarly) {
  Faults answers;
  answers.probe_delay = 98ms;
  answers.write_delay = 48ms;
  answers.packet_delay = 195ms;
  const Bytes image = MakeImage(1300);
  int fine_held_at_probe = -1;
  auto controller = AddController("Pyrlen", answers, [&](std::span<const std::uint8_t> m)
                                                         -> std::optional<std::vector<ScriptedReply>> {
    if (IsProbe(m)) fine_held_at_probe = clock_.FineTimerRequests() - clock_.FineTimerReleases();
    return std::nullopt;
  });
  int updates = 0;
  for (const bool fine : {true, false}) {
    clock_.PlayWindowsTimer(fine);
    for (int phase = 0; phase < 16; ++phase) {
      SCOPED_TRACE((fine ? "fine timer granted, phase " : "fine timer not granted, phase ") + std::to_string(phase));
      view_ = RecordingView{};
      clock_.Advance(1ms);
      CMidiTrans trans;
      EXPECT_EQ(Run(trans, image), UpdateOutcome::Success);
      EXPECT_THAT(view_.Texts(), ElementsAre(MSG_UPDATE_OK));
      EXPECT_TRUE(report_.m_attempts.empty()) << "every packet acknowledged in its first window";
      EXPECT_EQ(controller->ReceivedImage(), image);
      ++updates;
      EXPECT_EQ(fine_held_at_probe, 1) << "the fine timer is held from the search on";
      EXPECT_EQ(clock_.FineTimerRequests(), updates);
      EXPECT_EQ(clock_.FineTimerReleases(), updates) << "and let go once the ports are closed";
    }
  }
}

// Windows opens a MIDI port for one program at a time: a controller whose
// port a DAW, an editor or a MIDI monitor holds cannot be probed. The search
// still ends in "No device found!", but says why, and names the ports it saw.
TEST_F(UpdateCommand, APortHeldByAnotherProgramIsNamed) {
  backend_->AddPort("Pyrlen held");
  backend_->AddInputPort("Keyboard in");
  backend_->AddOutputPort("Keyboard out");
  backend_->InjectResult("midiInOpen", MMSYSERR_ALLOCATED, 1);
  CMidiTrans trans;
  EXPECT_EQ(Run(trans, MakeImage(100)), UpdateOutcome::PortInUse);
  EXPECT_THAT(view_.Texts(), ElementsAre(MSG_NO_DEVICE));
  EXPECT_EQ(report_.m_eStep, UpdateStep::Search);
  EXPECT_EQ(report_.m_eFault, StepFault::PortInUse);
  EXPECT_EQ(report_.m_strPortInUse, "Pyrlen held");
  EXPECT_STREQ(FailureMessage(report_.m_eOutcome, report_.m_eStep), report_.m_pszFailure);
  EXPECT_THAT(report_.m_inputsSeen, ElementsAre("Pyrlen held", "Keyboard in"));
  EXPECT_THAT(report_.m_outputsSeen, ElementsAre("Pyrlen held", "Keyboard out"));

  // A controller that answers elsewhere is updated as ever.
  auto controller = AddController("Pyrlen free");
  backend_->InjectResult("midiInOpen", MMSYSERR_ALLOCATED, 1);
  view_ = RecordingView{};
  EXPECT_EQ(Run(trans, MakeImage(100)), UpdateOutcome::Success);
  EXPECT_EQ(controller->ReceivedImage(), MakeImage(100));
  EXPECT_TRUE(report_.m_strPortInUse.empty());
}

// One update per unit: a unit whose lock another program holds is left
// alone, not even probed, and the command says why; another free unit is
// still found; once the lock is let go the unit is updated.
// The lock folder is the test program's own (tests/support/test_main.cpp).
TEST_F(UpdateCommand, AUnitAnotherProgramUpdatesIsLeftAlone) {
  auto first = AddController("Pyrlen A");
  backend_->SetUnit("Pyrlen A", {"1-1", "A1"});
  const Bytes image = MakeImage(700);
  CUnitLock other;  // the other program's, on its own open file
  ASSERT_EQ(other.TryTake("usb:1-1"), 1);
  {
    CMidiTrans trans;
    EXPECT_EQ(Run(trans, image), UpdateOutcome::Busy);
    EXPECT_THAT(view_.Texts(), ElementsAre(MSG_UNIT_BUSY));
    EXPECT_EQ(report_.m_strBusyUnit, "usb:1-1");
    EXPECT_STREQ(FailureMessage(report_.m_eOutcome, report_.m_eStep), report_.m_pszFailure);
    EXPECT_TRUE(backend_->Sent("Pyrlen A").empty()) << "not even a probe";

    auto second = AddController("Pyrlen B");
    backend_->SetUnit("Pyrlen B", {"1-2", "B2"});
    view_ = RecordingView{};
    EXPECT_EQ(Run(trans, image), UpdateOutcome::Success);
    EXPECT_EQ(report_.m_unit, (pyrlen::midi::UnitIdentity{"1-2", "B2"}));
    EXPECT_EQ(second->ReceivedImage(), image);
    EXPECT_TRUE(backend_->Sent("Pyrlen A").empty());
    backend_->RemovePort("Pyrlen B");

    other.Release();
    view_ = RecordingView{};
    EXPECT_EQ(Run(trans, image), UpdateOutcome::Success);
    EXPECT_EQ(first->ReceivedImage(), image);
    // Until its ports are closed the unit is this program's; after, free again.
    CUnitLock after;
    EXPECT_EQ(after.TryTake("usb:1-1"), 1);
  }
}

}  // namespace
