// Soak: many consecutive updates in one process, over a private JACK server
// with one pyrlen-sim running throughout, through the code path of
// pyrlen-flash (a connection object, the terminal view, the Update command).
// Prints resident memory (VmRSS) and open file descriptors after the 10th,
// every 50th and the last update, so that growth from one update to the next
// shows. Usage: soak_bench [--updates N] [--kib N] [--period FRAMES]
// [--async]. Defaults: 200 updates of 256 KiB at 512 frames (about 11 s per
// update), with the server in synchronous mode as in the tests. In JACK's
// default asynchronous mode a client that misses its cycle (an xrun; a virtual
// machine's scheduling gaps cause them even when idle) loses that cycle's
// events, and the updater then ends with "Update could not be confirmed!" as
// it should: --async shows how often that happens here, the default measures
// the updater itself.
#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/terminal_view.h"
#include "protocol/midi_trans.h"
#include "protocol/sysex_messages.h"
#include "protocol/update_procedure.h"
#include "tests/support/child_process.h"
#include "tests/support/jack_server.h"
#include "tests/support/sim_process.h"

namespace {

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

int OpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int n = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n - 1;  // the directory stream's own descriptor
}

bool Reported(int update, int updates) { return update == 10 || update % 50 == 0 || update == updates; }

}  // namespace

int main(int argc, char** argv) {
  int updates = 200;
  int kib = 256;
  std::string period = "512";
  bool sync = true;
  for (int i = 1; i < argc; ++i) {
    const bool has_value = i + 1 < argc;
    if (std::strcmp(argv[i], "--async") == 0) {
      sync = false;
    } else if (std::strcmp(argv[i], "--updates") == 0 && has_value) {
      updates = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--kib") == 0 && has_value) {
      kib = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--period") == 0 && has_value) {
      period = argv[++i];
    } else {
      std::fprintf(stderr, "usage: soak_bench [--updates N] [--kib N] [--period FRAMES] [--async]\n");
      return 2;
    }
  }
  ::setenv("PYRLEN_JACK_PERIOD", period.c_str(), 1);
  ::setenv("PYRLEN_JACK_SYNC", sync ? "1" : "0", 1);
  pyrlen::test::JackServer jack;
  if (!jack.Ready()) {
    std::fprintf(stderr, "soak_bench: JACK did not start\n%s", jack.Log().c_str());
    return 1;
  }
  ::setenv("PYRLEN_MIDI_API", "jack", 1);

  pyrlen::test::TempDir dir;
  const auto image = pyrlen::test::RandomBytes(static_cast<std::size_t>(kib) * 1024, 7);
  pyrlen::test::WriteImage(dir / "image.bin", image);
  // No --once: the same controller takes every update; --expect checks the
  // last one byte for byte when it is stopped, the verdict checks each.
  const auto sim_process =
      pyrlen::test::StartSim({"-v", "--expect", (dir / "image.bin").string()}, jack.ClientEnv(), dir / "sim.log");
  if (!pyrlen::test::SimReady(*sim_process)) {
    std::fprintf(stderr, "soak_bench: pyrlen-sim did not start\n%s", sim_process->Output().c_str());
    return 1;
  }
  auto& sim = *sim_process;

  if (!AllocPacketBuffer()) return 1;
  // Each update's steps go to a log file, kept for a failed update.
  const auto log_path = dir / "update.log";
  std::printf("soak: %d updates of %d KiB over JACK (period %s frames, %s mode), one process\n", updates, kib,
              period.c_str(), sync ? "synchronous" : "asynchronous");
  std::printf("%8s %10s %6s %10s %9s\n", "update", "VmRSS KiB", "fds", "last s", "failures");
  std::fflush(stdout);

  int failures = 0;
  int unconfirmed = 0;
  double slowest = 0;
  double total = 0;
  for (int update = 1; update <= updates; ++update) {
    std::FILE* log = std::fopen(log_path.c_str(), "w");
    if (log == nullptr) return 1;
    pyrlen::cli::TerminalView view(log, pyrlen::cli::ProgressStyle::Lines, pyrlen::cli::Verbosity::Verbose, image.size());
    const auto t0 = std::chrono::steady_clock::now();
    UpdateOutcome outcome;
    {
      CMidiTrans trans;
      outcome = RunUpdateCommand(trans, view, image.data(), static_cast<std::int32_t>(image.size())).m_eOutcome;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    total += seconds;
    if (seconds > slowest) slowest = seconds;
    std::fclose(log);
    if (outcome != UpdateOutcome::Success) {
      ++failures;
      if (outcome == UpdateOutcome::Unconfirmed) ++unconfirmed;
      std::printf("update %d: outcome %d, not a success; its last steps:\n", update, static_cast<int>(outcome));
      std::ifstream steps(log_path);
      std::vector<std::string> lines;
      for (std::string line; std::getline(steps, line);) lines.push_back(line);
      for (std::size_t i = lines.size() > 12 ? lines.size() - 12 : 0; i < lines.size(); ++i)
        std::printf("    %s\n", lines[i].c_str());
      // The whole trace stays in the working directory for a closer look.
      const std::string kept = "soak-update-" + std::to_string(update) + ".log";
      std::filesystem::copy_file(log_path, kept, std::filesystem::copy_options::overwrite_existing);
      std::printf("    (whole trace kept in %s)\n", kept.c_str());
    }
    if (Reported(update, updates)) {
      std::printf("%8d %10ld %6d %10.2f %9d\n", update, ResidentKiB(), OpenDescriptors(), seconds, failures);
    }
    std::fflush(stdout);
  }
  const int sim_status = sim.Stop();
  if (failures > 0) {
    std::filesystem::copy_file(dir / "sim.log", "soak-sim.log", std::filesystem::copy_options::overwrite_existing);
    std::printf("the simulator's log is kept in soak-sim.log\n");
  }
  std::printf("failures         %d of %d (%d of them unconfirmed: a message lost on the way, resent)\n", failures,
              updates, unconfirmed);
  const std::string jack_log = jack.Log();
  int xruns = 0;
  for (std::size_t at = jack_log.find("XRun"); at != std::string::npos; at = jack_log.find("XRun", at + 1)) ++xruns;
  std::printf("JACK xrun lines  %d (a late client's cycle; a message in it can be lost)\n", xruns);
  std::printf("mean update      %.2f s, slowest %.2f s\n", total / updates, slowest);
  std::printf("pyrlen-sim       exit %d (%s)\n", sim_status,
              sim.Output().find("--expect: the image matches") != std::string::npos ? "last image intact"
                                                                                   : "last image NOT intact");
  return failures == 0 && sim_status == 0 ? 0 : 1;
}
