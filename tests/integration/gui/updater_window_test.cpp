// The updater as its users meet it: the real program under Xvfb, a file
// chosen through the real file dialog, "Update" pressed from the keyboard,
// the progress bar watched on screenshots, the message boxes found by their
// title and dismissed, and a virtual controller on the test lane's JACK server at
// the other end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/gui/x_session.h"
#include "tests/support/child_process.h"
#include "tests/support/jack_server.h"
#include "tests/support/sim_process.h"
#include "tests/support/system_bus.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pyrlen::test::ChildProcess;
using pyrlen::test::JackServer;
using pyrlen::test::XPixels;
using pyrlen::test::XRect;
using pyrlen::test::XvfbServer;

namespace {

// Titles are regular expressions for xdotool; the two spaces are the title's own.
const std::string kMainTitle = "Pyrlen Series Firmware Updater  v1\\.0\\.1";
const std::string kBoxTitle = "Pyrlen Series Firmware Updater";
const std::string kFileDialogTitle = "Select a file";

// 118 packets: 117 of 512 bytes and one of 96.
constexpr std::size_t kImageSize = 60000;
constexpr int kPackets = 118;

// Template 102 is 320 x 115 dialog units; the window's size in pixels gives
// the units, and the template gives the controls' places in them.
XRect ControlArea(const XRect& window, int x, int y, int cx, int cy) {
  const double ux = window.width / 320.0;
  const double uy = window.height / 115.0;
  // One pixel in from each side: the frame is the theme's, not the state's.
  return XRect{window.x + static_cast<int>(x * ux) + 1, window.y + static_cast<int>(y * uy) + 1,
               static_cast<int>(cx * ux) - 2, static_cast<int>(cy * uy) - 2};
}
XRect GaugeArea(const XRect& window) { return ControlArea(window, 57, 91, 233, 13); }
XRect PathFieldArea(const XRect& window) { return ControlArea(window, 57, 60, 233, 13); }

// The share of the gauge's columns that show the fill: the theme draws it in
// a saturated blue, the trough in a grey.
double FillFraction(const XPixels& gauge) {
  int filled = 0;
  for (int col = 0; col < gauge.area.width; ++col) {
    for (int row = 0; row < gauge.area.height; ++row) {
      const std::size_t i = 3 * static_cast<std::size_t>(row * gauge.area.width + col);
      const int r = gauge.rgb[i], g = gauge.rgb[i + 1], b = gauge.rgb[i + 2];
      if (b - r > 40 && b - g > 15) {
        ++filled;
        break;
      }
    }
  }
  return static_cast<double>(filled) / gauge.area.width;
}

// The share of the gauge's rows that show the fill in its middle column: a
// bar that fills its rectangle, not a thin line across it.
double FilledRowFraction(const XPixels& gauge) {
  const int col = gauge.area.width / 2;
  int filled = 0;
  for (int row = 0; row < gauge.area.height; ++row) {
    const std::size_t i = 3 * static_cast<std::size_t>(row * gauge.area.width + col);
    const int r = gauge.rgb[i], g = gauge.rgb[i + 1], b = gauge.rgb[i + 2];
    if (b - r > 40 && b - g > 15) ++filled;
  }
  return gauge.area.height > 0 ? static_cast<double>(filled) / gauge.area.height : 0.0;
}

XRect Union(const XRect& a, const XRect& b) {
  const int x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
  const int x1 = std::max(a.x + a.width, b.x + b.width), y1 = std::max(a.y + a.height, b.y + b.height);
  return XRect{x0, y0, x1 - x0, y1 - y0};
}

class UpdaterWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(jack_.Ready()) << jack_.Log();
    ASSERT_TRUE(x_.Ready()) << "Xvfb did not start";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    shots_ = fs::path(PYRLEN_GUI_SHOT_DIR) / info->name();
    fs::remove_all(shots_);
    fs::create_directories(shots_);

