// The dialog's "Browse" and "Update" without a window and without a
// controller: what the user is shown and which image is held. The same test
// runs on Linux and, cross-compiled, under Wine, where the MIDI functions are
// the platform's own and list no port.
#include "app/core/tarvik_dlg_core.h"
#include "protocol/sysex_messages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/unit/app/recording_face.h"
#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>

#include "midi/testing/scripted_backend.h"
#include "midi/testing/service_control.h"
#endif

namespace fs = std::filesystem;

namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

int ProcessId() {
#ifdef _WIN32
  return _getpid();
#else
  return ::getpid();
#endif
}

// A folder of its own under the system's temporary folder, removed at the
// end. Named by the process too: tests run side by side, and an object's
// address is the same in every process under ThreadSanitizer, whose memory
// layout is fixed.
class Folder {
 public:
  Folder()
      : path_(fs::temp_directory_path() /
              ("pyrlen-dlg-core-" + std::to_string(ProcessId()) + "-" + std::to_string(++count_))) {
    fs::create_directories(path_);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string File(const std::string& name, std::size_t size, unsigned char fill) const {
    const fs::path path = path_ / name;
    std::ofstream(path, std::ios::binary) << std::string(size, static_cast<char>(fill));
    return path.string();
  }
  std::string Missing(const std::string& name) const { return (path_ / name).string(); }

 private:
  static inline int count_ = 0;
  fs::path path_;
};

class TarvikDlgCore : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(AllocPacketBuffer(), 1); }
  void TearDown() override { g_nStopRequest.store(0); }

  Folder folder_;
#ifndef _WIN32
  // A MIDI service with no ports, as the platform's is under Wine here.
  pyrlen::midi::ScopedBackend scoped_{std::make_shared<pyrlen::midi::ScriptedBackend>()};
#endif
  pyrlen::test::RecordingFace face_;
  CTarvikDlgCore core_{face_};
};

TEST_F(TarvikDlgCore, BrowseLoadsTheChosenFileAndKeepsItThroughFailures) {
  const std::string first = folder_.File("first.bin", 1000, 0x11);
  const std::string empty = folder_.File("empty.bin", 0, 0);
  face_.choices = {first, std::nullopt, folder_.Missing("gone.bin"), empty};

  core_.OnBnClickedBrowse();  // chosen
  ASSERT_EQ(core_.ImageLength(), 1000);
  EXPECT_EQ(core_.Image()[999], 0x11);

  core_.OnBnClickedBrowse();  // cancelled: nothing changes
  core_.OnBnClickedBrowse();  // cannot be opened: told, the image and the path field stay
  EXPECT_EQ(core_.ImageLength(), 1000);
  ASSERT_EQ(face_.boxes.size(), 1u);
  EXPECT_THAT(face_.boxes[0], ::testing::HasSubstr("gone.bin"));

  core_.OnBnClickedBrowse();  // a file of no bytes is taken as it is
  EXPECT_EQ(core_.ImageLength(), 0);
  EXPECT_THAT(face_.events, ElementsAre("file dialog", "path " + first, "file dialog", "file dialog",
                                        "box " + face_.boxes[0], "file dialog", "path " + empty));
}

// A file named on the command line is named from the current folder; the
// dialog reads it, and shows it, by its full path, as "Browse" would give it.
TEST_F(TarvikDlgCore, FileNamedElsewhereIsLoadedByItsFullPath) {
  const std::string file = folder_.File("named.bin", 700, 0x55);
  const fs::path before = fs::current_path();
  fs::current_path(fs::path(file).parent_path());
  const bool taken = core_.LoadChosenElsewhere("named.bin");
  fs::current_path(before);
  EXPECT_TRUE(taken);
  EXPECT_EQ(core_.ImageLength(), 700);
  EXPECT_THAT(face_.events, ElementsAre("path " + file));
}

TEST_F(TarvikDlgCore, NameTypedWithoutExtensionIsReadWithBin) {
  const std::string file = folder_.File("update.bin", 600, 0x22);
  face_.choices = {file.substr(0, file.size() - 4)};
  core_.OnBnClickedBrowse();
  EXPECT_EQ(core_.ImageLength(), 600);
  EXPECT_THAT(face_.events, ElementsAre("file dialog", "path " + file));
}

