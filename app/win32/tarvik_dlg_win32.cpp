#include "app/win32/tarvik_dlg_win32.h"

#include <commctrl.h>
#include <commdlg.h>
#include <shellapi.h>

#include <cstdio>
#include <vector>

#include "app/core/dialog_template.h"
#include "app/core/dialog_title.h"
#include "app/core/image_file_name.h"
#include "app/core/resource.h"
#include "platform/ui_pump.h"
#include "platform/wide_text.h"

namespace {

// Set at the first paint while the dialog is not minimised; never reset.
bool g_bPictureSized = false;

// Posted to itself by the dialog: the file named on the command line is
// loaded once the dialog is up, so that a box about it has the dialog as owner.
constexpr UINT WM_APP_LOAD_START_FILE = WM_APP + 1;
// Posted to itself by the dialog before anything else: the box on where the
// last update stopped comes once the dialog is up, and a file named on the
// command line is loaded after it.
constexpr UINT WM_APP_SHOW_LAST_STOP = WM_APP + 2;
// Shown by Windows to a user who logs off or shuts down during an update;
// the words of the inhibitor on Linux (platform/power_guard.h).
constexpr wchar_t SHUTDOWN_BLOCK_REASON[] = L"Updating the controller's firmware";

// The file-open dialog's filter: description and pattern, each ending in a
// NUL, and one more NUL.
constexpr wchar_t IMAGE_FILTER[] = L"Binary Files(*.bin)\0*.bin\0";
// Room for a path of any length the file functions take (32767 characters);
// MAX_PATH would cut off a long one.
constexpr DWORD LONGEST_PATH = 32768;

// The bitmap resource id, scaled with the halftone filter by the ratio of the
// client size to the one the art was drawn for, rounded up so that it still
// reaches the client area's edges; null when it cannot be made.
HBITMAP ScaledBitmap(HINSTANCE hInstance, int id, SIZE client) {
  auto* source = static_cast<HBITMAP>(LoadImageA(hInstance, MAKEINTRESOURCEA(id), IMAGE_BITMAP, 0, 0, 0));
  if (source == nullptr) return nullptr;
  BITMAP info{};
  GetObjectA(source, sizeof info, &info);
  const int cx = (info.bmWidth * client.cx + ART_CLIENT_CX - 1) / ART_CLIENT_CX;
  const int cy = (info.bmHeight * client.cy + ART_CLIENT_CY - 1) / ART_CLIENT_CY;
  HDC screen = GetDC(nullptr);
  HDC from = CreateCompatibleDC(screen);
  HDC to = CreateCompatibleDC(screen);
  HBITMAP scaled = CreateCompatibleBitmap(screen, cx, cy);
  if (scaled != nullptr) {
    HGDIOBJ oldFrom = SelectObject(from, source);
    HGDIOBJ oldTo = SelectObject(to, scaled);
    SetStretchBltMode(to, HALFTONE);
    SetBrushOrgEx(to, 0, 0, nullptr);
    StretchBlt(to, 0, 0, cx, cy, from, 0, 0, info.bmWidth, info.bmHeight, SRCCOPY);
    SelectObject(to, oldTo);
    SelectObject(from, oldFrom);
  }
  DeleteDC(to);
  DeleteDC(from);
  ReleaseDC(nullptr, screen);
  DeleteObject(source);
  return scaled;
}

// Gives the picture control its new art and deletes the art this dialog made
// for it before (a control keeps the one it loaded itself); scaled is ours.
void ReplaceArt(HWND control, HBITMAP scaled, HBITMAP& owned) {
  if (scaled == nullptr) return;
  if (control == nullptr) {
    DeleteObject(scaled);
    return;
  }
  SendMessageA(control, STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(scaled));
  if (owned != nullptr) DeleteObject(owned);
  owned = scaled;
}

}  // namespace

CTarvikDlgWin32::CTarvikDlgWin32(HINSTANCE hInstance)
    : m_hInstance(hInstance),
      m_hIcon(LoadIconA(hInstance, MAKEINTRESOURCEA(IDI_TARVIK_ICON))),
      m_sizeArtClient{ART_CLIENT_CX, ART_CLIENT_CY} {
  m_core.SetLastStopLog(&m_lastStopLog);
}

