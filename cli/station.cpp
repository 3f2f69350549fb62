#include "cli/station.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "cli/exit_codes.h"
#include "cli/failure_detail.h"
#include "cli/json_text.h"
#include "cli/outcome.h"
#include "cli/port_selection.h"
#include "cli/sha256.h"
#include "cli/terminal_view.h"
#include "midi/midi_device.h"
#include "midi/core/service_core.h"
#include "protocol/midi_trans.h"
#include "protocol/reply_handler.h"
#include "protocol/sysex_messages.h"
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

// One unit's Update command: what it said, where it failed, and how many
// attempts each packet needed.
class UnitView final : public CUpdateView {
 public:
  UnitView(std::uint64_t image_bytes, FailureSource failures)
      : image_bytes_(image_bytes), failures_(std::move(failures)) {}

  void SetProgressRange(std::uint32_t count) override {
    failures_.Mark();
    range_ = count;
  }
  void SetProgressPos(std::uint32_t pos) override { pos_ = pos; }
  std::uint32_t GetProgressPos() override { return pos_; }
  void ShowMessage(const char* text) override {
    if (IsFailureText(text)) {
      reason = std::string(text) + " " +
               DescribeFailure(text, g_nProtoState.load(), {pos_, range_, image_bytes_}, failures_.SinceMark());
    } else if (reason.empty() && std::string_view(text) != MSG_UPDATE_OK && std::string_view(text) != MSG_UPDATE_FAILED) {
      reason = text;
    }
  }
  void Trace(std::string_view step) override {
    unsigned packet = 0, packets = 0, attempt = 0;
    int offset = 0, bytes = 0;
    const std::string line(step);
    if (std::sscanf(line.c_str(), "packet %u/%u: offset %d, %d bytes, attempt %u", &packet, &packets, &offset, &bytes,
                    &attempt) == 5 &&
        attempt > 1) {
      attempts[packet] = attempt;
    }
  }
  void OnInterrupted(std::uint32_t packet, std::uint32_t packets, std::int32_t) override {
    stop_packet = packet;
    stop_packets = packets;
  }

  std::string reason;
  std::map<std::uint32_t, std::uint32_t> attempts;
  std::uint32_t stop_packet = 0;
  std::uint32_t stop_packets = 0;

 private:
  std::uint64_t image_bytes_;
  FailureWatch failures_;
  std::uint32_t range_ = 0;
  std::uint32_t pos_ = 0;
};

std::string UtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

struct UnitRecord {
  int unit = 0;
  std::string port;
  std::optional<DeviceInfo> device_info;
  UpdateOutcome outcome = UpdateOutcome::Failed;
  int exit_code = 0;
  std::string reason;
  std::map<std::uint32_t, std::uint32_t> attempts;
  std::chrono::milliseconds duration{0};
};

std::string LogLine(const UnitRecord& r, std::uint64_t image_bytes, const std::string& sha256, const std::string& time) {
  std::string line = "{\"time\":" + JsonString(time) + ",\"unit\":" + std::to_string(r.unit) +
                     ",\"port\":" + JsonString(r.port) + ",\"device_info\":";
  if (r.device_info) {
    const auto& d = *r.device_info;
    line += "[" + std::to_string(d[0]) + "," + std::to_string(d[1]) + "," + std::to_string(d[2]) + "," +
            std::to_string(d[3]) + "]";
  } else {
    line += "null";
  }
  line += ",\"image_bytes\":" + std::to_string(image_bytes) + ",\"image_sha256\":" + JsonString(sha256) +
          ",\"outcome\":" + JsonString(OutcomeName(r.outcome)) + ",\"exit\":" + std::to_string(r.exit_code) +
          ",\"reason\":" + JsonString(r.reason) + ",\"attempts\":{";
  bool first = true;
  for (const auto& [packet, count] : r.attempts) {
    line += (first ? "\"" : ",\"") + std::to_string(packet) + "\":" + std::to_string(count);
    first = false;
  }
  line += "},\"duration_ms\":" + std::to_string(r.duration.count()) + "}";
  return line;
}

}  // namespace

int RunStation(CMidiTrans& trans, std::span<const unsigned char> image, const StationSettings& settings,
               std::FILE* out) {
  if (trans.m_pDevice == nullptr) return ToInt(ExitCode::NoDevice);
  std::FILE* log = nullptr;
  if (settings.log_path) {
    log = std::fopen(settings.log_path->c_str(), "a");
    if (log == nullptr) {
      std::fprintf(stderr, "pyrlen-flash: cannot append to the log %s\n", settings.log_path->c_str());
      return ToInt(ExitCode::OpenError);
    }
  }
  const std::string sha256 = Sha256Hex(image);
  auto& service = pyrlen::midi::detail::ServiceCore::Instance();
  const FailureSource failures = [&service] {
    auto failure = service.LastFailure();
    return ServiceFailure{failure.count, std::move(failure.text)};
  };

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
      OnePairSession pair(name);
      UnitView view(image.size(), failures);
      const auto started = Clock::now();
      const UpdateOutcome outcome =
          RunUpdateCommand(trans, view, image.data(), static_cast<std::int32_t>(image.size()));
      const std::optional<DeviceInfo> info = pair.Finish();
      if (outcome == UpdateOutcome::NoDevice) {
        silent[name] = Clock::now();
        continue;
      }
      silent.erase(name);

      UnitRecord record;
      record.unit = ++units;
      record.port = name;
      record.device_info = info;
      record.outcome = outcome;
      record.attempts = view.attempts;
      record.duration = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
      const int signo = g_nStopRequest.load();
      if (outcome == UpdateOutcome::Interrupted) {
        record.exit_code = 128 + signo;
        record.reason = view.stop_packets == 0
                            ? SignalName(signo) + " before the image was sent: the controller was not changed"
                            : SignalName(signo) + " at packet " + std::to_string(view.stop_packet) + " of " +
                                  std::to_string(view.stop_packets) +
                                  ": the controller holds a partial image; update it again before you "
                                  "power-cycle it";
      } else {
        record.exit_code = ToInt(ExitFor(outcome));
        record.reason = view.reason;
      }
      if (outcome == UpdateOutcome::Success) ++updated;
      std::fprintf(out, "unit %d: %s: %s after %.1f s%s%s\n", record.unit, name.c_str(),
                   outcome == UpdateOutcome::Success ? "updated" : OutcomeName(outcome).data(),
                   static_cast<double>(record.duration.count()) / 1000.0, record.reason.empty() ? "" : ": ",
                   record.reason.c_str());
      std::fflush(out);
      if (log != nullptr) {
        std::fprintf(log, "%s\n", LogLine(record, image.size(), sha256, UtcNow()).c_str());
        std::fflush(log);
      }
      if (outcome == UpdateOutcome::Interrupted) {
        code = record.exit_code;
        break;
      }
      if (outcome != UpdateOutcome::Success) code = ToInt(ExitCode::UpdateFailed);
      std::fprintf(out, outcome == UpdateOutcome::Success ? "unit %d: unplug it.\n"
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
                 SignalName(g_nStopRequest.load()).c_str(), units, updated, units - updated);
  }
  if (log != nullptr) std::fclose(log);
  return code;
}

}  // namespace pyrlen::cli
