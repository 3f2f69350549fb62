// The Windows port layer by Microsoft's rules, where Wine is kinder: its real
// code over a stand-in for the platform's multimedia functions that plays
// Windows' documented behaviour (tests/windows/winmm_double.h), whole updates
// to a virtual controller included. Each test names the page it follows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/core/tarvik_dlg_core.h"
#include "midi/midi_device.h"
#include "platform/message_box.h"
#include "protocol/midi_trans.h"
#include "protocol/outcome_words.h"
#include "protocol/reply_handler.h"
#include "protocol/sysex_messages.h"
#include "protocol/update_procedure.h"
#include "sim/controller.h"
#include "tests/unit/app/recording_face.h"
#include "tests/unit/midi/whole_header_cases.h"
#include "tests/windows/winmm_double.h"

namespace {

using pyrlen::midi::test::WHOLE_ACK;
using pyrlen::test::MidiBytes;
using pyrlen::test::WinmmDouble;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

MidiBytes MakeImage(std::size_t n) {
  MidiBytes image(n);
  for (std::size_t i = 0; i < n; ++i) image[i] = static_cast<std::uint8_t>((i * 131 + 7) ^ (i >> 8));
  return image;
}

bool IsDataPacket(std::span<const std::uint8_t> m) { return m.size() > 9 && m[9] == 0x03; }

template <class Cond>
bool Eventually(Cond cond) {
  for (int i = 0; i < 1000 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return cond();
}

// What the user is shown: the messages, and for a failed step what
// pyrlen-flash's detail line says under it.
class RecordingView final : public CUpdateView {
 public:
  void SetProgressRange(std::uint32_t) override {}
  void SetProgressPos(std::uint32_t p) override { pos = p; }
  std::uint32_t GetProgressPos() override { return pos; }
  void ShowMessage(const char* text) override { texts.emplace_back(text); }
  void ShowFailure(const char* text, const CUpdateReport& report) override {
    ShowMessage(text);
    detail = DescribeFailure(report);
  }
  void OnControllerFound(const CUpdateReport& report) override {
    if (on_found) on_found(report);
  }
  std::uint32_t pos = 0;
  std::vector<std::string> texts;
  std::string detail;
  std::function<void(const CUpdateReport&)> on_found;
};

class WindowsRules : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(AllocPacketBuffer(), 1);
    pyrlen::SetAppMessageHandler([this](std::string_view text) { boxes_.emplace_back(text); });
  }
  void TearDown() override {
    EXPECT_TRUE(winmm_.WaitIdle(std::chrono::seconds(10)));
    pyrlen::SetAppMessageHandler({});
  }

  // A virtual controller behind the port of that name. A wrapper that
  // answers for a message stands in for the controller on it.
  using Wrapper = std::function<std::optional<std::vector<MidiBytes>>(pyrlen::sim::Controller& controller,
                                                                         std::span<const std::uint8_t> message)>;
  std::shared_ptr<pyrlen::sim::Controller> AddController(const std::string& name, Wrapper wrapper = {}) {
    auto controller = std::make_shared<pyrlen::sim::Controller>();
    winmm_.AttachPeer(name, [controller, wrapper](std::span<const std::uint8_t> message) {
      if (wrapper) {
        if (auto replaced = wrapper(*controller, message)) return *replaced;
      }
      std::vector<MidiBytes> replies;
      for (auto& reply : controller->OnMessage(message)) replies.push_back(std::move(reply.bytes));
      return replies;
    });
    return controller;
  }

  UpdateOutcome Run(const MidiBytes& image) {
    CMidiTrans trans;
    report_ = RunUpdateCommand(trans, view_, image.data(), static_cast<std::int32_t>(image.size()));
    return report_.m_eOutcome;
  }

  WinmmDouble winmm_;
  RecordingView view_;
  CUpdateReport report_;
  std::vector<std::string> boxes_;
};

// Windows 11's MIDI service hands SysEx input back in small pieces, a header
// each ("Windows MIDI Services", Microsoft; application and device makers'
// reports in its tracker: a firmware update that times out at its third
// packet). Every reply of whole updates comes back in pieces of every size
// from 1 byte up to the longest reply, a last piece of 1 to 3 bytes among
// them, and whole, every reply's pieces handed back in one burst: each update
// succeeds, no byte finds the driver without a header (with 8 headers, part
// of the probe's replies is lost when they come a byte at a time), and
// no multimedia function is called from inside the callback (Microsoft's
// "MidiInProc callback function": doing so can deadlock).
TEST_F(WindowsRules, WindowsMidiServicesRepliesInPiecesOfEverySize) {
  winmm_.SetPorts({"Pyrlen P1"});
  const MidiBytes image = MakeImage(2 * 512 - 9);
  for (std::size_t piece = 0; piece <= DEVICE_INFO_LEN; ++piece) {
    SCOPED_TRACE(piece == 0 ? std::string("whole replies") : "pieces of " + std::to_string(piece) + " bytes");
    winmm_.SetPieceSize(piece);
    auto controller = AddController("Pyrlen P1");
    view_ = RecordingView{};
    EXPECT_EQ(Run(image), UpdateOutcome::Success);
    EXPECT_EQ(controller->ReceivedImage(), image);
    EXPECT_EQ(winmm_.BytesDropped(), 0U);
  }
  EXPECT_THAT(winmm_.Faults(), IsEmpty());
  EXPECT_THAT(boxes_, IsEmpty());
}

