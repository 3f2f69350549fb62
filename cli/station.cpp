#include "cli/station.h"

#include <algorithm>
#include <filesystem>
#include <ctime>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "cli/exit_codes.h"
#include "protocol/outcome_words.h"
#include "cli/json_lines.h"
#include "cli/options.h"
#include "cli/parallel_station.h"
#include "cli/outcome.h"
#include "cli/platform.h"
#include "cli/port_selection.h"
#include "cli/sha256.h"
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

}  // namespace

bool OpenStationLog(const std::optional<std::string>& path, StationLog& log) {
  log.reset();
  if (!path) return true;
  log.reset(std::fopen(path->c_str(), "a"));
  if (log) return true;
  std::fprintf(stderr, "pyrlen-flash: cannot append to the log %s\n", path->c_str());
  return false;
}

std::string UtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

namespace {

struct UnitRecord {
  int unit = 0;
  std::string port;
  CUpdateReport report;
  int exit_code = 0;
  std::string reason;
  std::chrono::milliseconds duration{0};
};

// Why a unit was not updated: the failed step's message and where and why,
// or the outcome's own reason.
std::string ReasonFor(const CUpdateReport& report) {
  const std::string reason = OutcomeReason(report);
  if (report.m_pszFailure != nullptr) return std::string(report.m_pszFailure) + " " + reason;
  return reason;
}

Json LogEntry(const UnitRecord& r, std::uint64_t image_bytes, const std::string& sha256, const std::string& time) {
  Json entry{{"time", time},
             {"unit", r.unit},
             {"port", r.port},
             {"image_bytes", image_bytes},
             {"image_sha256", sha256},
             {"outcome", OutcomeName(r.report.m_eOutcome)},
             {"exit", r.exit_code},
             {"reason", r.reason}};
  AddUnitMembers(entry, r.report.m_unit);
  AddReportMembers(entry, r.report);
  entry["duration_ms"] = r.duration.count();
  return entry;
}

}  // namespace

int RunStation(CMidiTrans& trans, std::span<const unsigned char> image, const StationSettings& settings,
               std::FILE* out) {
  if (trans.m_pDevice == nullptr) return ToInt(ExitCode::NoDevice);
  StationLog log_file;
  if (!OpenStationLog(settings.log_path, log_file)) return ToInt(ExitCode::OpenError);
  std::FILE* log = log_file.get();
  const std::string sha256 = Sha256Hex(image);

  std::fprintf(out, "Station: %s (%zu bytes, SHA-256 %s); waiting for a controller. Ctrl+C ends.\n",
               settings.image_path.c_str(), image.size(), sha256.c_str());
  std::fflush(out);

  // Names seen in the last reading of the port lists: a name is probed when
  // it appears. One that did not answer is some other device, or a
  // controller whose firmware is still starting: it is probed again after
  // kReprobe, so the station neither floods other devices with probes nor
  // misses a slow controller.
  constexpr auto kReprobe = std::chrono::seconds(3);
  std::set<std::string> seen;
  std::map<std::string, Clock::time_point> silent;
  int units = 0, updated = 0;
  int code = ToInt(ExitCode::Success);
  while (!StopRequested()) {
    const auto names = CandidateNames(*trans.m_pDevice);
    std::vector<std::string> fresh;
    const auto now = Clock::now();
    for (const auto& name : names) {
      const auto quiet = silent.find(name);
      if (seen.count(name) == 0 || (quiet != silent.end() && now - quiet->second >= kReprobe)) fresh.push_back(name);
    }
    seen = std::set<std::string>(names.begin(), names.end());
    std::erase_if(silent, [&](const auto& entry) { return seen.count(entry.first) == 0; });
    for (const auto& name : fresh) {
      if (StopRequested()) break;
      SilentView view(settings.allow_low_battery);
      const auto started = Clock::now();
      CUpdateReport report;
      {
        const midi::PortNameFilter only(name);
        report = RunUpdateCommand(trans, view, image.data(), static_cast<std::int32_t>(image.size()));
      }
      const UpdateOutcome outcome = report.m_eOutcome;
      // Silent, held by another program or being updated by one: looked at again later.
      if (outcome == UpdateOutcome::NoDevice || outcome == UpdateOutcome::Busy ||
          outcome == UpdateOutcome::PortInUse) {
        silent[name] = Clock::now();
        continue;
      }
      silent.erase(name);

      UnitRecord record;
      record.unit = ++units;
      record.port = name;
      record.duration = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
      record.exit_code = ExitCodeOf(report);
      record.reason = ReasonFor(report);
      record.report = std::move(report);
      if (outcome == UpdateOutcome::Success) ++updated;
      const std::string where = name + " [" + UnitText(record.report.m_unit) + "]";
      std::fprintf(out, "unit %d: %s: %s after %.1f s%s%s\n", record.unit, where.c_str(),
                   outcome == UpdateOutcome::Success ? "updated" : OutcomeName(outcome).data(),
                   static_cast<double>(record.duration.count()) / 1000.0, record.reason.empty() ? "" : ": ",
                   record.reason.c_str());
      std::fflush(out);
      if (log != nullptr) {
        PrintJsonLine(log, LogEntry(record, image.size(), sha256, UtcNow()));
      }
      if (outcome == UpdateOutcome::Interrupted) {
        code = record.exit_code;
        break;
      }
      if (outcome != UpdateOutcome::Success) code = ToInt(ExitCode::UpdateFailed);
      std::fprintf(out,
                   outcome == UpdateOutcome::Success      ? "unit %d: unplug it.\n"
                   : outcome == UpdateOutcome::LowBattery ? "unit %d: unplug it; connect the station to mains power.\n"
                                                          : "unit %d: unplug it and set it aside.\n",
                   record.unit);
      std::fflush(out);
      // One unit at a time: the next is looked for once this one has gone.
      while (!StopRequested()) {
        const auto now_listed = CandidateNames(*trans.m_pDevice);
        if (std::find(now_listed.begin(), now_listed.end(), name) == now_listed.end()) {
          seen.erase(name);
          std::fprintf(out, "unit %d: unplugged; waiting for the next controller.\n", record.unit);
          std::fflush(out);
          break;
        }
        Pause(settings.poll);
      }
      break;
    }
    if (code > 128) break;
    Pause(settings.poll);
  }
  if (code <= 128) {
    std::fprintf(out, "Station stopped (%s): %d units, %d updated, %d not.\n",
                 StopCauseName(g_nStopRequest.load()).c_str(), units, updated, units - updated);
  }
  return code;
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
