// pyrlen-updater.exe: the updater dialog on Windows. WinMain does what the
// application object does on Linux: the common controls, the dialog run
// modally, the program's end.
#include <windows.h>

#include <commctrl.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/win32/tarvik_dlg_win32.h"
#include "platform/message_box.h"
#include "platform/wide_text.h"
#include "protocol/sysex_messages.h"

namespace {

// The packet buffer exists before the dialog; the last connection releases it.
[[maybe_unused]] const int g_nPacketBufAllocated = AllocPacketBuffer();

// The dialog while it runs, the owner of the port layer's boxes.
const CTarvikDlgWin32* g_pDlg = nullptr;

// The port layer's own failures, in a box captioned with the program's name.
void ShowAppMessage(std::string_view text) {
  MessageBoxW(g_pDlg != nullptr ? g_pDlg->Window() : nullptr, pyrlen::WideFromUtf8(text).c_str(), L"pyrlen-updater",
              MB_OK);
}

constexpr char USAGE[] =
    "Usage: pyrlen-updater [FILE]\n"
    "Opens the Pyrlen firmware updater window; FILE, if given, is loaded as if chosen with \"Browse\".";

// Through TerminateProcess, with the ports closed and the output flushed: not
// ExitProcess (nor a return from WinMain), which kills the other threads and
// then runs each library's detach code, where a lock a killed thread held can
// deadlock it ("ExitProcess function", learn.microsoft.com). Under Wine 8.0
// with MIDI ports present the exit code can still become 139: Wine kills its
// own MIDI notify thread at the process's end, and that thread faults in
// Wine's code (see midi/README.md, "On Windows").
[[noreturn]] void EndProcess(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
  for (;;) Sleep(INFINITE);
}

}  // namespace

int WINAPI WinMain(HINSTANCE hInstance, HINSTANCE, LPSTR, int) {
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_WIN95_CLASSES};
  InitCommonControlsEx(&controls);

  // One optional argument: the firmware file, as "Open with" passes it. Read
  // from the UTF-16 command line: __argv holds only what the ANSI code page
  // can say.
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::string startFile;
  if (argv != nullptr && argc > 1) {
    const std::string arg = pyrlen::Utf8FromWide(argv[1]);
    if (arg == "--help" || arg == "-h" || arg == "/?" || argc > 2) {
      MessageBoxA(nullptr, USAGE, "pyrlen-updater", MB_OK);
      EndProcess(argc > 2 ? 2 : 0);
    }
    startFile = arg;
  }
  if (argv != nullptr) LocalFree(argv);

  pyrlen::SetAppMessageHandler(ShowAppMessage);
  int code = 0;
  {
    CTarvikDlgWin32 dlg(hInstance);
    if (!startFile.empty()) dlg.LoadAtStart(startFile);
    g_pDlg = &dlg;
    // A dialog that cannot be created makes DoModal return at once.
    code = dlg.DoModal() == -1 ? 1 : dlg.ExitCode();
    g_pDlg = nullptr;
  }
  pyrlen::SetAppMessageHandler({});
  EndProcess(code);
}
