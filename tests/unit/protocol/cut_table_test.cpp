// The controller cut off at every packet boundary of a 64-packet image: it
// vanishes (its ports go) or stops answering (its ports stay) after packet k,
// for every k from 0 (right after the write request) to 64. Each run is the
// whole Update command over the scripted MIDI service, in a process of its own
// (cut_run), so that the table's 130 runs, mostly waiting out the protocol's
// timeouts, can run side by side.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "midi/midi_device.h"
#include "protocol/update_procedure.h"
#include "tests/support/child_process.h"

namespace {

using namespace std::chrono_literals;
using pyrlen::test::ChildProcess;
using pyrlen::test::TempDir;

constexpr std::uint32_t kPackets = 64;
// Six attempts, each a 200 ms window and a 1 s grace period for a late answer.
constexpr long kProtocolTimeoutMs = 6 * (200 + 1000);
constexpr long kAllowanceMs = 2000;
// The runs sleep nearly all the time; this many at once keep the table short
// without loading the machine.
constexpr std::size_t kParallelRuns = 16;
// Runs again after a missed probe or write-request window (see below).
constexpr int kMaxReruns = 2;
// A run that has not ended by then hangs.
constexpr auto kHang = 60s;

struct Row {
  std::string mode;  // "vanish" or "silent"
  std::uint32_t k = 0;
};

struct Result {
  int outcome = -1;
  long ending_ms = -1;
  int in_state = -1;
  int out_state = -1;
  std::uint32_t acked = 0;
  std::size_t received = 0;
  bool intact = false;
  std::vector<std::string> texts;
};

bool Parse(const std::string& output, Result& r) {
  std::istringstream lines(output);
  std::string line;
  bool found = false;
  while (std::getline(lines, line)) {
    int intact = 0;
    unsigned acked = 0;
    if (std::sscanf(line.c_str(), "outcome=%d ending_ms=%ld in=%d out=%d acked=%u received=%zu intact=%d",
                    &r.outcome, &r.ending_ms, &r.in_state, &r.out_state, &acked, &r.received, &intact) == 7) {
      r.acked = acked;
      r.intact = intact != 0;
      found = true;
    } else if (line.rfind("text=", 0) == 0) {
      r.texts.push_back(line.substr(5));
    }
  }
  return found;
}

TEST(CutTable, EveryPacketBoundaryEndsInTheRightOutcomeWithinTheTimeouts) {
  std::vector<Row> rows;
  for (const char* mode : {"vanish", "silent"}) {
    for (std::uint32_t k = 0; k <= kPackets; ++k) rows.push_back({mode, k});
  }
  TempDir dir;
  const auto program = (pyrlen::test::ProgramDir() / "cut_run").string();

  struct Running {
    Row row;
    std::unique_ptr<ChildProcess> process;
    std::chrono::steady_clock::time_point started;
    int runs_again = 0;
  };
  auto Start = [&](const Row& row) {
    return std::make_unique<ChildProcess>(std::vector<std::string>{program, row.mode, std::to_string(row.k)},
                                          std::vector<std::string>{},
                                          dir / (row.mode + "-" + std::to_string(row.k) + ".log"));
  };
  std::deque<Row> waiting(rows.begin(), rows.end());
  std::vector<Running> running;
  int failures = 0;
  long slowest = -1;
  std::string slowest_row;
  const auto t0 = std::chrono::steady_clock::now();

  // The protocol gives the probe 100 ms and the write request 50 ms. On a
  // loaded machine the scripted service's delivery thread can miss those
  // before any packet is sent, which is not what this table is about: such a
  // run is run again, up to twice, and counted.
  int reruns = 0;
  auto setup_missed = [](const ChildProcess& process) {
    Result r;
    return Parse(process.Output(), r) && !r.texts.empty() &&
           (r.texts.front() == MSG_NO_DEVICE || r.texts.front() == MSG_WRITE_REQUEST_ERROR);
  };

  auto check = [&](const Row& row, ChildProcess& process) {
    const std::string what = row.mode + " after packet " + std::to_string(row.k);
    SCOPED_TRACE(what);
    const int failures_before = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    const auto status = process.Wait(1s);
    ASSERT_TRUE(status.has_value()) << "no end within 60 s: the run hangs\n" << process.Output();
    ASSERT_EQ(*status, 0) << process.Output();
    Result r;
    ASSERT_TRUE(Parse(process.Output(), r)) << process.Output();
    if (row.k < kPackets) {
      EXPECT_EQ(r.outcome, static_cast<int>(UpdateOutcome::Failed));
      EXPECT_THAT(r.texts, ::testing::ElementsAre(MSG_SEND_PACKET_ERROR, MSG_UPDATE_FAILED));
      EXPECT_EQ(r.acked, row.k);
      EXPECT_EQ(r.received, std::size_t{row.k} * 512);
    } else {
      // Every packet and the verdict were answered before the cut.
      EXPECT_EQ(r.outcome, static_cast<int>(UpdateOutcome::Success));
      EXPECT_THAT(r.texts, ::testing::ElementsAre(MSG_UPDATE_OK));
      EXPECT_TRUE(r.intact);
    }
    EXPECT_EQ(r.in_state, IN_CLOSED);
    EXPECT_EQ(r.out_state, OUT_CLOSED);
    EXPECT_LE(r.ending_ms, kProtocolTimeoutMs + kAllowanceMs);
    if (r.ending_ms > slowest) {
      slowest = r.ending_ms;
      slowest_row = what;
    }
    if (::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() != failures_before) ++failures;
  };

  while (!waiting.empty() || !running.empty()) {
    while (!waiting.empty() && running.size() < kParallelRuns) {
      const Row row = waiting.front();
      waiting.pop_front();
      running.push_back({row, Start(row), std::chrono::steady_clock::now()});
      ASSERT_TRUE(running.back().process->Started());
    }
    // Take the first run that has ended or overstayed (check() then reports
    // the hang), else wait a little.
    const auto ended = std::find_if(running.begin(), running.end(), [](Running& r) {
      return !r.process->Running() || std::chrono::steady_clock::now() - r.started > kHang;
    });
    if (ended == running.end()) {
      pyrlen::test::PollSleep();
      continue;
    }
    if (!ended->process->Running() && ended->runs_again < kMaxReruns && setup_missed(*ended->process)) {
      ++reruns;
      ended->process = Start(ended->row);
      ended->started = std::chrono::steady_clock::now();
      ++ended->runs_again;
      continue;
    }
    check(ended->row, *ended->process);
    running.erase(ended);
  }
  const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("cut table: %zu runs, %d failed, slowest ending %ld ms (%s; bound %ld ms), %d run again after a "
              "missed probe or write-request window, %.1f s in all\n",
              rows.size(), failures, slowest, slowest_row.c_str(), kProtocolTimeoutMs + kAllowanceMs, reruns, total);
  RecordProperty("runs", static_cast<int>(rows.size()));
  RecordProperty("failed_runs", failures);
  RecordProperty("slowest_ending_ms", static_cast<int>(slowest));
  RecordProperty("reruns", reruns);
}

}  // namespace
