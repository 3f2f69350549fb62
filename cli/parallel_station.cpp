#include "cli/parallel_station.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <variant>

#include "cli/exit_codes.h"
#include "cli/outcome.h"
#include "cli/outcome_line.h"
#include "cli/port_selection.h"
#include "cli/sha256.h"
#include "cli/station_log.h"
#include "cli/station_tally.h"
#include "cli/terminal_view.h"
#include "cli/worker_events.h"
#include "cli/worker_process.h"
#include "protocol/midi_trans.h"
#include "protocol/update_procedure.h"

namespace pyrlen::cli {

namespace {

using Clock = std::chrono::steady_clock;

// A pair that did not answer (not a controller, or one whose firmware is
// still starting) or that another program was updating is looked at again
// after this long.
constexpr auto kRetry = std::chrono::seconds(3);
// The live lines are redrawn at most this often.
constexpr auto kRedraw = std::chrono::milliseconds(100);

bool StopRequested() { return g_nStopRequest.load() != 0; }

// Whether the --port names given let this pair in.
bool Wanted(const Candidate& c, const std::vector<std::string>& only) {
  return only.empty() ||
         std::any_of(only.begin(), only.end(), [&](const std::string& id) { return PortIdNames(id, c); });
}

// One socket, or one pair without a USB device behind it.
struct Slot {
  enum class State { Updating, Done, Waiting };
  Candidate candidate;
  State state = State::Waiting;
  std::unique_ptr<WorkerProcess> worker;
  Clock::time_point started{};
  Clock::time_point retry_at{};
  int unit = 0;  // its number among the units updated, once it answered
  std::string port;
  std::uint32_t packet = 0;
  std::uint32_t packets = 0;
  int last_quarter = -1;
  std::optional<OutcomeLine> outcome;
  bool interrupted = false;
  std::string status;  // what its live line says after the progress
};

class Station {
 public:
  Station(CMidiTrans& trans, std::span<const unsigned char> image, const ParallelStationSettings& settings,
          std::FILE* out, std::FILE* log)
      : trans_(trans),
        image_(image),
        settings_(settings),
        out_(out),
        log_(log),
        tty_(::isatty(::fileno(out)) != 0),
        sha256_(Sha256Hex(image)) {}

  int Run() {
    Say("Station: " + settings_.image_path + " (" + std::to_string(image_.size()) + " bytes, SHA-256 " + sha256_ +
        "); every controller that appears is updated side by side. Ctrl+C ends.");
    auto next_look = Clock::now();
    bool passed_on = false;
    while (!StopRequested() || AnyRunning()) {
      if (StopRequested() && !passed_on) {
        // Each worker stops after its packet in flight and says where.
        passed_on = true;
        for (auto& [key, slot] : slots_)
          if (slot.worker && slot.worker->Running()) slot.worker->Signal(g_nStopRequest.load());
      }
      if (!StopRequested() && Clock::now() >= next_look) {
        Look();
        next_look = Clock::now() + settings_.poll;
      }
      WaitForWorkers(std::chrono::milliseconds(50));
      Draw(false);
    }
    Draw(true);
    Say(tally_.Summary(g_nStopRequest.load()));
    return tally_.ExitCode();
  }

 private:
  bool AnyRunning() const {
    return std::any_of(slots_.begin(), slots_.end(), [](const auto& s) { return s.second.worker != nullptr; });
  }

  // Reads the port lists (it opens nothing and sends nothing) and starts a
  // worker for each unit that appeared.
  void Look() {
    if (trans_.m_pDevice == nullptr) return;
    const std::vector<Candidate> candidates = Candidates(*trans_.m_pDevice);
    std::map<std::string, const Candidate*> present;
    for (const Candidate& c : candidates)
      if (Wanted(c, settings_.only)) present[c.Key()] = &c;
    // A unit that has gone frees its socket for the next.
    for (auto it = slots_.begin(); it != slots_.end();) {
      Slot& slot = it->second;
      if (present.count(it->first) == 0 && slot.state != Slot::State::Updating) {
        if (slot.state == Slot::State::Done)
          Say("unit " + std::to_string(slot.unit) + ": unplugged; waiting for the next controller in " + it->first +
              ".");
        it = slots_.erase(it);
      } else {
        ++it;
      }
    }
    const auto now = Clock::now();
    for (const auto& [key, candidate] : present) {
      Slot& slot = slots_[key];
      if (slot.state == Slot::State::Updating || slot.state == Slot::State::Done) continue;
      if (slot.retry_at > now) continue;
      Start(key, slot, *candidate);
    }
  }