    pyrlen::test::WriteRandomImage(image_, kImageSize);
  }

  void TearDown() override {
    if (updater_ && updater_->Running()) updater_->Stop(3s);
    if (::testing::Test::HasFailure()) {
      if (updater_) std::cerr << "--- pyrlen-updater output:\n" << updater_->Output() << "\n";
      if (sim_) std::cerr << "--- pyrlen-sim output:\n" << sim_->Output() << "\n";
    }
  }

  void StartSim(std::vector<std::string> faults) {
    faults.insert(faults.begin(), {"--api", "jack", "-v"});
    sim_ = pyrlen::test::StartSim(std::move(faults), jack_.ClientEnv(), dir_ / "sim.log");
    // Its ports are there before the updater looks for them.
    ASSERT_TRUE(pyrlen::test::SimReady(*sim_)) << sim_->Output();
  }

  // The font the window takes its units from, and the client size they give
  // the template, as the window's own layout code computes them here.
  struct Layout {
    std::string face;
    int cx = 0, cy = 0;
  };
  Layout ExpectedLayout() {
    ChildProcess probe({(pyrlen::test::ProgramDir() / "dialog_layout_probe").string()}, x_.ClientEnv(),
                       dir_ / "probe.log");
    const auto status = probe.Wait(30s);
    EXPECT_TRUE(status && *status == 0) << probe.Output();
    // Face names have spaces: the face runs up to " cx=".
    const std::string out = probe.Output();
    Layout layout;
    const auto face = out.find("face="), cx = out.find(" cx="), cy = out.find(" cy=");
    if (face == std::string::npos || cx == std::string::npos || cy == std::string::npos) return layout;
    layout.face = out.substr(face + 5, cx - face - 5);
    layout.cx = std::stoi(out.substr(cx + 4));
    layout.cy = std::stoi(out.substr(cy + 4));
    return layout;
  }

  void StartUpdater(const std::vector<std::string>& args = {}, const std::vector<std::string>& more_env = {}) {
    auto env = jack_.ClientEnv();
    for (auto& e : x_.ClientEnv()) env.push_back(e);
    for (auto& e : more_env) env.push_back(e);
    std::vector<std::string> argv{(pyrlen::test::ProgramDir() / "pyrlen-updater").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    updater_ = std::make_unique<ChildProcess>(argv, env, dir_ / "updater.log");
    ASSERT_TRUE(updater_->Started());
    const auto main = x_.WaitForWindow(kMainTitle, 30s);
    ASSERT_TRUE(main) << "no window titled \"Pyrlen Series Firmware Updater  v1.0.1\"\n" << updater_->Output();
    main_ = *main;
    const auto geometry = x_.Geometry(main_);
    ASSERT_TRUE(geometry);
    window_ = *geometry;
  }

  // Shoots the screen and keeps the given area under name.
  fs::path Shoot(const std::string& name, const XRect& area) {
    const fs::path full = dir_ / "screen.png";
    EXPECT_TRUE(x_.Screenshot(full));
    const fs::path kept = shots_ / name;
    EXPECT_TRUE(XvfbServer::SaveCrop(full, area, kept));
    return full;
  }

  XPixels Pixels(const XRect& area) {
    auto pixels = x_.Grab(area);
    EXPECT_TRUE(pixels);
    return pixels ? *pixels : XPixels{};
  }

  // The area once it has stopped changing: after a dialog closes, the window
  // is drawn again as focus comes back, and a grab may catch it in between.
  XPixels SettledPixels(const XRect& area) {
    XPixels last = Pixels(area);
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(100ms);
      XPixels now = Pixels(area);
      if (now.rgb == last.rgb) return now;
      last = std::move(now);
    }
    ADD_FAILURE() << "the area kept changing for 5 s";
    return last;
  }

  // "Browse" has the focus: Space opens the file dialog.
  void ChooseFileWithBrowse(const fs::path& path) {
    ASSERT_TRUE(x_.Focus(main_));
    ASSERT_TRUE(x_.Key("space"));
    const auto files = x_.WaitForWindow(kFileDialogTitle, 20s);
    ASSERT_TRUE(files) << "the file dialog did not open";
    ASSERT_TRUE(x_.Focus(*files));
    // GTK's location field takes a typed path.
    ASSERT_TRUE(x_.Key("ctrl+l"));
    ASSERT_TRUE(x_.Type(path.string()));
    ASSERT_TRUE(x_.Key("Return"));
    ASSERT_TRUE(x_.WaitUntilGone(*files, 20s)) << "the file dialog did not take the path";
  }

  void CancelBrowse() {
    ASSERT_TRUE(x_.Focus(main_));
    ASSERT_TRUE(x_.Key("space"));
    const auto files = x_.WaitForWindow(kFileDialogTitle, 20s);
    ASSERT_TRUE(files) << "the file dialog did not open";
    ASSERT_TRUE(x_.Focus(*files));
    ASSERT_TRUE(x_.Key("Escape"));
    ASSERT_TRUE(x_.WaitUntilGone(*files, 20s));
  }

  // Focus on "Browse": Tab moves it to "Update", Space presses it.
  void PressUpdate() {
    ASSERT_TRUE(x_.Focus(main_));
    ASSERT_TRUE(x_.Key("Tab space"));
  }

  // Waits until the gauge shows more than `fraction` of the image sent.
  bool WaitForGaugeFill(double fraction) {
    return pyrlen::test::WaitFor(
        [&] {
          const auto gauge = x_.Grab(GaugeArea(window_));
          return gauge && FillFraction(*gauge) > fraction;
        },
        60s);
  }

  // Samples the gauge until a message box shows; returns the box and the fill
  // fractions seen on the way. The samples are small grabs with pauses
  // between them: the acknowledgements the updater waits for share these two
  // cores with the test, and full screenshots in a tight loop would starve them.
  std::optional<std::string> WatchUntilBox(std::vector<double>& fractions, const std::string& midShot,
                                           std::chrono::seconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    bool midKept = midShot.empty();
    while (std::chrono::steady_clock::now() < end) {
      if (auto box = x_.FindWindows(kBoxTitle); !box.empty()) {
        return x_.WaitForWindow(kBoxTitle, 10s);
      }
      if (auto gauge = x_.Grab(GaugeArea(window_))) {
        const double f = FillFraction(*gauge);
        fractions.push_back(f);
        if (!midKept && f > 0.3 && f < 0.7) {
          Shoot(midShot, window_);
          midKept = true;
        }
      }
      std::this_thread::sleep_for(150ms);
    }
    return std::nullopt;
  }

  void DismissBox(const std::string& box) {
    ASSERT_TRUE(x_.Focus(box));
    ASSERT_TRUE(x_.Key("Return"));
    ASSERT_TRUE(x_.WaitUntilGone(box, 10s)) << "the message box stayed";
  }

  XRect BoxAndWindow(const std::string& box) {
    const auto g = x_.Geometry(box);
    return g ? Union(window_, *g) : window_;
  }

  void CloseWithEscape() {
    ASSERT_TRUE(x_.Focus(main_));
    ASSERT_TRUE(x_.Key("Escape"));
    const auto status = updater_->Wait(20s);
    ASSERT_TRUE(status) << "Escape did not end the program";
    EXPECT_EQ(*status, 0);
  }

  JackServer jack_;
  XvfbServer x_;
  pyrlen::test::TempDir dir_;
  fs::path image_ = dir_ / "firmware.bin";
  fs::path shots_;
  std::unique_ptr<ChildProcess> sim_;
  std::unique_ptr<ChildProcess> updater_;
  std::string main_;
  XRect window_;
};