// A stop that meets a reply on its way: the platform's thread hands a header
// back, and the user-interface thread stops and resets input at that moment
// ("midiInReset function": every queued header comes back, and the call
// returns only after the callback has). A callback that queued its header
// again itself could do so after the reset had returned, when the stop's flag
// no longer stopped it; the header would then be queued when the port is
// unprepared and closed ("midiInUnprepareHeader failed"). The delivery thread
// queues headers again under the lock the stop sets its flag under, so a
// header is either queued before the reset, which hands it back, or not at all.
TEST_F(WindowsRules, MicrosoftMidiInResetAStopThatMeetsAReplyLeavesNoHeaderQueued) {
  winmm_.SetPorts({"A"});
  winmm_.LateRequeueInCallbacks(true);
  CMidiTrans trans;
  CMidiDevice& device = *trans.m_pDevice;
  g_pfnOnMessage = &OnDeviceMessage;
  device.EnumDevices();
  ASSERT_EQ(device.OpenPair(0, 0), 1);
  winmm_.Deliver("A", WHOLE_ACK);
  // The header is on its way back to the driver, from the callback or from
  // the delivery thread.
  ASSERT_TRUE(Eventually([this] { return winmm_.AddBuffersSinceStart() > 0; }));
  EXPECT_EQ(device.ClosePair(), 1);
  EXPECT_EQ(device.m_nInState, IN_CLOSED);
  EXPECT_THAT(boxes_, IsEmpty());
  EXPECT_EQ(winmm_.QueuedInputHeaders(), 0U);
  EXPECT_THAT(winmm_.Faults(), IsEmpty());
}

// A send that gives up on a driver that keeps its header even through the
// resets (hung; "midiOutReset function", "midiOutUnprepareHeader function":
// the header is the driver's until it is handed back). The driver finishes
// later, reads the bytes and marks the header done: both must still be the
// port layer's then, not a stack frame that has gone (the probe and the write
// request are built on their callers' stacks). Until the port has closed, it
// sends nothing more and the header is not handed to the driver again; no
// other port opens while it stays open; once closed and opened again, the
// port sends.
TEST_F(WindowsRules, MicrosoftMidiOutUnprepareHeaderAHeaderTheDriverKeepsOutlivesTheSend) {
  winmm_.SetPorts({"A", "B"});
  CMidiTrans trans;
  CMidiDevice& device = *trans.m_pDevice;
  device.EnumDevices();
  ASSERT_EQ(device.OpenOutput(0), 1);
  winmm_.StallSends(true);
  // Haste shortens the bound to a fraction of a second; the rule is the same.
  g_bPortsInHaste = 1;
  {
    unsigned char probe[PROBE_LEN];
    BuildProbe(probe);
    EXPECT_EQ(device.SendSysEx(probe, PROBE_LEN), 0);
  }
  g_bPortsInHaste = 0;
  unsigned char request[WRITE_REQUEST_LEN];
  BuildWriteRequest(request, 1000, 1000);
  EXPECT_EQ(device.SendSysEx(request, WRITE_REQUEST_LEN), 0)
      << "the port sends nothing while the driver holds its header";
  EXPECT_EQ(device.CloseOutput(), 0);
  MMRESULT result = MMSYSERR_NOERROR;
  EXPECT_EQ(device.OpenOutput(1, &result), 0);
  EXPECT_EQ(result, static_cast<MMRESULT>(MIDIERR_STILLPLAYING));
  EXPECT_THAT(boxes_, ElementsAre("midiOutOpen not tried: the output port before it is still open"));

  winmm_.FinishHeldSends();
  unsigned char expected[PROBE_LEN];
  BuildProbe(expected);
  EXPECT_THAT(winmm_.Sent("A"), ElementsAre(MidiBytes(expected, expected + PROBE_LEN)));
  EXPECT_EQ(device.CloseOutput(), 1);
  ASSERT_EQ(device.OpenOutput(0), 1);
  EXPECT_EQ(device.SendSysEx(request, WRITE_REQUEST_LEN), 1);
  EXPECT_EQ(winmm_.Sent("A").size(), 2U);
  EXPECT_EQ(device.CloseOutput(), 1);
  EXPECT_THAT(winmm_.Faults(), IsEmpty());
}

