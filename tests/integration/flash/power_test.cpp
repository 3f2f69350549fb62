// pyrlen-flash keeps the computer from cutting an update: an inhibitor lock
// of the (stand-in) logind for the length of the transfer, and no update begun
// on a nearly empty battery. The system bus is a private one with
// python3-dbusmock's logind and UPower on it; the controller is pyrlen-sim
// over the test lane's JACK server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "tests/support/child_process.h"
#include "tests/support/jack_server.h"
#include "tests/support/sim_process.h"
#include "tests/support/system_bus.h"

namespace {

using namespace std::chrono_literals;
using pyrlen::test::ChildProcess;
using pyrlen::test::Inhibitor;
using pyrlen::test::JackServer;
using pyrlen::test::SystemBus;
using pyrlen::test::TempDir;
using pyrlen::test::WaitFor;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kStartTimeout = 20s;
constexpr auto kRunTimeout = 120s;

class KeepingAwake : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(jack_.Ready()) << jack_.Log();
    ASSERT_TRUE(bus_.Ready()) << bus_.Log();
  }

  std::vector<std::string> Env() const {
    auto env = jack_.ClientEnv();
    for (auto& e : bus_.Env()) env.push_back(e);
    return env;
  }

  std::unique_ptr<ChildProcess> StartSim(std::vector<std::string> args) {
    args.insert(args.begin(), {"--api", "jack", "-v"});
    return pyrlen::test::StartSim(std::move(args), jack_.ClientEnv(), dir_ / ("sim" + std::to_string(runs_) + ".log"),
                                  kStartTimeout);
  }

  std::unique_ptr<ChildProcess> StartFlash(std::vector<std::string> args, std::vector<std::string> env) {
    args.insert(args.begin(), {(pyrlen::test::ProgramDir() / "pyrlen-flash").string(), "--api", "jack"});
    return std::make_unique<ChildProcess>(args, env, dir_ / ("flash" + std::to_string(runs_++) + ".log"));
  }

  std::pair<int, std::string> Flash(std::vector<std::string> args) {
    auto flash = StartFlash(std::move(args), Env());
    const auto status = flash->Wait(kRunTimeout);
    EXPECT_TRUE(status.has_value()) << "pyrlen-flash did not end: " << flash->Output();
    return {status.value_or(-1), flash->Output()};
  }

  bool NoInhibitorWithin(std::chrono::milliseconds timeout) {
    return WaitFor([&] { return bus_.Inhibitors().empty(); }, timeout);
  }

  JackServer jack_;
  SystemBus bus_;
  TempDir dir_;
  int runs_ = 0;
};

// The lock is there during the transfer, with the words a desktop shows, and
// gone after every way an update ends: success, failure, SIGTERM, SIGKILL.
TEST_F(KeepingAwake, TheInhibitorIsHeldDuringTheTransferAndGoneAfterEveryEnding) {
  ASSERT_TRUE(bus_.StartLogind()) << bus_.Log();
  const auto image = pyrlen::test::WriteRandomImage(dir_ / "fw.bin", 40000);
  struct Case {
    std::string ending;
    std::vector<std::string> sim;
    int signal;  // sent to pyrlen-flash once the lock is seen; 0 for none
    int exit;
  };
  const std::vector<Case> cases = {
      {"success", {"--expect", image.string(), "--once", "--delay", "packet=20"}, 0, 0},
      {"failure", {"--delay", "packet=20", "--nak-packet", "40", "--always"}, 0, 6},
      {"SIGTERM", {"--delay", "packet=20"}, SIGTERM, 128 + SIGTERM},
      {"SIGKILL", {"--delay", "packet=20"}, SIGKILL, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ending);
    auto sim = StartSim(c.sim);
    auto flash = StartFlash({"-v", image.string()}, Env());
    std::vector<Inhibitor> held;
    ASSERT_TRUE(WaitFor([&] { return !(held = bus_.Inhibitors()).empty(); }, kStartTimeout)) << flash->Output();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].what, "sleep:shutdown:idle");
    EXPECT_EQ(held[0].who, "Pyrlen firmware updater");
    EXPECT_EQ(held[0].why, "Updating the controller's firmware");
    EXPECT_EQ(held[0].mode, "block");
    if (c.signal != 0) {
      ASSERT_TRUE(WaitFor([&] { return flash->Output().find("packet 5/") != std::string::npos; }, kStartTimeout));
      flash->Signal(c.signal);
    }
    const auto status = flash->Wait(kRunTimeout);
    ASSERT_TRUE(status.has_value()) << flash->Output();
    if (c.exit >= 0) {
      EXPECT_EQ(*status, c.exit) << flash->Output();
    }
    EXPECT_TRUE(NoInhibitorWithin(10s)) << "the lock outlived pyrlen-flash";
    // Taken before the write request went out.
    if (c.signal != SIGKILL) {
      const std::string out = flash->Output();
      const auto taken = out.find("keeping the computer from sleeping and shutting down");
      EXPECT_NE(taken, std::string::npos) << out;
      EXPECT_LT(taken, out.find("write request:")) << out;
    }
    sim->Stop();
    if (c.ending == "success") {
      EXPECT_EQ(sim->Wait(kStartTimeout), 0) << sim->Output();
    }
  }
}