TEST_F(UpdaterWindowTest, UpdateShowsProgressAndSuccess) {
  // Each acknowledgement waits 25 ms, so the bar moves for about five seconds
  // and the updater's 200 ms wait for it keeps a wide margin.
  StartSim({"--expect", image_.string(), "--once", "--delay", "packet=25"});
  StartUpdater();
  // The window has the template's size in the units of the font in use, and
  // that font is the Song face the project installs (or 宋体 itself).
  const Layout layout = ExpectedLayout();
  EXPECT_THAT(layout.face, ::testing::AnyOf(::testing::StartsWith("AR"), ::testing::Eq("宋体"),
                                            ::testing::Eq("SimSun")));
  EXPECT_EQ(window_.width, layout.cx);
  EXPECT_EQ(window_.height, layout.cy);
  Shoot("idle.png", window_);
  // The background's navy header reaches the right edge: no band of the
  // theme's grey where the art would end.
  const XPixels rightEdge = Pixels(XRect{window_.x + window_.width - 4, window_.y + 4, 3, window_.height / 4});
  for (std::size_t i = 0; i + 2 < rightEdge.rgb.size(); i += 3) {
    ASSERT_LT(rightEdge.rgb[i] + rightEdge.rgb[i + 1] + rightEdge.rgb[i + 2], 3 * 90)
        << "the background does not cover the window's right edge";
  }
  const XPixels emptyField = SettledPixels(PathFieldArea(window_));
  const double idleFill = FillFraction(Pixels(GaugeArea(window_)));
  EXPECT_LT(idleFill, 0.02);

  ChooseFileWithBrowse(image_);
  const XPixels loadedField = SettledPixels(PathFieldArea(window_));
  EXPECT_NE(loadedField.rgb, emptyField.rgb) << "the path field still looks empty";
  Shoot("loaded.png", window_);

  // A cancelled choice keeps the path and the image: the controller checks
  // that it receives exactly the file loaded above.
  CancelBrowse();
  EXPECT_EQ(SettledPixels(PathFieldArea(window_)).rgb, loadedField.rgb);

  PressUpdate();
  std::vector<double> fractions;
  const auto box = WatchUntilBox(fractions, "mid-transfer.png", 60s);
  ASSERT_TRUE(box) << "no message box after the update";
  Shoot("success-box.png", BoxAndWindow(*box));
  const XPixels fullGauge = Pixels(GaugeArea(window_));
  EXPECT_GT(FillFraction(fullGauge), 0.98) << "the bar is not full after the last packet";
  EXPECT_GT(FilledRowFraction(fullGauge), 0.5) << "the bar is drawn as a thin line, not across its rectangle";

  // The bar only rises, and it was seen at several places in between.
  EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
  std::vector<double> between;
  for (double f : fractions) {
    if (f > 0.02 && f < 0.98) between.push_back(f);
  }
  between.erase(std::unique(between.begin(), between.end()), between.end());
  EXPECT_GE(between.size(), 2u) << "the progress bar was not seen moving";

  DismissBox(*box);
  // The success box is the only one.
  EXPECT_FALSE(x_.WaitForWindow(kBoxTitle, 1500ms));
  const auto simStatus = sim_->Wait(20s);
  ASSERT_TRUE(simStatus) << "the controller did not see the update end";
  EXPECT_EQ(*simStatus, 0) << "the controller did not get exactly the chosen file\n" << sim_->Output();
  CloseWithEscape();
}