CTarvikDlgWin32::~CTarvikDlgWin32() {
  if (m_hScaledBackground != nullptr) DeleteObject(m_hScaledBackground);
  if (m_hScaledLogo != nullptr) DeleteObject(m_hScaledLogo);
}

INT_PTR CTarvikDlgWin32::DoModal() {
  return DialogBoxParamA(m_hInstance, MAKEINTRESOURCEA(IDD_TARVIK_DIALOG), nullptr, &CTarvikDlgWin32::DialogProc,
                         reinterpret_cast<LPARAM>(this));
}

INT_PTR CALLBACK CTarvikDlgWin32::DialogProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    auto* dlg = reinterpret_cast<CTarvikDlgWin32*>(lParam);
    SetWindowLongPtrA(hWnd, DWLP_USER, lParam);
    dlg->m_hWnd = hWnd;
  }
  auto* dlg = reinterpret_cast<CTarvikDlgWin32*>(GetWindowLongPtrA(hWnd, DWLP_USER));
  return dlg != nullptr ? dlg->OnMessage(message, wParam, lParam) : FALSE;
}

INT_PTR CTarvikDlgWin32::OnMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG: return OnInitDialog();
    case WM_PAINT:
      OnPaint();
      return FALSE;  // the dialog's own painting follows
    case WM_QUERYDRAGICON: return reinterpret_cast<INT_PTR>(m_hIcon);
    case WM_COMMAND: OnCommand(LOWORD(wParam), HIWORD(wParam)); return TRUE;
    case WM_DROPFILES: OnDropFiles(reinterpret_cast<HDROP>(wParam)); return TRUE;
    case WM_QUERYENDSESSION:
      // During an update the session may not end: Windows shows the reason
      // given in BeginBusy and lets the user decide. Otherwise it may.
      SetWindowLongPtrA(m_hWnd, DWLP_MSGRESULT, m_core.IsBusy() ? FALSE : TRUE);
      return TRUE;
    case WM_ENDSESSION: OnEndSession(wParam != FALSE); return TRUE;
    case WM_SIZE:
      if (wParam != SIZE_MINIMIZED) ScaleArt();
      return FALSE;
    case WM_DPICHANGED:
      OnDpiChanged(*reinterpret_cast<const RECT*>(lParam));
      // Not handled: under per-monitor awareness (v2) the dialog manager then
      // lays the template out again in the font at the new scale.
      return FALSE;
    case WM_APP_SHOW_LAST_STOP:
      m_core.ShowLastStop();
      if (!m_strStartFile.empty()) PostMessageA(m_hWnd, WM_APP_LOAD_START_FILE, 0, 0);
      return TRUE;
    case WM_APP_LOAD_START_FILE:
      m_core.LoadChosenElsewhere(m_strStartFile);
      return TRUE;
    case WM_DESTROY:
      m_hWnd = nullptr;
      return FALSE;
    default: return FALSE;
  }
}

BOOL CTarvikDlgWin32::OnInitDialog() {
  m_progress = GetDlgItem(m_hWnd, IDC_PROGRESS);
  ScaleArt();
  SetWindowTextA(m_hWnd, TitleAtInit().c_str());
  SendMessageA(m_hWnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
  SendMessageA(m_hWnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hIcon));
  // Files dropped anywhere on the window are loaded as if chosen with "Browse".
  DragAcceptFiles(m_hWnd, TRUE);
  PostMessageA(m_hWnd, WM_APP_SHOW_LAST_STOP, 0, 0);
  // The focus goes to the first tab stop, "Browse".
  return TRUE;
}

void CTarvikDlgWin32::ScaleArt() {
  RECT rect;
  GetClientRect(m_hWnd, &rect);
  const SIZE client{rect.right - rect.left, rect.bottom - rect.top};
  if (client.cx <= 0 || client.cy <= 0) return;
  if (client.cx == m_sizeArtClient.cx && client.cy == m_sizeArtClient.cy) return;
  m_sizeArtClient = client;
  // The logo is the control after the path field: it has no id of its own.
  // Each picture control takes its new bitmap's size.
  HWND logo = GetWindow(GetDlgItem(m_hWnd, IDC_PATH), GW_HWNDNEXT);
  ReplaceArt(GetDlgItem(m_hWnd, IDC_PICTURE), ScaledBitmap(m_hInstance, IDB_BACKGROUND, client),
             m_hScaledBackground);
  ReplaceArt(logo, ScaledBitmap(m_hInstance, IDB_LOGO, client), m_hScaledLogo);
  if (g_bPictureSized) SizePictureToWindow();
}