// Windows numbers ports by their place in its list as it is now, and Windows
// 11's MIDI service renumbers them as devices come and go ("Windows MIDI
// Services", Microsoft). A device that appears between the search and the
// open moves the controller up one id: the open finds that the id now names
// another port and fails honestly ("Open device error!"); that port is never
// updated. A new search finds the controller at its new place.
TEST_F(WindowsRules, WindowsMidiServicesPortsRenumberedBetweenSearchAndOpenFailHonestly) {
  winmm_.SetPorts({"Other", "Pyrlen P1"});
  auto controller = AddController("Pyrlen P1");
  // The search's probes reach the other port; nothing of an update may.
  const auto updated = [this](const std::string& name) {
    for (const MidiBytes& m : winmm_.Sent(name))
      if (!(m.size() > 9 && m[9] == CMD_PROBE)) return true;
    return false;
  };
  view_.on_found = [this](const CUpdateReport&) { winmm_.InsertPort(0, "Keyboard"); };
  const MidiBytes image = MakeImage(700);
  EXPECT_EQ(Run(image), UpdateOutcome::OpenError);
  EXPECT_THAT(view_.texts, ElementsAre(MSG_OPEN_ERROR));
  EXPECT_FALSE(updated("Other")) << "the port now at the controller's old id was written to";

  view_ = RecordingView{};
  EXPECT_EQ(Run(image), UpdateOutcome::Success);
  EXPECT_EQ(controller->ReceivedImage(), image);
  EXPECT_FALSE(updated("Other"));
  EXPECT_FALSE(updated("Keyboard"));
  EXPECT_THAT(winmm_.Faults(), IsEmpty());
}

// Another program holds the controller's port. On Windows 10 and on Windows
// 11's old stack the open is refused (MMSYSERR_ALLOCATED) and the user is told
// the port is in use. On Windows 11's MIDI service the port is shared: it
// opens, and what the other program sends reaches the controller during the
// update. Here it probes the controller as packet 2 arrives, which ends the
// controller's transfer: the packets after it are refused, and the window's
// box and pyrlen-flash's detail line say that another program may be sending
// and that closing music programs helps.
TEST_F(WindowsRules, WindowsMidiServicesAPortAnotherProgramUses) {
  struct Case {
    const char* description;
    bool multi_client;
    UpdateOutcome outcome;
    std::vector<std::string> boxes;
  };
  const std::vector<Case> cases = {
      {"the old stack: the port is refused", false, UpdateOutcome::PortInUse,
       {std::string(MSG_NO_DEVICE) + "\n" + MSG_PORT_IN_USE}},
      {"Windows MIDI Services: the port is shared", true, UpdateOutcome::Failed,
       {std::string(MSG_SEND_PACKET_ERROR) + "\n" + MSG_OTHER_SENDER, MSG_UPDATE_FAILED}},
  };
  const std::filesystem::path image =
      std::filesystem::temp_directory_path() / ("pyrlen-rules-" + std::to_string(GetCurrentProcessId()) + ".bin");
  {
    const MidiBytes bytes = MakeImage(5 * 512);
    std::ofstream(image, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
  }
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    const std::string name = "Pyrlen P1 #" + std::to_string(index++);
    winmm_.SetPorts({name});
    winmm_.HoldElsewhere(name, c.multi_client);
    auto packets = std::make_shared<int>(0);
    AddController(name, [packets](pyrlen::sim::Controller& controller,
                                  std::span<const std::uint8_t> m) -> std::optional<std::vector<MidiBytes>> {
      if (!IsDataPacket(m) || ++*packets != 2) return std::nullopt;
      // The other program's probe reaches the controller first; every reply
      // reaches every program that has the port's input open.
      unsigned char probe[PROBE_LEN];
      BuildProbe(probe);
      std::vector<MidiBytes> replies;
      for (auto& reply : controller.OnMessage({probe, PROBE_LEN})) replies.push_back(std::move(reply.bytes));
      for (auto& reply : controller.OnMessage(m)) replies.push_back(std::move(reply.bytes));
      return replies;
    });
    pyrlen::test::RecordingFace face;
    CTarvikDlgCore window(face);
    face.choices = {image.string()};
    window.OnBnClickedBrowse();
    const CUpdateDone done = window.OnBnClickedUpdate();
    EXPECT_EQ(done.m_report.m_eOutcome, c.outcome);
    EXPECT_EQ(face.boxes, c.boxes);
    // pyrlen-flash's detail line under the failure's message.
    const std::string detail = DescribeFailure(done.m_report);
    if (c.multi_client) {
      EXPECT_EQ(done.m_report.m_eFault, StepFault::Refused);
      EXPECT_THAT(detail, ::testing::EndsWith(MSG_OTHER_SENDER));
    } else {
      EXPECT_EQ(done.m_report.m_eFault, StepFault::PortInUse);
      EXPECT_THAT(detail, ::testing::Not(::testing::HasSubstr(MSG_OTHER_SENDER)));
    }
  }
  std::filesystem::remove(image);
  EXPECT_THAT(winmm_.Faults(), IsEmpty());
}

}  // namespace
