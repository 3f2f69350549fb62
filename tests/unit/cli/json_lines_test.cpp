// Whatever a port or file name holds, --json lines and log entries stay one
// line of valid JSON, and a report's members have the shape scripts read.
#include "cli/json_lines.h"
#include "cli/outcome_line.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using pyrlen::cli::Json;

TEST(JsonLines, AnyTextMakesOneValidLine) {
  const std::string cases[] = {
      "",
      "Pyrlen P1",
      "say \"hi\"",
      "C:\\fw.bin",
      "line\nbreak\ttab",
      std::string("nul\0byte", 8),
      "宋体 µ",
  };
  for (const std::string& text : cases) {
    const std::string line = pyrlen::cli::JsonText(Json{{"port", text}});
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    const Json back = Json::parse(line, nullptr, false);
    ASSERT_FALSE(back.is_discarded()) << line;
    EXPECT_EQ(back["port"], text);
  }
}

// A file name in Latin-1 on a UTF-8 system: its stray byte is replaced, the
// line is still written and still parses.
TEST(JsonLines, TextThatIsNotUtf8IsReplacedNotRefused) {
  const std::string line = pyrlen::cli::JsonText(Json{{"path", "fw-\xE9t\xE9.bin"}});
  const Json back = Json::parse(line, nullptr, false);
  ASSERT_FALSE(back.is_discarded()) << line;
  EXPECT_EQ(back["path"], "fw-\xEF\xBF\xBDt\xEF\xBF\xBD.bin");
}

TEST(JsonLines, ReportMembersSayStepPacketDeviceAndAttempts) {
  CUpdateReport report;
  report.m_eOutcome = UpdateOutcome::Failed;
  report.m_eStep = UpdateStep::Packet;
  report.m_nPacket = 4;
  report.m_deviceInfo = DeviceInfo{1, 2, 3, 4};
  report.m_attempts.push_back({2, 2, {PacketAnswer::Refused, PacketAnswer::Acknowledged}});
  report.m_attempts.push_back({3, 1, {PacketAnswer::Late}});
  report.m_attempts.push_back({4, 6, {PacketAnswer::Silent, PacketAnswer::Silent, PacketAnswer::NotSent,
                                      PacketAnswer::NotSent, PacketAnswer::NotSent, PacketAnswer::NotSent}});
  Json line;
  pyrlen::cli::AddReportMembers(line, report);
  EXPECT_EQ(line["step"], "packet");
  EXPECT_EQ(line["packet"], 4);
  EXPECT_EQ(line["device_info"], Json::array({1, 2, 3, 4}));
  // "attempts" counts the packets sent more than once; a late answer needed
  // one attempt and shows in "answers" only.
  EXPECT_EQ(line["attempts"], Json({{"2", 2}, {"4", 6}}));
  EXPECT_EQ(line["answers"]["2"], Json::array({"refused", "acknowledged"}));
  EXPECT_EQ(line["answers"]["3"], Json::array({"late"}));
  EXPECT_EQ(line["answers"]["4"].size(), 6u);
  EXPECT_EQ(line["answers"]["4"][2], "not-sent");

  CUpdateReport plain;
  Json empty;
  pyrlen::cli::AddReportMembers(empty, plain);
  EXPECT_TRUE(empty["device_info"].is_null());
  EXPECT_TRUE(empty["attempts"].empty());
  EXPECT_FALSE(empty.contains("packet"));
}

}  // namespace