void CTarvikDlgWin32::SizePictureToWindow() {
  // The whole window's size, frame and caption included, as the picture's
  // size; its place and stacking stay.
  RECT window;
  GetWindowRect(m_hWnd, &window);
  SetWindowPos(GetDlgItem(m_hWnd, IDC_PICTURE), nullptr, 0, 0, window.right - window.left, window.bottom - window.top,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// As Microsoft documents for WM_DPICHANGED
// (https://learn.microsoft.com/windows/win32/hidpi/wm-dpichanged): the window
// takes the rectangle Windows suggests for the new scale, which keeps it under
// the mouse when it is dragged across. The art follows the new client size
// (WM_SIZE, sent before SetWindowPos returns).
void CTarvikDlgWin32::OnDpiChanged(const RECT& suggested) {
  SetWindowPos(m_hWnd, nullptr, suggested.left, suggested.top, suggested.right - suggested.left,
               suggested.bottom - suggested.top, SWP_NOZORDER | SWP_NOACTIVATE);
  InvalidateRect(m_hWnd, nullptr, TRUE);
}

void CTarvikDlgWin32::OnPaint() {
  if (IsIconic(m_hWnd)) {
    PAINTSTRUCT ps;
    HDC hDC = BeginPaint(m_hWnd, &ps);
    SendMessageA(m_hWnd, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(hDC), 0);
    const int cxIcon = GetSystemMetrics(SM_CXICON);
    const int cyIcon = GetSystemMetrics(SM_CYICON);
    RECT rect;
    GetClientRect(m_hWnd, &rect);
    const int x = (rect.right - rect.left - cxIcon + 1) / 2;
    const int y = (rect.bottom - rect.top - cyIcon + 1) / 2;
    DrawIcon(hDC, x, y, m_hIcon);
    EndPaint(m_hWnd, &ps);
  } else if (!g_bPictureSized) {
    PAINTSTRUCT ps;
    BeginPaint(m_hWnd, &ps);
    SizePictureToWindow();
    g_bPictureSized = true;
    EndPaint(m_hWnd, &ps);
  }
}

void CTarvikDlgWin32::OnCommand(int id, int code) {
  if (id == IDC_BROWSE && code == BN_CLICKED) {
    m_core.OnBnClickedBrowse();
  } else if (id == IDC_UPDATE && code == BN_CLICKED) {
    // Disabling the buttons takes the focus away; the control that had it
    // gets it back once the command is over, as after any modal box.
    HWND focus = GetFocus();
    const CDialogDecision next = m_core.OnBnClickedUpdate().m_next;
    if (next.m_eNext != DialogNext::Stay) {
      // Nothing here outlives its window the way a lost X display does: the
      // dialog ends either way, and the program with the status decided.
      m_nExitCode = next.m_nExitCode;
      EndDialog(m_hWnd, IDCANCEL);
      return;
    }
    if (focus != nullptr && IsWindow(focus)) SetFocus(focus);
  } else if (id == IDOK || id == IDCANCEL) {
    // Enter where no push button has the focus, Escape and the close box.
    // The update runs inside this dialog's handler: the dialog cannot end
    // under it.
    if (!m_core.IsBusy()) EndDialog(m_hWnd, id);
  }
}

void CTarvikDlgWin32::OnDropFiles(HDROP hDrop) {
  const UINT length = DragQueryFileW(hDrop, 0, nullptr, 0);
  std::vector<wchar_t> path(length + 1);
  const UINT n = length > 0 ? DragQueryFileW(hDrop, 0, path.data(), length + 1) : 0;
  DragFinish(hDrop);
  if (n > 0) m_core.LoadChosenElsewhere(pyrlen::Utf8FromWide({path.data(), n}));
}

void CTarvikDlgWin32::OnEndSession(bool ending) {
  if (!ending) return;
  // The process may end as soon as this returns, so a running update is
  // finished here: the packet in flight, the ports, the line on where it
  // stopped. Then the program ends; the update's own frames below this
  // handler never run again.
  const bool busy = m_core.IsBusy();
  m_core.EndForSessionFromWithin();
  if (busy) {
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), 0);
  }
  EndDialog(m_hWnd, IDCANCEL);
}

