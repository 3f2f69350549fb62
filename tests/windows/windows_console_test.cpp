// pyrlen-flash.exe's console handling, and what its -v trace says of Windows'
// power throttling. Wine never sends a console control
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
#include "midi/midi_device.h"
#include "platform/fine_timer.h"
#include "platform/step_trace.h"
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

// The update is asked to stop, in haste (Windows gives the process a few
// seconds: the shortest waits), and the handler keeps the process until the
// run is over (ports closed), not a moment less.
TEST(ConsoleEnd, StopsTheUpdateInHasteAndHoldsTheProcessUntilTheRunIsOver) {
  for (const EndCase& c : kEnds) {
    SCOPED_TRACE(c.description);
    g_nStopRequest.store(0);
    g_bPortsInHaste.store(0);
    ConsoleEnd end;
    std::atomic<bool> returned{false};
    std::thread handler([&] {
      EXPECT_TRUE(end.Handle(c.event, 60000));
      returned.store(true);
    });
    while (g_nStopRequest.load() == 0) Sleep(1);
    EXPECT_EQ(g_nStopRequest.load(), c.stop_request);
    EXPECT_EQ(g_bPortsInHaste.load(), 1);
    EXPECT_TRUE(end.Ending());
    // The update takes a while to finish its packet; the handler is still
    // waiting (its bound here is a minute).
    Sleep(200);
    EXPECT_FALSE(returned.load());
    end.RunFinished(143);
    handler.join();
    EXPECT_TRUE(returned.load());
  }
  g_nStopRequest.store(0);
  g_bPortsInHaste.store(0);
}

// Once the run is over, an end lets Windows end the process at once; a stop
// already requested keeps its cause.
TEST(ConsoleEnd, AfterTheRunReturnsAtOnceAndKeepsAnEarlierCause) {
  g_nStopRequest.store(SIGINT);
  ConsoleEnd end;
  end.RunFinished(130);
  EXPECT_TRUE(end.Handle(CTRL_CLOSE_EVENT, INFINITE));
  EXPECT_EQ(g_nStopRequest.load(), SIGINT);
  g_nStopRequest.store(0);
  g_bPortsInHaste.store(0);
}

// Ctrl+C and Ctrl+Break. The first asks the update to stop after the packet in
// flight and returns at once: the program closes the ports and says where it
// stopped. A second one must not end the process through ExitProcess with the
// ports open (the C runtime's default action, which takes every later one once
// its handler has run; "ExitProcess function", learn.microsoft.com: it runs
// each library's detach code after killing the other threads, and can
// deadlock): it hastens the stop, waits for the run to close the ports, and
// ends the process with the run's code; when the run does not finish within
// the bound, with the code the first interrupt's stop gives (130 after
// Ctrl+C, 149 after Ctrl+Break).
TEST(ConsoleEnd, ASecondInterruptHastensTheStopAndEndsOnceThePortsAreClosed) {
  struct Case {
    const char* description;
    DWORD first;
    bool finishes;  // the run closes its ports in time
    int run_code;   // its exit code then
    UINT code;      // the process's exit code
  };
  constexpr Case kCases[] = {
      {"Ctrl+C twice, the ports closed in time", CTRL_C_EVENT, true, 130, 130},
      {"Ctrl+C twice, the run not finished within the bound", CTRL_C_EVENT, false, 0, 130},
      {"Ctrl+Break, then Ctrl+C, not finished", CTRL_BREAK_EVENT, false, 0, 149},
      {"Ctrl+C twice after a run that ended in success", CTRL_C_EVENT, true, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.description);
    g_nStopRequest.store(0);
    g_bPortsInHaste.store(0);
    std::atomic<int> ends{0};
    std::atomic<UINT> code{~0U};
    std::atomic<bool> closed{false};
    ConsoleEnd end([&](UINT exit_code, bool ports_closed) {
      code.store(exit_code);
      closed.store(ports_closed);
      ends.fetch_add(1);
    });
    EXPECT_TRUE(end.Handle(c.first, INFINITE)) << "the first returns at once, the process goes on";
    EXPECT_EQ(g_nStopRequest.load(), c.first == CTRL_C_EVENT ? SIGINT : SIGBREAK);
    EXPECT_EQ(g_bPortsInHaste.load(), 0);
    EXPECT_EQ(ends.load(), 0);
    // The bound: long where the run finishes, so that a slow machine never
    // runs out of it; short where it never does.
    std::thread second([&] { EXPECT_TRUE(end.Handle(CTRL_C_EVENT, c.finishes ? 60000 : 300)); });
    while (g_bPortsInHaste.load() == 0) Sleep(1);
    if (c.finishes) end.RunFinished(c.run_code);
    second.join();
    EXPECT_EQ(ends.load(), 1);
    EXPECT_EQ(code.load(), c.code);
    EXPECT_EQ(closed.load(), c.finishes);
    EXPECT_FALSE(end.Ending()) << "somebody is at the console";
  }
  g_nStopRequest.store(0);
  g_bPortsInHaste.store(0);
}

// Power throttling is switched off for the timer resolution only, and each
// answer goes into the -v trace: a Windows 10 that does not know the timer
// flag (Windows 11's, "PROCESS_POWER_THROTTLING_STATE", "SetProcessInformation
// function", learn.microsoft.com) refuses the call, and says so. The stand-in
// refuses the timer flag.
TEST(PowerThrottling, IsAskedOffForTheTimerOnlyAndEachAnswerTraced) {
  static std::vector<ULONG> s_masks;
  s_masks.clear();
  const PFN_SETPROCESSINFORMATION platform = g_pfnSetProcessInformation;
  g_pfnSetProcessInformation = [](HANDLE, int information_class, LPVOID state, DWORD size) -> BOOL {
    EXPECT_EQ(information_class, 4);  // ProcessPowerThrottling
    EXPECT_EQ(size, 3 * sizeof(ULONG));
    const ULONG control = static_cast<const ULONG*>(state)[1];
    s_masks.push_back(control);
    if ((control & 0x4) != 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    return TRUE;
  };
  std::vector<std::string> trace;
  pyrlen::platform::SetStepTraceHandler([&trace](std::string_view line) { trace.emplace_back(line); });
  { const CFineTimer timer; }
  pyrlen::platform::SetStepTraceHandler({});
  g_pfnSetProcessInformation = platform;
  EXPECT_EQ(s_masks, (std::vector<ULONG>{0x4, 0}));
  ASSERT_EQ(trace.size(), 2U);
  EXPECT_TRUE(trace[0].starts_with("power throttling off for the timer resolution")) << trace[0];
  EXPECT_TRUE(trace[0].ends_with(": refused (error 87)")) << trace[0];
  EXPECT_EQ(trace[1], "power throttling left to Windows again: done");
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
  pyrlen::cli::ProcessConsoleEnd().RunFinished(0);
  session.join();
  EXPECT_TRUE(returned.load());
  g_nStopRequest.store(0);
}

}  // namespace
