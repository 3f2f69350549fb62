// What the tests in the test VM share: the modules loaded once per run, a
// folder of their own, images, and pyrlen-sim and pyrlen-flash as programs.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/sim_process.h"
#include "tests/vm/vm_machine.h"

namespace pyrlen::vm::test {

using namespace std::chrono_literals;
using pyrlen::test::ChildProcess;
using pyrlen::test::ProgramDir;
using pyrlen::test::TempDir;
using pyrlen::test::WaitFor;

// The machine is emulated (no KVM) and may share two cores with other work:
// waits are generous, and a timing bound is only checked where it is the
// point of the test.
inline constexpr auto kStartTimeout = 30s;
inline constexpr auto kRunTimeout = 120s;

inline const std::string kSuccess =
    "Update successful! Please power cycle your Pyrlen to complete the update process.";

// Loads the modules once, before the first test.
class MachineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const auto error = LoadModules();
    ASSERT_TRUE(error.empty()) << error << " (these tests run inside the test VM: scripts/vm-run)";
    WarmUp({(ProgramDir() / "pyrlen-sim").string(), (ProgramDir() / "pyrlen-flash").string(), std::filesystem::read_symlink("/proc/self/exe").string()});
  }
};

// True when an update ended before its first packet because an answer missed
// the probe's 100 ms or the write request's 50 ms window although the
// controller had sent it (its log says so). Under emulation on a busy machine
// the way back through USB, the sequencer and three threads can take that
// long; the tests try such a start again, at most kStartTries times, and say
// so. Every later stage is judged as it comes.
inline bool AnswerMissedItsWindow(const std::string& flash_output, const std::string& firmware_output) {
  if (flash_output.find("Write request error!") != std::string::npos) {
    const auto request = firmware_output.find("in  write request");
    return request != std::string::npos && firmware_output.find("out ACK", request) != std::string::npos;
  }
  return flash_output.find("No device found!") != std::string::npos &&
         firmware_output.find("out device info") != std::string::npos;
}
inline constexpr int kStartTries = 3;

inline void NoteRetry(const std::string& flash_output) {
  std::cout << "note: the controller's answer missed its window under emulation; starting again. pyrlen-flash said:\n"
            << flash_output << std::flush;
}

struct FlashRun {
  int status = -1;
  std::string output;
  std::chrono::milliseconds took{0};
};

class VmTest : public ::testing::Test {
 protected:
  std::filesystem::path MakeImage(const std::string& name, std::size_t size) {
    return pyrlen::test::WriteRandomImage(dir_ / name, size);
  }

  // pyrlen-sim -v with these arguments, once it says it is ready.
  std::unique_ptr<ChildProcess> StartSim(std::vector<std::string> args) {
    args.insert(args.begin(), "-v");
    auto sim = pyrlen::test::StartSim(std::move(args), {}, dir_ / ("sim" + std::to_string(sims_++) + ".log"),
                                      kStartTimeout);
    EXPECT_TRUE(sim->Running()) << sim->Output();
    return sim;
  }

  std::unique_ptr<ChildProcess> StartFlash(std::vector<std::string> args) {
    args.insert(args.begin(), {(ProgramDir() / "pyrlen-flash").string(), "--api", "alsa"});
    return std::make_unique<ChildProcess>(args, std::vector<std::string>{},
                                          dir_ / ("flash" + std::to_string(flashes_++) + ".log"));
  }

  // pyrlen-flash --api alsa with these arguments, to its end.
  FlashRun Flash(std::vector<std::string> args) {
    const auto start = std::chrono::steady_clock::now();
    auto flash = StartFlash(std::move(args));
    const auto status = flash->Wait(kRunTimeout);
    EXPECT_TRUE(status.has_value()) << "pyrlen-flash did not end: " << flash->Output();
    return {status.value_or(-1), flash->Output(),
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
  }

  // Starts a firmware with start() and runs pyrlen-flash to its end, again
  // when an answer missed its window (AnswerMissedItsWindow).
  template <typename Start>
  std::pair<std::unique_ptr<ChildProcess>, FlashRun> UpdateWithStartRetries(Start start,
                                                                            const std::vector<std::string>& args) {
    for (int attempt = 1;; ++attempt) {
      auto firmware = start();
      auto run = Flash(args);
      if (attempt == kStartTries || !AnswerMissedItsWindow(run.output, firmware->Output())) {
        return {std::move(firmware), std::move(run)};
      }
      NoteRetry(run.output);
      firmware->Stop();
    }
  }

  TempDir dir_;
  int sims_ = 0;
  int flashes_ = 0;
};

}  // namespace pyrlen::vm::test