void CTarvikDlgWin32::PumpMessages() {
  if (m_bPumping) return;  // a handler that sleeps runs no second pump
  m_bPumping = true;
  MSG msg;
  while (m_bBusy && PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      // For the loop that runs once the update is over.
      PostQuitMessage(static_cast<int>(msg.wParam));
      break;
    }
    if (m_hWnd == nullptr || !IsDialogMessageA(m_hWnd, &msg)) {
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
  }
  m_bPumping = false;
}

// The path and the messages that name it are UTF-8.
void CTarvikDlgWin32::SetPathText(const std::string& path) {
  SetDlgItemTextW(m_hWnd, IDC_PATH, pyrlen::WideFromUtf8(path).c_str());
}

void CTarvikDlgWin32::ShowOkBox(const std::string& text) {
  MessageBoxW(m_hWnd, pyrlen::WideFromUtf8(text).c_str(), pyrlen::WideFromUtf8(g_strTitle).c_str(), MB_OK);
}

bool CTarvikDlgWin32::AskYesNo(const std::string& text) {
  return MessageBoxW(m_hWnd, pyrlen::WideFromUtf8(text).c_str(), pyrlen::WideFromUtf8(g_strTitle).c_str(),
                     MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) == IDYES;
}

std::optional<std::string> CTarvikDlgWin32::ChooseImageFile() {
  std::vector<wchar_t> path(LONGEST_PATH, L'\0');
  const std::wstring defaultExt = pyrlen::WideFromUtf8(IMAGE_DEFAULT_EXT);
  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = m_hWnd;
  ofn.lpstrFilter = IMAGE_FILTER;
  ofn.lpstrFile = path.data();
  ofn.nMaxFile = LONGEST_PATH;
  ofn.lpstrDefExt = defaultExt.c_str();
  ofn.Flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT | OFN_EXPLORER;
  if (!GetOpenFileNameW(&ofn)) return std::nullopt;
  return pyrlen::Utf8FromWide(path.data());
}

void CTarvikDlgWin32::SetProgressRange(std::uint32_t count) {
  // The 32-bit range: an image of 256 MiB has more packets than 16 bits hold.
  SendMessageA(m_progress, PBM_SETRANGE32, 0, static_cast<LPARAM>(count));
}

void CTarvikDlgWin32::SetProgressPos(std::uint32_t pos) { SendMessageA(m_progress, PBM_SETPOS, pos, 0); }

std::uint32_t CTarvikDlgWin32::GetProgressPos() {
  return static_cast<std::uint32_t>(SendMessageA(m_progress, PBM_GETPOS, 0, 0));
}

void CTarvikDlgWin32::BeginBusy() {
  m_bBusy = true;
  EnableWindow(GetDlgItem(m_hWnd, IDC_BROWSE), FALSE);
  EnableWindow(GetDlgItem(m_hWnd, IDC_UPDATE), FALSE);
  // What Windows shows the user who logs off or shuts down meanwhile.
  ShutdownBlockReasonCreate(m_hWnd, SHUTDOWN_BLOCK_REASON);
  pyrlen::SetUiPump([this] { PumpMessages(); });
}

void CTarvikDlgWin32::EndBusy() {
  if (!m_bBusy) return;
  m_bBusy = false;
  pyrlen::SetUiPump({});
  ShutdownBlockReasonDestroy(m_hWnd);
  EnableWindow(GetDlgItem(m_hWnd, IDC_BROWSE), TRUE);
  EnableWindow(GetDlgItem(m_hWnd, IDC_UPDATE), TRUE);
}

// Standard error where the program has one (started from a console, or under
// Wine), and the debugger's output, which a GUI program always has.
void CTarvikDlgWin32::LeaveLine(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  OutputDebugStringW(pyrlen::WideFromUtf8(line + "\n").c_str());
}
