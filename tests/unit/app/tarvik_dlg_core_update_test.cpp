// The dialog's "Update" against a virtual controller on the scripted MIDI
// service, on a stepped clock: the dialog is busy from the press to the last
// box, the progress bar follows the transfer, the boxes come in the order the
// command shows them, and a stop request ends it without a box.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/tarvik_dlg_core.h"
#include "midi/midi_device.h"
#include "protocol/sysex_messages.h"
#include "midi/testing/scripted_backend.h"
#include "midi/testing/service_control.h"
#include "sim/controller.h"
#include "tests/support/child_process.h"
#include "tests/support/sim_process.h"
#include "tests/unit/app/recording_face.h"
#include "tests/unit/protocol/stepped_service.h"

namespace {

using ::testing::ElementsAre;
using pyrlen::midi::ScriptedBackend;
using pyrlen::midi::ScriptedReply;
using pyrlen::sim::Controller;
using pyrlen::sim::Faults;

class TarvikDlgCoreUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(AllocPacketBuffer(), 1);
    backend_->SetPieceSize(4);
  }
  void TearDown() override { g_nStopRequest.store(0); }

  std::shared_ptr<Controller> AddController(Faults faults = {}) {
    auto controller = std::make_shared<Controller>(faults);
    backend_->AddPort("Pyrlen");
    backend_->AttachPeer("Pyrlen", [controller](std::span<const std::uint8_t> message) {
      std::vector<ScriptedReply> out;
      for (auto& r : controller->OnMessage(message)) out.push_back({std::move(r.bytes), r.delay});
      return out;
    });
    return controller;
  }

  // Loads an image of n bytes as "Browse" would.
  std::vector<unsigned char> Load(std::size_t n) {
    auto bytes = pyrlen::test::RandomBytes(n, 7);
    const auto path = pyrlen::test::WriteImage(dir_ / "fw.bin", bytes);
    face_.choices = {path.string()};
    core_.OnBnClickedBrowse();
    face_.events.clear();
    return bytes;
  }

  pyrlen::test::TempDir dir_;
  std::shared_ptr<ScriptedBackend> backend_ = std::make_shared<ScriptedBackend>();
  pyrlen::midi::ScopedBackend scoped_{backend_};
  pyrlen::test::SteppedService stepped_{*backend_};
  pyrlen::test::RecordingFace face_;
  CTarvikDlgCore core_{face_};
};

TEST_F(TarvikDlgCoreUpdate, SuccessFillsTheBarAndShowsOneBoxWhileTheDialogIsBusy) {
  auto controller = AddController();
  const auto image = Load(5 * 512 - 1);
  std::vector<bool> ports_open_at_box;
  face_.on_box = [&](const std::string&) { ports_open_at_box.push_back(g_pMidiDevice->m_nOutState == OUT_OPEN); };
  const CUpdateDone done = core_.OnBnClickedUpdate();
  const CUpdateReport& report = done.m_report;
  EXPECT_EQ(report.m_eOutcome, UpdateOutcome::Success);
  EXPECT_THAT(face_.events, ElementsAre("busy", "range 5", std::string("box ") + MSG_UPDATE_OK, "idle"));
  EXPECT_EQ(face_.pos, 5u);
  EXPECT_THAT(ports_open_at_box, ElementsAre(true)) << "the ports stay open while the success box is up";
  EXPECT_EQ(g_pMidiDevice->m_nOutState, OUT_CLOSED);
  EXPECT_EQ(controller->ReceivedImage(), image);
  EXPECT_FALSE(core_.IsBusy());
}

TEST_F(TarvikDlgCoreUpdate, FailureShowsItsBoxThenUpdateFailedAndThePressCanBeRepeated) {
  Faults refuse;
  refuse.nak_packets = {2};
  refuse.always = true;
  auto controller = AddController(refuse);
  Load(3 * 512);
  core_.OnBnClickedUpdate();
  EXPECT_THAT(face_.events, ElementsAre("busy", "range 3", std::string("box ") + MSG_SEND_PACKET_ERROR,
                                        std::string("box ") + MSG_UPDATE_FAILED, "idle"));
  EXPECT_EQ(face_.pos, 1u);
  // The same image is sent again by the next press.
  face_.events.clear();
  core_.OnBnClickedUpdate();
  EXPECT_EQ(face_.boxes.back(), MSG_UPDATE_FAILED);
  EXPECT_EQ(controller->Stats().write_requests, 2u);
}

// A controller whose port another program holds (Windows opens a port for
// one program at a time): the usual box, with the reason on a second line.
TEST_F(TarvikDlgCoreUpdate, APortHeldByAnotherProgramGetsASecondLine) {
  AddController();
  Load(512);
  backend_->InjectResult("midiInOpen", MMSYSERR_ALLOCATED, 1);
  const CUpdateDone done = core_.OnBnClickedUpdate();
  const CUpdateReport& report = done.m_report;
  EXPECT_EQ(report.m_eOutcome, UpdateOutcome::PortInUse);
  EXPECT_THAT(face_.boxes,
              ElementsAre("No device found!\nThe controller's MIDI port is in use by another program (a DAW, editor or "
                          "MIDI monitor): close it and press Update again."));
}