TEST_F(UpdaterWindowTest, RefusedPacketShowsTheErrorThenUpdateFailed) {
  StartSim({"--nak-packet", "3", "--always"});
  StartUpdater();
  ChooseFileWithBrowse(image_);
  PressUpdate();

  std::vector<double> fractions;
  const auto first = WatchUntilBox(fractions, "", 60s);
  ASSERT_TRUE(first) << "no message box after the update";
  Shoot("send-packet-error-box.png", BoxAndWindow(*first));
  // Two packets went through before the third was refused six times.
  const double fill = FillFraction(Pixels(GaugeArea(window_)));
  EXPECT_NEAR(fill, 2.0 / kPackets, 0.03);
  DismissBox(*first);

  const auto second = x_.WaitForWindow(kBoxTitle, 20s, {*first});
  ASSERT_TRUE(second) << "no second box (\"Update failed!\")";
  Shoot("update-failed-box.png", BoxAndWindow(*second));
  DismissBox(*second);
  EXPECT_FALSE(x_.WaitForWindow(kBoxTitle, 1500ms)) << "a third box";

  CloseWithEscape();
  // The controller saw packet 3 six times, refused it each time, and saw
  // nothing after it.
  sim_->Stop();
  const std::string log = sim_->Output();
  auto count = [&](const std::string& what) {
    std::size_t n = 0;
    for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("in  packet 3 ("), 6u) << log;
  EXPECT_EQ(count("in  packet 4 ("), 0u) << log;
}

