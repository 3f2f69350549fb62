// The outcome line is written from a value and read back into the same value:
// every outcome, step, fault and packet answer survives the trip, the names
// are those of one table read both ways, and a line that does not fit is
// refused rather than half read.
#include "cli/outcome_line.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "cli/outcome.h"
#include "protocol/outcome_words.h"

namespace {

using pyrlen::cli::DecodeOutcomeText;
using pyrlen::cli::EncodeOutcomeLine;
using pyrlen::cli::Json;
using pyrlen::cli::OutcomeDetail;
using pyrlen::cli::OutcomeLine;

// Each table holds every value once, under a name of its own, and reads back.
template <typename Table>
void ExpectBothWays(const Table& table, int enumerators) {
  std::set<std::string_view> names;
  std::set<int> values;
  for (const auto& entry : table) {
    names.insert(entry.name);
    values.insert(static_cast<int>(entry.value));
    EXPECT_EQ(pyrlen::cli::ValueIn(table, entry.name), entry.value) << entry.name;
    EXPECT_EQ(pyrlen::cli::NameIn(table, entry.value, ""), entry.name);
  }
  EXPECT_EQ(names.size(), table.size());
  EXPECT_EQ(values.size(), static_cast<std::size_t>(enumerators));
  EXPECT_EQ(*values.begin(), 0);
  EXPECT_EQ(*values.rbegin(), enumerators - 1);
}

TEST(OutcomeNames, EachTableNamesEveryValueOnceAndReadsBack) {
  ExpectBothWays(pyrlen::cli::kOutcomeNames, static_cast<int>(UpdateOutcome::PortInUse) + 1);
  ExpectBothWays(pyrlen::cli::kStepNames, static_cast<int>(UpdateStep::Interrupted) + 1);
  ExpectBothWays(pyrlen::cli::kFaultNames, static_cast<int>(StepFault::PortInUse) + 1);
  ExpectBothWays(pyrlen::cli::kAnswerNames, static_cast<int>(PacketAnswer::NotSent) + 1);
  EXPECT_EQ(pyrlen::cli::ValueIn(pyrlen::cli::kOutcomeNames, "Success"), std::nullopt);
}

CPacketAttempts Attempts(std::uint32_t packet, std::initializer_list<PacketAnswer> answers) {
  CPacketAttempts a;
  a.m_nPacket = packet;
  for (PacketAnswer answer : answers) a.m_answers[a.m_nCount++] = answer;
  return a;
}

// Every outcome with every fault, the steps taken in turn, and the detail's
// members present and absent by turns.
std::vector<OutcomeLine> AllLines() {
  std::vector<OutcomeLine> lines;
  int turn = 0;
  for (const auto& outcome : pyrlen::cli::kOutcomeNames) {
    // The line of a command that did not run carries no detail.
    lines.push_back({.outcome = outcome.value, .exit_code = 3, .reason = "fw.bin is empty", .detail = {}});
    for (const auto& fault : pyrlen::cli::kFaultNames) {
      ++turn;
      OutcomeDetail detail;
      detail.step = pyrlen::cli::kStepNames[static_cast<std::size_t>(turn) % pyrlen::cli::kStepNames.size()].value;
      detail.fault = fault.value;
      detail.packet = turn % 3 == 0 ? 0 : static_cast<std::uint32_t>(turn);
      if (turn % 2 == 0) detail.device_info = DeviceInfo{1, 0, static_cast<std::uint8_t>(turn), 0xFF};
      if (turn % 2 == 1) {
        detail.attempts = {Attempts(2, {PacketAnswer::Refused, PacketAnswer::Acknowledged}),
                           Attempts(3, {PacketAnswer::Late}),
                           Attempts(70000, {PacketAnswer::Silent, PacketAnswer::Silent, PacketAnswer::NotSent,
                                            PacketAnswer::NotSent, PacketAnswer::Refused, PacketAnswer::Late})};
      }
      if (turn % 4 == 1) detail.battery_percent = 7.25 + turn;
      detail.kept_awake = turn % 3 == 1;
      if (turn % 3 == 2) detail.not_kept_awake_because = "no D-Bus \"system\" bus: ü";
      lines.push_back({.outcome = outcome.value,
                       .exit_code = turn % 5 == 0 ? 130 : turn % 11,
                       .reason = turn % 7 == 0 ? "" : "packet 4 of 10 (byte offset 1536): line\nbreak",
                       .detail = detail});
    }
  }
  return lines;
}

TEST(OutcomeLine, EveryOutcomeAndFaultComesBackAsItWent) {
  const std::vector<OutcomeLine> lines = AllLines();
  ASSERT_EQ(lines.size(), pyrlen::cli::kOutcomeNames.size() * (pyrlen::cli::kFaultNames.size() + 1));
  for (const OutcomeLine& line : lines) {
    const std::string text = pyrlen::cli::JsonText(EncodeOutcomeLine(line));
    SCOPED_TRACE(text);
    const std::optional<OutcomeLine> back = DecodeOutcomeText(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, line);
  }
}

// The members scripts read keep their names and order; the fault comes last.
TEST(OutcomeLine, MembersKeepTheirOrderAndTheFaultComesLast) {
  OutcomeDetail detail;
  detail.step = UpdateStep::Packet;
  detail.fault = StepFault::Refused;
  detail.packet = 4;
  detail.device_info = DeviceInfo{1, 0, 0, 0};
  detail.attempts = {Attempts(4, {PacketAnswer::Refused, PacketAnswer::Refused})};
  detail.kept_awake = true;
  const OutcomeLine line{.outcome = UpdateOutcome::Failed, .exit_code = 6, .reason = "why", .detail = detail};
  EXPECT_EQ(pyrlen::cli::JsonText(EncodeOutcomeLine(line)),
            R"({"event":"outcome","outcome":"failed","exit":6,"reason":"why","step":"packet","packet":4,)"
            R"("device_info":[1,0,0,0],"attempts":{"4":2},"answers":{"4":["refused","refused"]},)"
            R"("kept_awake":true,"fault":"refused"})");
  const OutcomeLine bare{.outcome = UpdateOutcome::NoImage, .exit_code = 3, .reason = "x", .detail = {}};
  EXPECT_EQ(pyrlen::cli::JsonText(EncodeOutcomeLine(bare)),
            R"({"event":"outcome","outcome":"bad-file","exit":3,"reason":"x"})");
}

TEST(OutcomeLine, ALineThatDoesNotFitIsRefused) {
  const std::pair<const char*, std::string> cases[] = {
      {"not JSON", "{"},
      {"another event", R"({"event":"found","outcome":"success","exit":0,"reason":""})"},
      {"an outcome of no table", R"({"event":"outcome","outcome":"Success","exit":0,"reason":""})"},
      {"no exit code", R"({"event":"outcome","outcome":"success","reason":""})"},
      {"a reason that is no text", R"({"event":"outcome","outcome":"success","exit":0,"reason":1})"},
      {"a step of no table",
       R"({"event":"outcome","outcome":"failed","exit":6,"reason":"","step":"flash","device_info":null,)"
       R"("attempts":{},"answers":{}})"},
      {"an answer of no table",
       R"({"event":"outcome","outcome":"failed","exit":6,"reason":"","step":"packet","device_info":null,)"
       R"("attempts":{},"answers":{"2":["nak"]}})"},
      {"more attempts than a packet gets",
       R"({"event":"outcome","outcome":"failed","exit":6,"reason":"","step":"packet","device_info":null,)"
       R"("attempts":{},"answers":{"2":["silent","silent","silent","silent","silent","silent","silent"]}})"},
      {"a packet that is no number",
       R"({"event":"outcome","outcome":"failed","exit":6,"reason":"","step":"packet","device_info":null,)"
       R"("attempts":{},"answers":{"2a":["silent"]}})"},
      {"device info of three bytes",
       R"({"event":"outcome","outcome":"failed","exit":6,"reason":"","step":"packet","device_info":[1,2,3],)"
       R"("attempts":{},"answers":{}})"},
      {"a fault of no table",
       R"({"event":"outcome","outcome":"failed","exit":6,"reason":"","step":"packet","device_info":null,)"
       R"("attempts":{},"answers":{},"fault":"gone"})"},
  };
  for (const auto& [what, text] : cases) EXPECT_FALSE(DecodeOutcomeText(text).has_value()) << what << ": " << text;
}

// A station's reason for a unit starts with the message the failed step
// showed, read from the outcome, not from the text.
TEST(OutcomeLine, TheFailedStepsMessageFollowsFromTheOutcome) {
  struct Case {
    UpdateOutcome outcome;
    UpdateStep step;
    const char* message;
  };
  const Case cases[] = {
      {UpdateOutcome::NoDevice, UpdateStep::Search, MSG_NO_DEVICE},
      {UpdateOutcome::PortInUse, UpdateStep::Search, MSG_NO_DEVICE},
      {UpdateOutcome::Busy, UpdateStep::Search, MSG_UNIT_BUSY},
      {UpdateOutcome::LowBattery, UpdateStep::Battery, MSG_LOW_BATTERY},
      {UpdateOutcome::OpenError, UpdateStep::Open, MSG_OPEN_ERROR},
      {UpdateOutcome::Failed, UpdateStep::WriteRequest, MSG_WRITE_REQUEST_ERROR},
      {UpdateOutcome::Failed, UpdateStep::Packet, MSG_SEND_PACKET_ERROR},
      {UpdateOutcome::Failed, UpdateStep::Verdict, MSG_CHECKSUM_ERROR},
      {UpdateOutcome::Success, UpdateStep::Verdict, nullptr},
      {UpdateOutcome::Unconfirmed, UpdateStep::Verdict, nullptr},
      {UpdateOutcome::Interrupted, UpdateStep::Interrupted, nullptr},
      {UpdateOutcome::Interrupted, UpdateStep::Packet, nullptr},
  };
  for (const Case& c : cases) {
    OutcomeDetail detail;
    detail.step = c.step;
    const OutcomeLine line{.outcome = c.outcome, .exit_code = 0, .reason = "r", .detail = detail};
    // The texts, not their addresses: each file may hold its own copy of a literal.
    EXPECT_STREQ(pyrlen::cli::FailureMessageOf(line), c.message) << pyrlen::cli::OutcomeName(c.outcome);
    EXPECT_EQ(pyrlen::cli::UnitReason(line), c.message ? std::string(c.message) + " r" : "r");
  }
  const OutcomeLine wordless{.outcome = UpdateOutcome::Failed, .exit_code = 139, .reason = "crashed", .detail = {}};
  EXPECT_EQ(pyrlen::cli::FailureMessageOf(wordless), nullptr);
}

}  // namespace