// Without logind on the bus, or without a bus at all, the update runs as
// before, and -v says that nothing keeps the computer awake and why.
TEST_F(KeepingAwake, WithoutLogindTheUpdateGoesOnAndSaysWhy) {
  const auto image = pyrlen::test::WriteRandomImage(dir_ / "fw.bin", 3000);
  const std::vector<std::pair<std::string, std::vector<std::string>>> buses = {
      {"a bus without logind", Env()},
      {"no bus at all", [&] {
         auto env = jack_.ClientEnv();
         env.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (dir_ / "no-bus-here").string());
         return env;
       }()},
  };
  for (const auto& [description, env] : buses) {
    SCOPED_TRACE(description);
    auto sim = StartSim({"--expect", image.string(), "--once"});
    auto flash = StartFlash({"-v", image.string()}, env);
    const auto status = flash->Wait(kRunTimeout);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << flash->Output();
    EXPECT_THAT(flash->Output(), HasSubstr("no inhibitor taken, the computer may sleep or shut down during the update: "));
    EXPECT_EQ(sim->Wait(kStartTimeout), 0) << sim->Output();
  }
}

// Below 10 % on battery nothing is sent unless --allow-low-battery says so;
// at 50 %, on mains power or with no UPower on the bus nothing changes.
TEST_F(KeepingAwake, ALowBatteryRefusesTheUpdateUnlessAllowed) {
  struct Case {
    std::string description;
    bool upower, on_battery;
    double percent;
    std::vector<std::string> args;
    int exit;
  };
  const std::vector<Case> cases = {
      {"5 % on battery", true, true, 5, {}, 9},
      {"5 % on battery, --json", true, true, 5, {"--json"}, 9},
      {"5 % on battery, --allow-low-battery", true, true, 5, {"--allow-low-battery"}, 0},
      {"50 % on battery", true, true, 50, {}, 0},
      {"5 % on mains power", true, false, 5, {}, 0},
      {"no UPower", false, false, 0, {}, 0},
  };
  const auto image = pyrlen::test::WriteRandomImage(dir_ / "fw.bin", 3000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    // Each case its own bus, so that each starts its UPower afresh.
    SystemBus bus;
    ASSERT_TRUE(bus.Ready()) << bus.Log();
    if (c.upower) {
      ASSERT_TRUE(bus.StartUPower(c.on_battery, c.percent)) << bus.Log();
    }
    auto env = jack_.ClientEnv();
    for (auto& e : bus.Env()) env.push_back(e);
    auto sim = StartSim({"--expect", image.string(), "--once"});
    auto args = c.args;
    args.push_back(image.string());
    auto flash = StartFlash(args, env);
    const auto status = flash->Wait(kRunTimeout);
    ASSERT_TRUE(status.has_value());
    const std::string out = flash->Output();
    EXPECT_EQ(*status, c.exit) << out;
    sim->Stop();
    if (c.exit == 0) {
      EXPECT_EQ(sim->Wait(kStartTimeout), 0) << sim->Output();
      continue;
    }
    // The probe found the controller, and that is all it heard.
    EXPECT_THAT(sim->Output(), Not(HasSubstr("in  write request"))) << sim->Output();
    if (c.args.empty()) {
      EXPECT_THAT(out, HasSubstr("The battery is nearly empty. A computer that shuts down during an update leaves "
                                 "the controller with a partial image: connect it to mains power first.\n"
                                 "  the battery is at 5 %, below 10 %: no image was sent to the controller; "));
      EXPECT_THAT(out, HasSubstr("--allow-low-battery"));
    } else {
      const auto last = out.substr(out.rfind('\n', out.size() - 2) + 1);
      const auto outcome = nlohmann::json::parse(last);
      EXPECT_EQ(outcome["outcome"], "low-battery") << out;
      EXPECT_EQ(outcome["exit"], 9);
      EXPECT_EQ(outcome["step"], "battery");
      EXPECT_EQ(outcome["battery_percent"], 5.0);
    }
    std::cout << c.description << ": pyrlen-flash said\n" << out;
  }
}

}  // namespace