// A stop request while packet 2 is on its way (a signal, the session's end):
// that packet is finished, no box is shown, the ports are closed, and a file
// dropped meanwhile is refused rather than loaded under the running update.
TEST_F(TarvikDlgCoreUpdate, StopMidTransferEndsWithoutABoxAndRefusesDropsMeanwhile) {
  AddController();
  Load(6 * 512);
  std::vector<bool> drops_taken;
  face_.on_progress = [&](std::uint32_t pos) {
    if (pos == 1) {
      drops_taken.push_back(core_.LoadChosenElsewhere("/nonexistent/other.bin"));
      g_nStopRequest.store(SIGTERM);
    }
  };
  const CUpdateDone done = core_.OnBnClickedUpdate();
  const CUpdateReport& report = done.m_report;
  EXPECT_EQ(report.m_eOutcome, UpdateOutcome::Interrupted);
  EXPECT_EQ(report.m_nPacket, 2u);
  EXPECT_EQ(done.m_next.m_eNext, DialogNext::EndDialog);
  EXPECT_EQ(done.m_next.m_nExitCode, 128 + SIGTERM);
  EXPECT_THAT(drops_taken, ElementsAre(false));
  EXPECT_THAT(face_.events, ElementsAre("busy", "range 6", "idle"));
  EXPECT_EQ(g_pMidiDevice->m_nInState, IN_CLOSED);
  EXPECT_EQ(g_pMidiDevice->m_nOutState, OUT_CLOSED);
  EXPECT_EQ(core_.ImageLength(), 6 * 512);
}

// The session ends during the update, from a handler that the update's waits
// dispatched (Windows' WM_ENDSESSION): before the handler returns, the packet
// in flight is finished, the ports are closed and the line is written, since
// the process may end right after.
TEST_F(TarvikDlgCoreUpdate, SessionEndFromWithinClosesThePortsAndSaysWhereBeforeReturning) {
  auto controller = AddController();
  Load(6 * 512);
  std::vector<std::string> at_return;
  std::optional<std::string> kept_at_return;
  pyrlen::test::MemoryLastStopLog log;
  core_.SetLastStopLog(&log);
  face_.on_progress = [&](std::uint32_t pos) {
    if (pos != 2) return;
    core_.EndForSessionFromWithin();
    kept_at_return = log.entry;
    at_return.insert(at_return.end(), face_.lines.begin(), face_.lines.end());
    at_return.push_back(g_pMidiDevice->m_nOutState == OUT_CLOSED && g_pMidiDevice->m_nInState == IN_CLOSED
                            ? "closed"
                            : "open");
  };
  const CDialogDecision next = core_.OnBnClickedUpdate().m_next;
  // Where the process outlives the handler (the tests; never Windows), the
  // dialog ends, and the program with 0, as at any end of the session.
  EXPECT_EQ(next.m_eNext, DialogNext::EndDialog);
  EXPECT_EQ(next.m_nExitCode, 0);
  const std::string line =
      "pyrlen-updater: update interrupted (the session ended) at packet 3 of 6 (byte offset 1024); 2 packets were "
      "acknowledged. The controller holds a partial image: update it again before you power-cycle it.";
  EXPECT_THAT(at_return, ElementsAre(line, "closed"));
  EXPECT_THAT(face_.events, ElementsAre("busy", "range 6", "idle"));
  EXPECT_EQ(controller->Stats().packets, 2u);
  EXPECT_FALSE(core_.IsBusy());
  // Kept for the next start before the handler returns, too: a program
  // started from Explorer has no standard error.
  EXPECT_EQ(kept_at_return, "packet 3 of 6\n" + line + "\n");
}

// A stop after the controller was changed is kept with its line; the next
// start shows it once. An update that succeeds later removes an entry that is
// no longer true.
TEST_F(TarvikDlgCoreUpdate, StopAfterPacketsIsKeptForTheNextStartUntilAnUpdateSucceeds) {
  auto controller = AddController();
  Load(6 * 512);
  pyrlen::test::MemoryLastStopLog log;
  core_.SetLastStopLog(&log);
  face_.on_progress = [&](std::uint32_t pos) {
    if (pos == 1) g_nStopRequest.store(SIGTERM);
  };
  core_.OnBnClickedUpdate();
  ASSERT_EQ(face_.lines.size(), 1u);
  EXPECT_EQ(log.entry, "packet 2 of 6\n" + face_.lines[0] + "\n");
  g_nStopRequest.store(0);
  face_.on_progress = {};

  {
    pyrlen::test::RecordingFace next_face;
    CTarvikDlgCore next_start(next_face);
    next_start.SetLastStopLog(&log);
    next_start.ShowLastStop();
    EXPECT_THAT(next_face.boxes, ElementsAre("The last update stopped at packet 2 of 6: update again before "
                                             "power-cycling the controller.\n\n" +
                                             face_.lines[0]));
    EXPECT_FALSE(log.entry.has_value());
  }

  log.entry = "packet 2 of 6\nearlier\n";
  core_.OnBnClickedUpdate();
  EXPECT_EQ(face_.boxes.back(), MSG_UPDATE_OK);
  EXPECT_FALSE(log.entry.has_value());
}

}  // namespace
