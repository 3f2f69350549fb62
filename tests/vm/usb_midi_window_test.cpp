// The window as a desktop user meets it with a USB-MIDI controller: the real
// pyrlen-updater under Xvfb inside the test VM, the file chosen through the
// file dialog, "Update" pressed from the keyboard, and the success box, with
// the controller a USB gadget seen through snd-usb-audio and the sequencer,
// its firmware pyrlen-sim --rawmidi.
#include "tests/integration/gui/x_session.h"
#include "tests/vm/vm_fixture.h"

namespace pyrlen::vm::test {
namespace {

using pyrlen::test::XvfbServer;

// Titles are regular expressions for xdotool; the two spaces are the title's own.
const std::string kMainTitle = "Pyrlen Series Firmware Updater  v1\\.0\\.1";
const std::string kBoxTitle = "Pyrlen Series Firmware Updater";
const std::string kFileDialogTitle = "Select a file";

// Emulated, the window, the file dialog and the X server take seconds, not
// milliseconds; these limits are for a machine that has stopped, not a slow one.
constexpr auto kWindowTimeout = 90s;

class UsbMidiWindow : public VmTest {
 protected:
  void SetUp() override {
    gadget_ = std::make_unique<UsbMidiGadget>("pyrlen1", "Pyrlen P1", "gadget1");
    const auto error = gadget_->Plug("dummy_udc.0");
    ASSERT_TRUE(error.empty()) << error;
    ASSERT_TRUE(x_.Ready()) << "Xvfb did not start";
  }
  void TearDown() override {
    if (updater_ && updater_->Running()) updater_->Stop(3s);
    if (HasFailure() && updater_) std::cerr << "--- pyrlen-updater output:\n" << updater_->Output() << "\n";
    gadget_.reset();
  }

  std::unique_ptr<UsbMidiGadget> gadget_;
  XvfbServer x_;
  std::unique_ptr<ChildProcess> updater_;
};

TEST_F(UsbMidiWindow, TheButtonsUpdateTheUsbControllerAndTheSuccessBoxShows) {
  const auto image = MakeImage("firmware.bin", 20000);
  auto firmware = StartSim({"--rawmidi", gadget_->RawMidiDevice(), "--once", "--expect", image.string()});

  auto env = x_.ClientEnv();
  env.push_back("PYRLEN_MIDI_API=alsa");
  WarmUp({(ProgramDir() / "pyrlen-updater").string()});
  updater_ = std::make_unique<ChildProcess>(std::vector<std::string>{(ProgramDir() / "pyrlen-updater").string()},
                                            env, dir_ / "updater.log");
  const auto main = x_.WaitForWindow(kMainTitle, kWindowTimeout);
  ASSERT_TRUE(main) << "no main window\n" << updater_->Output();

  // "Browse" has the focus: Space opens the file dialog, whose location field
  // takes a typed path.
  ASSERT_TRUE(x_.Focus(*main));
  ASSERT_TRUE(x_.Key("space"));
  const auto files = x_.WaitForWindow(kFileDialogTitle, kWindowTimeout);
  ASSERT_TRUE(files) << "the file dialog did not open";
  ASSERT_TRUE(x_.Focus(*files));
  ASSERT_TRUE(x_.Key("ctrl+l"));
  ASSERT_TRUE(x_.Type(image.string()));
  ASSERT_TRUE(x_.Key("Return"));
  ASSERT_TRUE(x_.WaitUntilGone(*files, kWindowTimeout)) << "the file dialog did not take the path";

  // Tab moves the focus to "Update", Space presses it.
  std::optional<std::string> box;
  std::optional<int> firmware_status;
  for (int attempt = 1; attempt <= kStartTries; ++attempt) {
    ASSERT_TRUE(x_.Focus(*main));
    ASSERT_TRUE(x_.Key(attempt == 1 ? "Tab space" : "space"));
    box = x_.WaitForWindow(kBoxTitle, kWindowTimeout, {*main});
    ASSERT_TRUE(box) << "no message box after the update";
    ASSERT_TRUE(x_.Screenshot(dir_ / "outcome.png"));
    firmware_status = firmware->Wait(kStartTimeout);
    const auto log = firmware->Output();
    // The update ended before its first packet although the controller had
    // answered (see AnswerMissedItsWindow): the box is an error box; press
    // "Update" again with a fresh controller.
    const bool missed = log.find("in  packet") == std::string::npos &&
                        (AnswerMissedItsWindow("Write request error!", log) ||
                         (log.find("in  write request") == std::string::npos &&
                          AnswerMissedItsWindow("No device found!", log)));
    if (firmware_status == 0 || !missed || attempt == kStartTries) break;
    NoteRetry(log);
    ASSERT_TRUE(x_.Focus(*box));
    ASSERT_TRUE(x_.Key("Return"));
    ASSERT_TRUE(x_.WaitUntilGone(*box, kWindowTimeout));
    firmware = StartSim({"--rawmidi", gadget_->RawMidiDevice(), "--once", "--expect", image.string()});
  }
  EXPECT_EQ(firmware_status, 0) << "the controller did not accept exactly the chosen file\n" << firmware->Output();
  // The controller accepted exactly the chosen file, and this box is the only
  // one: the outcome the window showed is the success box.
  ASSERT_TRUE(x_.Focus(*box));
  ASSERT_TRUE(x_.Key("Return"));
  ASSERT_TRUE(x_.WaitUntilGone(*box, kWindowTimeout));
  EXPECT_FALSE(x_.WaitForWindow(kBoxTitle, 2s, {*main})) << "a second message box";
  ASSERT_TRUE(x_.Focus(*main));
  ASSERT_TRUE(x_.Key("Escape"));
  const auto status = updater_->Wait(kWindowTimeout);
  ASSERT_TRUE(status) << "Escape did not end the program";
  EXPECT_EQ(*status, 0);
}

}  // namespace
}  // namespace pyrlen::vm::test
