// pyrlen-flash.exe's console handling. Wine never sends a console control
// handler the window's close, a log-off or a shutdown (GenerateConsoleCtrlEvent
// makes only Ctrl+C and Ctrl+Break), so the handler is called here as Windows
// calls it: on a thread of its own, the process ending when it returns, at the
// latest 5 s later (learn.microsoft.com/windows/console/handlerroutine).
#include "cli/windows_console.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <string_view>
#include <cstdio>
#include <thread>

#include "cli/console_relay.h"
#include "cli/platform.h"
#include "cli/terminal_view.h"
#include "protocol/update_procedure.h"

namespace {

using pyrlen::cli::ConsoleEnd;

struct EndCase {
  const char* description;
  DWORD event;
  int stop_request;
};

constexpr EndCase kEnds[] = {
    {"the console window closed", CTRL_CLOSE_EVENT, SIGTERM},
    {"the user logged off", CTRL_LOGOFF_EVENT, STOP_SESSION_END},
    {"the computer shuts down", CTRL_SHUTDOWN_EVENT, STOP_SESSION_END},
};

// The update is asked to stop, and the handler keeps the process until the
// run is over (ports closed), not a moment less.
TEST(ConsoleEnd, StopsTheUpdateAndHoldsTheProcessUntilTheRunIsOver) {
  for (const EndCase& c : kEnds) {
    SCOPED_TRACE(c.description);
    g_nStopRequest.store(0);
    ConsoleEnd end;
    std::atomic<bool> returned{false};
    std::thread handler([&] {
      EXPECT_TRUE(end.Handle(c.event, 60000));
      returned.store(true);
    });
    while (g_nStopRequest.load() == 0) Sleep(1);
    EXPECT_EQ(g_nStopRequest.load(), c.stop_request);
    EXPECT_TRUE(end.Ending());
    // The update takes a while to finish its packet; the handler is still
    // waiting (its bound here is a minute).
    Sleep(200);
    EXPECT_FALSE(returned.load());
    end.RunFinished();
    handler.join();
    EXPECT_TRUE(returned.load());
  }
  g_nStopRequest.store(0);
}

// Once the run is over, an end lets Windows end the process at once; a stop
// already requested keeps its cause.
TEST(ConsoleEnd, AfterTheRunReturnsAtOnceAndKeepsAnEarlierCause) {
  g_nStopRequest.store(SIGINT);
  ConsoleEnd end;
  end.RunFinished();
  EXPECT_TRUE(end.Handle(CTRL_CLOSE_EVENT, INFINITE));
  EXPECT_EQ(g_nStopRequest.load(), SIGINT);
  g_nStopRequest.store(0);
}

// Ctrl+C and Ctrl+Break are the C runtime's signals (SIGINT, SIGBREAK): the
// handler passes them on without a word.
TEST(ConsoleEnd, PassesCtrlCAndCtrlBreakOn) {
  g_nStopRequest.store(0);
  ConsoleEnd end;
  EXPECT_FALSE(end.Handle(CTRL_C_EVENT, INFINITE));
  EXPECT_FALSE(end.Handle(CTRL_BREAK_EVENT, INFINITE));
  EXPECT_EQ(g_nStopRequest.load(), 0);
  EXPECT_FALSE(end.Ending());
}

TEST(ConsoleEnd, WaitsForEnterOnlyInAConsoleOfItsOwnOnWindows) {
  struct Case {
    DWORD processes;
    bool wine;
    bool wait;
  };
  // 0: no console at all (output to a pipe under a service or a CI runner).
  for (const Case c : {Case{1, false, true}, Case{2, false, false}, Case{3, false, false}, Case{0, false, false},
                       Case{1, true, false}}) {
    EXPECT_EQ(pyrlen::cli::ShouldWaitForEnter(c.processes, c.wine), c.wait)
        << c.processes << " processes, wine " << c.wine;
  }
  EXPECT_TRUE(pyrlen::cli::UnderWine());
}

// The relay writes whole characters only: a pipe may hand over a name's bytes
// in two reads.
TEST(ConsoleRelay, KeepsBackOnlyAnUnfinishedCharacter) {
  struct Case {
    const char* description;
    std::string_view bytes;
    std::size_t complete;
  };
  constexpr Case kCases[] = {
      {"ASCII", "No device found!\n", 17},
      {"nothing", "", 0},
      {"a whole Cyrillic letter", "\xD0\x9F", 2},
      {"half of one", "ab\xD0", 2},
      {"a whole CJK character", "\xE5\x9B\xBA", 3},
      {"two thirds of one", "x\xE5\x9B", 1},
      {"a third of one", "x\xE5", 1},
      {"a whole four-byte character", "\xF0\x9F\x8E\xB9", 4},
      {"three quarters of one", "\xF0\x9F\x8E", 0},
  };
  for (const Case& c : kCases) EXPECT_EQ(pyrlen::cli::CompleteUtf8Length(c.bytes), c.complete) << c.description;
}

// A file is no console: plain lines, no escape sequences.
TEST(ConsoleEnd, AFileGetsPlainProgressLines) {
  std::FILE* file = std::tmpfile();
  EXPECT_EQ(pyrlen::cli::ProgressStyleFor(file), pyrlen::cli::ProgressStyle::Lines);
  std::fclose(file);
}

// pyrlen-flash.exe has loaded user32.dll, so Windows tells it of a log-off or
// a shutdown through its top-level windows, not the console control handler
// (learn.microsoft.com/windows/console/setconsolectrlhandler, Remarks). Wine
// without a display makes no window, so the hidden window's procedure is
// called here as a SendMessage from Windows would call it: it asks the update
// to stop and holds the session's end until the run is over. Last: it uses
// the process's own ConsoleEnd, which stays finished.
TEST(ConsoleEnd, TheHiddenWindowHandsOnTheSessionsEnd) {
  using pyrlen::cli::SessionEndWindowProc;
  g_nStopRequest.store(0);
  EXPECT_EQ(SessionEndWindowProc(nullptr, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
  // The session's end cancelled by another program: nothing stops.
  EXPECT_EQ(SessionEndWindowProc(nullptr, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF), 0);
  EXPECT_EQ(g_nStopRequest.load(), 0);
  std::atomic<bool> returned{false};
  std::thread session([&] {
    SessionEndWindowProc(nullptr, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
    returned.store(true);
  });
  while (g_nStopRequest.load() == 0) Sleep(1);
  EXPECT_EQ(g_nStopRequest.load(), STOP_SESSION_END);
  Sleep(200);
  EXPECT_FALSE(returned.load());
  pyrlen::cli::ProcessConsoleEnd().RunFinished();
  session.join();
  EXPECT_TRUE(returned.load());
  g_nStopRequest.store(0);
}

}  // namespace