// On a nearly empty battery the window asks before it begins, "No" being the
// default: "No" sends nothing and shows nothing more, "Yes" updates.
TEST_F(UpdaterWindowTest, LowBatteryAsksFirstAndNoSendsNothing) {
  pyrlen::test::SystemBus bus;
  ASSERT_TRUE(bus.Ready()) << bus.Log();
  ASSERT_TRUE(bus.StartUPower(true, 5)) << bus.Log();
  StartSim({"--expect", image_.string(), "--once"});
  StartUpdater({image_.string()}, bus.Env());

  PressUpdate();
  const auto question = x_.WaitForWindow(kBoxTitle, 30s);
  ASSERT_TRUE(question) << "no question on the low battery";
  Shoot("low-battery-question.png", BoxAndWindow(*question));
  DismissBox(*question);  // Return: the default, "No"
  EXPECT_FALSE(x_.WaitForWindow(kBoxTitle, 1500ms)) << "a box after \"No\"";
  EXPECT_THAT(sim_->Output(), ::testing::Not(::testing::HasSubstr("in  write request"))) << sim_->Output();
  CloseWithEscape();

  StartUpdater({image_.string()}, bus.Env());
  PressUpdate();
  const auto again = x_.WaitForWindow(kBoxTitle, 30s);
  ASSERT_TRUE(again) << "no question the second time";
  ASSERT_TRUE(x_.Focus(*again));
  ASSERT_TRUE(x_.Key("Tab Return"));  // from "No" to "Yes"
  ASSERT_TRUE(x_.WaitUntilGone(*again, 10s));
  std::vector<double> fractions;
  const auto box = WatchUntilBox(fractions, "", 60s);
  ASSERT_TRUE(box) << "no message box after the update";
  DismissBox(*box);
  const auto simStatus = sim_->Wait(20s);
  ASSERT_TRUE(simStatus) << "the controller did not see the update end";
  EXPECT_EQ(*simStatus, 0) << "the controller did not get the image after \"Yes\"\n" << sim_->Output();
  CloseWithEscape();
}

// "Open with" from a file manager: the file named on the command line is
// loaded as if chosen with "Browse", with the same messages when it cannot be.
TEST_F(UpdaterWindowTest, FileNamedOnTheCommandLineIsLoadedAsWithBrowse) {
  {
    StartUpdater({(dir_ / "missing.bin").string()});
    const auto box = x_.WaitForWindow(kBoxTitle, 20s);
    ASSERT_TRUE(box) << "no message box for a file that does not exist";
    Shoot("missing-file-box.png", BoxAndWindow(*box));
    DismissBox(*box);
    CloseWithEscape();
  }
  StartSim({"--expect", image_.string(), "--once"});
  StartUpdater({image_.string()});
  EXPECT_FALSE(x_.WaitForWindow(kBoxTitle, 1500ms)) << "a message box for a good file";
  PressUpdate();
  std::vector<double> fractions;
  const auto box = WatchUntilBox(fractions, "", 60s);
  ASSERT_TRUE(box) << "no message box after the update";
  DismissBox(*box);
  const auto simStatus = sim_->Wait(20s);
  ASSERT_TRUE(simStatus) << "the controller did not see the update end";
  EXPECT_EQ(*simStatus, 0) << "the controller did not get the file named on the command line\n" << sim_->Output();
  CloseWithEscape();
}

TEST_F(UpdaterWindowTest, PacketResentAfterSilenceEndsInOneUnconfirmedBox) {
  // The first arrival of packet 2 is lost on the way to the controller: the
  // window cannot tell that from a lost answer, so instead of the success box
  // it shows one box saying that the image could not be confirmed (kept as a
  // screenshot), captioned like every other box.
  StartSim({"--expect", image_.string(), "--once", "--drop-packet", "2"});
  StartUpdater();
  ChooseFileWithBrowse(image_);
  PressUpdate();

  std::vector<double> fractions;
  const auto box = WatchUntilBox(fractions, "", 60s);
  ASSERT_TRUE(box) << "no message box after the update";
  // The box is taller than the success box and covers the progress bar.
  Shoot("unconfirmed-box.png", BoxAndWindow(*box));
  DismissBox(*box);
  EXPECT_FALSE(x_.WaitForWindow(kBoxTitle, 1500ms)) << "a second box";
  const auto simStatus = sim_->Wait(20s);
  ASSERT_TRUE(simStatus);
  EXPECT_EQ(*simStatus, 0) << "the image itself arrived whole\n" << sim_->Output();
  CloseWithEscape();
}

}  // namespace

