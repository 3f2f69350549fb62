// The progress line in each of its styles. Windows' console before virtual-
// terminal processing shows an escape sequence as text ("←[K", learn.microsoft.com/
// windows/console/console-virtual-terminal-sequences): there the line is
// redrawn with a carriage return alone. No MIDI needed.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "cli/terminal_view.h"

namespace {

using pyrlen::cli::ProgressStyle;

// An update of 40 packets drawn through the view, as the procedure draws it;
// everything written, read back.
std::string Draw(ProgressStyle style) {
  std::FILE* file = std::tmpfile();
  {
    pyrlen::cli::TerminalView view(file, style, pyrlen::cli::Verbosity::Normal, 40 * 1024);
    view.SetProgressRange(40);
    for (std::uint32_t pos = 0; pos <= 40; ++pos) view.SetProgressPos(pos);
    view.ShowMessage("Update successful!");
  }
  std::string text;
  std::rewind(file);
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) text.append(buf, n);
  std::fclose(file);
  return text;
}

struct Case {
  const char* description;
  ProgressStyle style;
  bool escapes;            // any ESC byte in the output
  bool carriage_returns;   // redrawn in place
};

constexpr Case kCases[] = {
    {"a pipe or a file: plain lines", ProgressStyle::Lines, false, false},
    {"a terminal with escape sequences", ProgressStyle::Escapes, true, true},
    {"a console without them", ProgressStyle::Overwrite, false, true},
};

TEST(ProgressLine, EachStyleWritesOnlyWhatItsOutputShows) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.description);
    const std::string text = Draw(c.style);
    EXPECT_EQ(text.find('\x1b') != std::string::npos, c.escapes) << text;
    EXPECT_EQ(text.find('\r') != std::string::npos, c.carriage_returns) << text;
    EXPECT_NE(text.find("100%"), std::string::npos) << text;
    // The message starts a line of its own, after the finished progress line.
    EXPECT_NE(text.find("left\nUpdate successful!\n"), std::string::npos) << text;
  }
}

}  // namespace