TEST_F(TarvikDlgCore, UpdateWithoutAnImageAsksForOneAndKeepsTheDialogBusyMeanwhile) {
  core_.OnBnClickedUpdate();
  EXPECT_THAT(face_.events, ElementsAre("busy", std::string("box ") + MSG_NO_IMAGE, "idle"));
  EXPECT_FALSE(core_.IsBusy());
}

TEST_F(TarvikDlgCore, UpdateWithNoControllerSaysSoAndKeepsTheImage) {
  face_.choices = {folder_.File("fw.bin", 3000, 0x33)};
  core_.OnBnClickedBrowse();
  face_.events.clear();
  const CUpdateDone done = core_.OnBnClickedUpdate();
  const CUpdateReport& report = done.m_report;
  EXPECT_EQ(report.m_eOutcome, UpdateOutcome::NoDevice);
  EXPECT_EQ(done.m_next.m_eNext, DialogNext::Stay);
  EXPECT_THAT(face_.events, ElementsAre("busy", std::string("box ") + MSG_NO_DEVICE, "idle"));
  EXPECT_EQ(core_.ImageLength(), 3000) << "the image stays for the next press";
}

// The program has been asked to end (a signal, the session's end): no box
// would ever be dismissed, so none is shown; one line says where it stopped.
// The controller was not changed, so an earlier stop kept for the next start
// stays as it was.
TEST_F(TarvikDlgCore, NoBoxOnceTheProgramIsAskedToEnd) {
  pyrlen::test::MemoryLastStopLog log;
  log.entry = "packet 4 of 9\nearlier\n";
  core_.SetLastStopLog(&log);
  face_.choices = {folder_.File("fw.bin", 3000, 0x44)};
  core_.OnBnClickedBrowse();
  face_.events.clear();
  g_nStopRequest.store(SIGTERM);
  const CUpdateDone done = core_.OnBnClickedUpdate();
  const CUpdateReport& report = done.m_report;
  EXPECT_EQ(report.m_eOutcome, UpdateOutcome::Interrupted);
  // The dialog ends, and the program as SIGTERM would have ended it.
  EXPECT_EQ(done.m_next.m_eNext, DialogNext::EndDialog);
  EXPECT_EQ(done.m_next.m_nExitCode, 128 + SIGTERM);
  EXPECT_THAT(face_.events, ElementsAre("busy", "idle"));
  EXPECT_THAT(face_.lines, ElementsAre("pyrlen-updater: update interrupted (SIGTERM) before the image was sent. The "
                                       "controller was not changed."));
  EXPECT_EQ(log.entry, "packet 4 of 9\nearlier\n");
}

// At the start, an entry on where the last update stopped is shown in one box
// with its packet numbers, and removed; one the window cannot read back is
// removed without a box. Either way the next start shows nothing.
TEST_F(TarvikDlgCore, LastStopIsShownOnceAtTheStart) {
  const std::string line =
      "pyrlen-updater: update interrupted (the session ended) at packet 3 of 6 (byte offset 1024); 2 packets were "
      "acknowledged. The controller holds a partial image: update it again before you power-cycle it.";
  const std::string shown =
      "The last update stopped at packet 3 of 6: update again before power-cycling the controller.\n\n" + line;
  struct Case {
    const char* description;
    std::string entry;
    std::vector<std::string> boxes;
  };
  const std::vector<Case> cases = {
      {"as written", "packet 3 of 6\n" + line + "\n", {shown}},
      {"lines ended by an editor on Windows", "packet 3 of 6\r\n" + line + "\r\n", {shown}},
      {"no line", "packet 3 of 6\n", {}},
      {"packet 0: the controller was not changed", "packet 0 of 6\n" + line + "\n", {}},
      {"a packet beyond the image", "packet 7 of 6\n" + line + "\n", {}},
      {"no numbers", "packet three of six\n" + line + "\n", {}},
      {"words after the numbers", "packet 3 of 6 bytes\n" + line + "\n", {}},
      {"the line alone", line + "\n", {}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    pyrlen::test::RecordingFace face;
    CTarvikDlgCore core(face);
    pyrlen::test::MemoryLastStopLog log;
    log.entry = c.entry;
    core.SetLastStopLog(&log);
    core.ShowLastStop();
    EXPECT_EQ(face.boxes, c.boxes);
    EXPECT_FALSE(log.entry.has_value());
    core.ShowLastStop();
    EXPECT_EQ(face.boxes.size(), c.boxes.size());
  }
  // No entry, or no place for one (the Linux window): nothing.
  pyrlen::test::MemoryLastStopLog none;
  core_.SetLastStopLog(&none);
  core_.ShowLastStop();
  core_.SetLastStopLog(nullptr);
  core_.ShowLastStop();
  EXPECT_TRUE(face_.boxes.empty());
}

}  // namespace