  void Start(const std::string& key, Slot& slot, const Candidate& candidate) {
    std::vector<std::string> args = {"--json", "--port", key};
    args.insert(args.end(), settings_.worker_args.begin(), settings_.worker_args.end());
    args.push_back(settings_.image_path);
    std::string why;
    auto worker = std::make_unique<WorkerProcess>(settings_.program, args, why);
    if (!worker->Running()) {
      Say(key + ": " + why);
      slot.retry_at = Clock::now() + kRetry;
      return;
    }
    slot = Slot{};
    slot.candidate = candidate;
    slot.state = Slot::State::Updating;
    slot.worker = std::move(worker);
    slot.started = Clock::now();
    slot.status = "probing";
  }

  void WaitForWorkers(std::chrono::milliseconds timeout) {
    std::vector<pollfd> fds;
    for (auto& [key, slot] : slots_)
      if (slot.worker && slot.worker->OutputFd() >= 0) fds.push_back({slot.worker->OutputFd(), POLLIN, 0});
    if (fds.empty()) {
      ::usleep(static_cast<useconds_t>(timeout.count() * 1000));
    } else {
      ::poll(fds.data(), fds.size(), static_cast<int>(timeout.count()));
    }
    for (auto& [key, slot] : slots_) {
      if (!slot.worker) continue;
      slot.worker->ReadLines([&](std::string_view line) { OnEvent(key, slot, line); });
      if (slot.worker->OutputFd() < 0) {
        if (const std::optional<int> status = slot.worker->Reap()) Finish(key, slot, *status);
      }
    }
  }

  void OnEvent(const std::string& key, Slot& slot, std::string_view line) {
    // A line that cannot be read back counts as none: the worker's end says the rest.
    const std::optional<WorkerEvent> event = DecodeWorkerEvent(line);
    if (!event) return;
    if (const auto* found = std::get_if<FoundEvent>(&*event)) {
      slot.port = found->port;
      slot.status = "updating";
      if (!tty_) Say(key + ": updating " + slot.port + " [" + UnitText(slot.candidate.unit) + "]");
    } else if (const auto* progress = std::get_if<ProgressEvent>(&*event)) {
      slot.packet = progress->packet;
      slot.packets = progress->packets;
      const int quarter = slot.packets == 0 ? 0 : static_cast<int>(4 * slot.packet / slot.packets);
      if (!tty_ && quarter != slot.last_quarter && quarter < 4 && slot.packet > 0)
        Say(key + ": " + std::to_string(25 * quarter) + "%");
      slot.last_quarter = quarter;
    } else {
      slot.outcome = std::get<OutcomeLine>(*event);
    }
  }

