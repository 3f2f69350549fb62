#include "cli/station.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "cli/exit_codes.h"
#include "cli/outcome_line.h"
#include "cli/options.h"
#include "cli/parallel_station.h"
#include "cli/outcome.h"
#include "cli/platform.h"
#include "cli/port_selection.h"
#include "cli/sha256.h"
#include "cli/station_log.h"
#include "cli/station_tally.h"
#include "midi/midi_device.h"
#include "midi/service.h"
#include "protocol/midi_trans.h"
#include "protocol/update_procedure.h"

namespace pyrlen::cli {

namespace {

using Clock = std::chrono::steady_clock;

bool StopRequested() { return g_nStopRequest.load() != 0; }

// Sleeps for d, or less when a stop is requested meanwhile.
void Pause(std::chrono::milliseconds d) {
  const auto end = Clock::now() + d;
  while (!StopRequested() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// A unit's update shows nothing while it runs: its line comes at the end,
// from the report.
class SilentView final : public CUpdateView {
 public:
  explicit SilentView(bool allow_low_battery) : allow_low_battery_(allow_low_battery) {}
  void SetProgressRange(std::uint32_t) override {}
  void SetProgressPos(std::uint32_t pos) override { pos_ = pos; }
  std::uint32_t GetProgressPos() override { return pos_; }
  void ShowMessage(const char*) override {}
  bool GoOnWithLowBattery(double) override { return allow_low_battery_; }

 private:
  bool allow_low_battery_;
  std::uint32_t pos_ = 0;
};

// Names seen in the last reading of the port lists: a name is probed when it
// appears. One that did not answer is some other device, or a controller
// whose firmware is still starting: it is probed again after kReprobe, so the
// station neither floods other devices with probes nor misses a slow
// controller.
class PortWatch {
 public:
  // The names to probe now, in the order the lists give them.
  std::vector<std::string> Fresh(CMidiDevice& device) {
    constexpr auto kReprobe = std::chrono::seconds(3);
    const auto names = CandidateNames(device);
    std::vector<std::string> fresh;
    const auto now = Clock::now();
    for (const auto& name : names) {
      const auto quiet = silent_.find(name);
      if (seen_.count(name) == 0 || (quiet != silent_.end() && now - quiet->second >= kReprobe)) fresh.push_back(name);
    }
    seen_ = std::set<std::string>(names.begin(), names.end());
    std::erase_if(silent_, [&](const auto& entry) { return seen_.count(entry.first) == 0; });
    return fresh;
  }
  void Silent(const std::string& name) { silent_[name] = Clock::now(); }
  void Answered(const std::string& name) { silent_.erase(name); }
  // Probed again as soon as it is back: the next unit in the same socket.
  void Gone(const std::string& name) { seen_.erase(name); }

 private:
  std::set<std::string> seen_;
  std::map<std::string, Clock::time_point> silent_;
};

// One pair's update, as the station's line and log see it.
struct UnitRun {
  CUpdateReport report;
  OutcomeLine outcome;
  std::chrono::milliseconds duration{0};
};

class SerialStation {
 public:
  SerialStation(CMidiTrans& trans, std::span<const unsigned char> image, const StationSettings& settings,
                std::FILE* out, std::FILE* log)
      : trans_(trans), image_(image), settings_(settings), out_(out), log_(log), sha256_(Sha256Hex(image)) {}

  int Run() {
    Announce();
    while (!StopRequested()) {
      if (const std::optional<std::string> name = Look()) {
        // A unit whose update was stopped ends the station at once.
        if (tally_.Interrupted()) break;
        AwaitUnplug(*name);
      }
      Pause(settings_.poll);
    }
    std::fprintf(out_, "%s\n", tally_.Summary(g_nStopRequest.load()).c_str());
    std::fflush(out_);
    return tally_.ExitCode();
  }

 private:
  void Announce() {
    std::fprintf(out_, "Station: %s (%zu bytes, SHA-256 %s); waiting for a controller. Ctrl+C ends.\n",
                 settings_.image_path.c_str(), image_.size(), sha256_.c_str());
    std::fflush(out_);
  }

  // Probes each pair that appeared; the name of the one that was a unit (and
  // was updated, or not), else nothing.
  std::optional<std::string> Look() {
    for (const auto& name : watch_.Fresh(*trans_.m_pDevice)) {
      if (StopRequested()) break;
      UnitRun run = Update(name);
      if (LookAgainLater(run.outcome.outcome)) {
        watch_.Silent(name);
        continue;
      }
      watch_.Answered(name);
      Report(name, run);
      return name;
    }
    return std::nullopt;
  }

  UnitRun Update(const std::string& name) {
    SilentView view(settings_.allow_low_battery);
    const auto started = Clock::now();
    UnitRun run;
    {
      const midi::PortNameFilter only(name);
      run.report = RunUpdateCommand(trans_, view, image_.data(), static_cast<std::int32_t>(image_.size()));
    }
    run.duration = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    run.outcome = OutcomeLineOf(run.report);
    return run;
  }

  // The unit's line, its log entry, and what is to be done with it.
  void Report(const std::string& name, const UnitRun& run) {
    const UpdateOutcome outcome = run.outcome.outcome;
    const int unit = tally_.Count(run.outcome);
    std::fprintf(out_, "%s\n", UnitLine(unit, name, run.report.m_unit, run.outcome, run.duration).c_str());
    std::fflush(out_);
    WriteStationLogEntry(log_,
                         {.time = UtcNow(),
                          .number = unit,
                          .port = name,
                          .identity = run.report.m_unit,
                          .image_bytes = image_.size(),
                          .image_sha256 = sha256_,
                          .duration = run.duration},
                         run.outcome);
    if (outcome == UpdateOutcome::Interrupted) return;
    std::fprintf(out_,
                 outcome == UpdateOutcome::Success      ? "unit %d: unplug it.\n"
                 : outcome == UpdateOutcome::LowBattery ? "unit %d: unplug it; connect the station to mains power.\n"
                                                        : "unit %d: unplug it and set it aside.\n",
                 unit);
    std::fflush(out_);
  }

  // One unit at a time: the next is looked for once this one has gone (or a
  // stop came first).
  void AwaitUnplug(const std::string& name) {
    while (!StopRequested()) {
      const auto listed = CandidateNames(*trans_.m_pDevice);
      if (std::find(listed.begin(), listed.end(), name) == listed.end()) {
        watch_.Gone(name);
        std::fprintf(out_, "unit %d: unplugged; waiting for the next controller.\n", tally_.Units());
        std::fflush(out_);
        return;
      }
      Pause(settings_.poll);
    }
  }

  CMidiTrans& trans_;
  std::span<const unsigned char> image_;
  const StationSettings& settings_;
  std::FILE* out_;
  std::FILE* log_;
  std::string sha256_;
  PortWatch watch_;
  StationTally tally_;
};

}  // namespace

int RunStation(CMidiTrans& trans, std::span<const unsigned char> image, const StationSettings& settings,
               std::FILE* out) {
  if (trans.m_pDevice == nullptr) return ToInt(ExitCode::NoDevice);
  StationLog log;
  if (!OpenStationLog(settings.log_path, log)) return ToInt(ExitCode::OpenError);
  return SerialStation(trans, image, settings, out, log.get()).Run();
}

int RunStationMode(CMidiTrans& trans, std::span<const unsigned char> image, const FlashOptions& options) {
  if (options.parallel) {
    ParallelStationSettings parallel;
    std::error_code ec;
    parallel.program = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    parallel.image_path = options.file;
    if (!options.log_path.empty()) parallel.log_path = options.log_path;
    parallel.only = options.ports;
    if (!options.api.empty()) parallel.worker_args = {"--api", options.api};
    if (options.allow_low_battery) parallel.worker_args.push_back("--allow-low-battery");
    return RunParallelStation(trans, image, parallel, stdout);
  }
  StationSettings settings;
  settings.image_path = options.file;
  if (!options.log_path.empty()) settings.log_path = options.log_path;
  settings.allow_low_battery = options.allow_low_battery;
  return RunStation(trans, image, settings, stdout);
}

}  // namespace pyrlen::cli