// What the dialog does after "Update", from why it stopped and what was asked
// since: the faces only carry it out, and the program's exit status is the
// one decided here.
TEST(DialogDecision, FollowsTheStopThatEndedTheUpdateOrCameAfter) {
  struct Case {
    const char* what;
    UpdateOutcome outcome;
    int stop_in_report;
    int stop_now;
    DialogNext next;
    int exit_code;
  };
  const Case cases[] = {
      {"no stop: the dialog goes on", UpdateOutcome::Success, 0, 0, DialogNext::Stay, 0},
      {"a failure without a stop", UpdateOutcome::Failed, 0, 0, DialogNext::Stay, 0},
      {"SIGTERM between packets", UpdateOutcome::Interrupted, SIGTERM, SIGTERM, DialogNext::EndDialog, 128 + SIGTERM},
      {"SIGINT between packets", UpdateOutcome::Interrupted, SIGINT, SIGINT, DialogNext::EndDialog, 128 + SIGINT},
      {"the report alone", UpdateOutcome::Interrupted, SIGTERM, 0, DialogNext::EndDialog, 128 + SIGTERM},
      {"the session ended", UpdateOutcome::Interrupted, STOP_SESSION_END, STOP_SESSION_END, DialogNext::EndDialog, 0},
      {"the display went away", UpdateOutcome::Interrupted, STOP_DISPLAY_LOST, STOP_DISPLAY_LOST, DialogNext::Exit,
       EXIT_DISPLAY_LOST},
      {"SIGTERM after the last packet", UpdateOutcome::Success, 0, SIGTERM, DialogNext::EndDialog, 128 + SIGTERM},
      {"the display lost during the verdict", UpdateOutcome::Success, 0, STOP_DISPLAY_LOST, DialogNext::Exit,
       EXIT_DISPLAY_LOST},
  };
  for (const Case& c : cases) {
    CUpdateReport report;
    report.m_eOutcome = c.outcome;
    report.m_nStopRequest = c.stop_in_report;
    const CDialogDecision decision = DecideAfterUpdate(report, c.stop_now);
    EXPECT_EQ(decision.m_eNext, c.next) << c.what;
    EXPECT_EQ(decision.m_nExitCode, c.exit_code) << c.what;
  }
  EXPECT_EQ(EXIT_DISPLAY_LOST, 129) << "128 + SIGHUP, as a lost terminal ends a program";
}

// A face asks for stops through the stop source; a lost display stays the
// cause whatever comes after, since nothing can be shown or taken down on it.
TEST(StopSource, RequestsReachTheTransferAndALostDisplayStays) {
  const CStopSource stop;
  EXPECT_EQ(stop.Requested(), 0);
  stop.Request(SIGTERM);
  EXPECT_EQ(g_nStopRequest.load(), SIGTERM);
  stop.Request(STOP_SESSION_END);
  EXPECT_EQ(stop.Requested(), STOP_SESSION_END);
  stop.Request(STOP_DISPLAY_LOST);
  stop.Request(SIGTERM);
  EXPECT_EQ(stop.Requested(), STOP_DISPLAY_LOST);
  g_nStopRequest.store(0);
}
