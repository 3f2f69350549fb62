// Whatever a port or file name holds, --json lines stay valid JSON.
#include "cli/json_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(JsonString, EscapesWhatJsonForbidsAndKeepsTheRest) {
  struct Case {
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"Pyrlen P1", "\"Pyrlen P1\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\fw.bin", "\"C:\\\\fw.bin\""},
      {"line\nbreak\ttab", "\"line\\u000abreak\\u0009tab\""},
      {std::string("nul\0byte", 8), "\"nul\\u0000byte\""},
      {"宋体 µ", "\"宋体 µ\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pyrlen::cli::JsonString(c.text), c.json) << c.text;
  }
}

}  // namespace