namespace {

// Where an interrupted update stopped, by the updater's own report ("at
// packet N of M"), and the last packet the controller took: the packet in
// flight was finished, so that is N - 1. Ports of ours are gone from the
// server and the controller is still there.
void ExpectStoppedBetweenPackets(const ChildProcess& updater, ChildProcess& sim,
                                 const std::vector<std::string>& ports) {
  const std::string said = updater.Output();
  const std::size_t at = said.find(" at packet ");
  ASSERT_NE(at, std::string::npos) << said;
  const long stopped_before = std::strtol(said.c_str() + at + 11, nullptr, 10);
  const std::string log = sim.Output();
  const std::size_t last = log.rfind("in  packet ");
  ASSERT_NE(last, std::string::npos) << log;
  EXPECT_EQ(std::strtol(log.c_str() + last + 11, nullptr, 10), stopped_before - 1) << said << "\n" << log;
  for (const auto& port : ports) {
    const bool ours = port.rfind("pyrlen-", 0) == 0;
    const bool controllers = port.rfind("pyrlen-sim:", 0) == 0;
    EXPECT_TRUE(!ours || controllers) << "left behind: " << port;
  }
  EXPECT_TRUE(sim.Running()) << "the controller should have outlived the updater";
}

// SIGTERM mid-update (what a logout or a service manager sends): the transfer
// stops after the packet in flight, the ports are closed, no box is shown,
// and the program ends as SIGTERM would have it.
TEST_F(UpdaterWindowTest, TerminateSignalMidUpdateClosesThePortsAndEndsWithoutABox) {
  StartSim({"--delay", "packet=25"});
  StartUpdater();
  ChooseFileWithBrowse(image_);
  PressUpdate();
  ASSERT_TRUE(WaitForGaugeFill(0.2)) << "the update did not get going";
  ASSERT_TRUE(updater_->Signal(SIGTERM));
  const auto status = updater_->Wait(10s);
  ASSERT_TRUE(status) << "pyrlen-updater did not end after SIGTERM";
  EXPECT_EQ(*status, 128 + SIGTERM);
  EXPECT_TRUE(x_.FindWindows(kBoxTitle).empty()) << "a message box was left behind";
  EXPECT_NE(updater_->Output().find("pyrlen-updater: update interrupted (SIGTERM) at packet "), std::string::npos)
      << updater_->Output();
  ExpectStoppedBetweenPackets(*updater_, *sim_, jack_.MidiPorts());
}

// The X server ends under a running update, as it does at the end of a
// session before the session's processes get SIGTERM. The update still stops
// after the packet in flight and closes its ports; the reason goes to
// standard error, and the program ends as a hangup would end it.
TEST_F(UpdaterWindowTest, DisplayLostMidUpdateStopsBetweenPacketsAndClosesThePorts) {
  StartSim({"--delay", "packet=25"});
  StartUpdater();
  ChooseFileWithBrowse(image_);
  PressUpdate();
  ASSERT_TRUE(WaitForGaugeFill(0.2)) << "the update did not get going";
  x_.Stop();
  const auto status = updater_->Wait(10s);
  ASSERT_TRUE(status) << "pyrlen-updater did not end after its display went away";
  EXPECT_EQ(*status, 128 + SIGHUP);
  EXPECT_NE(updater_->Output().find("pyrlen-updater: update interrupted (the display was lost) at packet "),
            std::string::npos)
      << updater_->Output();
  ExpectStoppedBetweenPackets(*updater_, *sim_, jack_.MidiPorts());
}

}  // namespace