  // The worker has ended: its unit's line and log entry.
  void Finish(const std::string& key, Slot& slot, int status) {
    slot.worker.reset();
    if (!slot.outcome && slot.port.empty()) {
      // It ended before it found a controller there (stopped while it
      // started, or it could not run): no unit was touched.
      if (!StopRequested()) Say(key + ": the worker ended before it found a controller (wait status " +
                                std::to_string(status) + ")");
      slot.state = Slot::State::Waiting;
      slot.retry_at = Clock::now() + kRetry;
      slot.status = "no answer";
      return;
    }
    const OutcomeLine outcome = slot.outcome.value_or(WordlessEnd(status));
    if (LookAgainLater(outcome.outcome)) {
      // Not a controller (yet), or another program's: looked at again later.
      slot.state = Slot::State::Waiting;
      slot.retry_at = Clock::now() + kRetry;
      slot.status = outcome.outcome == UpdateOutcome::Busy        ? "being updated by another program"
                    : outcome.outcome == UpdateOutcome::PortInUse ? "held open by another program"
                                                                  : "no answer";
      return;
    }
    slot.state = Slot::State::Done;
    slot.unit = tally_.Count(outcome);
    const bool success = outcome.outcome == UpdateOutcome::Success;
    const auto duration = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - slot.started);
    const std::string port = slot.port.empty() ? slot.candidate.name : slot.port;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f s", static_cast<double>(duration.count()) / 1000.0);
    slot.status = (success ? std::string("updated") : std::string(OutcomeName(outcome.outcome))) + " after " +
                  seconds + (success ? "; unplug it" : "; set it aside");
    Say(UnitLine(slot.unit, port, slot.candidate.unit, outcome, duration));
    WriteStationLogEntry(log_,
                         {.time = UtcNow(),
                          .number = slot.unit,
                          .port = port,
                          .identity = slot.candidate.unit,
                          .image_bytes = image_.size(),
                          .image_sha256 = sha256_,
                          .duration = duration},
                         outcome);
  }

  // A worker that found a controller and ended without an outcome line: it
  // crashed, or was killed.
  static OutcomeLine WordlessEnd(int status) {
    return {.outcome = UpdateOutcome::Failed,
            .exit_code = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status),
            .reason = WIFSIGNALED(status)
                          ? "the worker ended on signal " + std::to_string(WTERMSIG(status)) + " without an outcome"
                          : "the worker ended without an outcome",
            .detail = {}};
  }

  // A line that stays: above the live lines on a terminal.
  void Say(const std::string& line) {
    Erase();
    std::fprintf(out_, "%s\n", line.c_str());
    std::fflush(out_);
  }

  void Erase() {
    if (!tty_) return;
    for (; drawn_ > 0; --drawn_) std::fputs("\033[1A\033[2K", out_);
  }

  // On a terminal: one live line per socket, progress then outcome.
  void Draw(bool last) {
    if (!tty_) return;
    const auto now = Clock::now();
    if (!last && now - last_draw_ < kRedraw) return;
    last_draw_ = now;
    Erase();
    if (last) return;
    for (const auto& [key, slot] : slots_) {
      std::string line = key;
      if (slot.candidate.unit && !slot.candidate.unit->serial.empty()) line += " (" + slot.candidate.unit->serial + ")";
      if (slot.state == Slot::State::Updating && slot.packets > 0) {
        const int width = 20;
        const int filled = static_cast<int>(static_cast<std::uint64_t>(width) * slot.packet / slot.packets);
        line += "  [" + std::string(static_cast<std::size_t>(filled), '#') +
                std::string(static_cast<std::size_t>(width - filled), '.') + "] " +
                std::to_string(100 * slot.packet / slot.packets) + "%";
      } else {
        line += "  " + slot.status;
      }
      std::fprintf(out_, "%s\n", line.c_str());
      ++drawn_;
    }
    std::fflush(out_);
  }

  CMidiTrans& trans_;
  std::span<const unsigned char> image_;
  const ParallelStationSettings& settings_;
  std::FILE* out_;
  std::FILE* log_;
  bool tty_;
  std::string sha256_;
  std::map<std::string, Slot> slots_;
  StationTally tally_;
  int drawn_ = 0;
  Clock::time_point last_draw_{};
};

}  // namespace

int RunParallelStation(CMidiTrans& trans, std::span<const unsigned char> image,
                       const ParallelStationSettings& settings, std::FILE* out) {
  if (trans.m_pDevice == nullptr) return ToInt(ExitCode::NoDevice);
  StationLog log;
  if (!OpenStationLog(settings.log_path, log)) return ToInt(ExitCode::OpenError);
  return Station(trans, image, settings, out, log.get()).Run();
}

}  // namespace pyrlen::cli
