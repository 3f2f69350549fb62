// Looks at pyrlen-updater.exe from outside, for the window tests under Wine:
// its resources as stored in the file, and the running dialog through the
// platform's own window functions (which reach another process's windows).
//
//   dialog_probe resources EXE     the stored dialog template, bitmaps, icon,
//                                  version resource and manifest, one line each
//   dialog_probe console-resources EXE  the same for pyrlen-flash.exe: icon,
//                                  version resource and manifest
//   dialog_probe wait SECONDS      waits for the dialog to be shown
//   dialog_probe layout            its client size, and the size template 102
//                                  has in the units of its font, computed from
//                                  the font's metrics as the dialog manager does
//   dialog_probe text ID           the text of control ID
//   dialog_probe enabled ID        1 when control ID takes input, else 0
//   dialog_probe wait-enabled ID SECONDS  waits until control ID takes input
//   dialog_probe progress          the progress bar's position and range
//   dialog_probe wait-progress N SECONDS  waits until the bar is at N or more
//                                  (its position), or a message box is up
//   dialog_probe box SECONDS       waits for a message box owned by the dialog:
//                                  its caption and text
//   dialog_probe press-ok          presses the message box's OK
//   dialog_probe query-end-session asks whether the session may end: prints
//                                  1 (yes) or 0 (the dialog refuses)
//   dialog_probe end-session       the session's end, as Windows sends it
//   dialog_probe watch SECONDS [N...] [--end-session-at N]
//                                  one "Update" as it happens, a line each,
//                                  flushed: "watching" once started, "progress
//                                  P" when the bar first reaches each N, "box
//                                  TEXT" for each message box that comes,
//                                  "ended" once "Update" takes input again; with
//                                  --end-session-at, the session's end is sent
//                                  when the bar reaches N, forced whatever the
//                                  dialog answers to the question before it (a
//                                  line says the answer; "session ended" once
//                                  the dialog has gone). For a slow machine,
//                                  where starting a program mid-update takes
//                                  longer than the update.
//   dialog_probe gone SECONDS      waits until the dialog has gone
//   dialog_probe art               the sizes of the client area, the window,
//                                  the background picture and the logo (a
//                                  picture control takes its bitmap's size)
//   dialog_probe dpi-change DPI    what Windows sends a per-monitor aware
//                                  window moved to a display of scale DPI:
//                                  WM_DPICHANGED with the window's rectangle
//                                  scaled from the current DPI; prints the
//                                  suggested size
// Exit code 0 when the thing looked for is there, 1 when not, 2 for bad usage.
#include <windows.h>

#include <commctrl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/core/resource.h"

namespace {

constexpr char DIALOG_TITLE[] = "Pyrlen Series Firmware Updater  v1.0.1";
constexpr char BOX_CAPTION[] = "Pyrlen Series Firmware Updater";

std::string Utf8(const wchar_t* text, int length = -1) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), n, nullptr, nullptr);
  if (length < 0 && !out.empty()) out.pop_back();
  return out;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// ---- the stored resources ----

// Reads a DLGTEMPLATEEX field by field.
class TemplateReader {
 public:
  explicit TemplateReader(const BYTE* data) : p_(data) {}
  WORD Word() {
    WORD w;
    std::memcpy(&w, p_, 2);
    p_ += 2;
    return w;
  }
  DWORD Dword() {
    DWORD d;
    std::memcpy(&d, p_, 4);
    p_ += 4;
    return d;
  }
  short Short() { return static_cast<short>(Word()); }
  // A string or an ordinal (0xFFFF then a number: "#130"), or nothing (0).
  std::string SzOrOrd(bool lower = false) {
    WORD first;
    std::memcpy(&first, p_, 2);
    if (first == 0xFFFF) {
      p_ += 2;
      std::string ordinal("#");
      ordinal.append(std::to_string(Word()));
      return ordinal;
    }
    std::wstring text;
    for (WORD c = Word(); c != 0; c = Word()) text += static_cast<wchar_t>(c);
    return lower ? Lower(Utf8(text.c_str())) : Utf8(text.c_str());
  }
  BYTE Byte() { return *p_++; }
  void AlignDword(const BYTE* base) {
    while ((p_ - base) % 4 != 0) ++p_;
  }

 private:
  const BYTE* p_;
};

const BYTE* Resource(HMODULE module, LPCSTR type, LPCSTR name, DWORD* size) {
  HRSRC found = FindResourceA(module, name, type);
  if (found == nullptr) return nullptr;
  *size = SizeofResource(module, found);
  return static_cast<const BYTE*>(LockResource(LoadResource(module, found)));
}

// The languages a resource is stored under.
std::string Languages(HMODULE module, LPCSTR type, LPCSTR name) {
  std::string out;
  EnumResourceLanguagesA(
      module, type, name,
      [](HMODULE, LPCSTR, LPCSTR, WORD language, LONG_PTR param) -> BOOL {
        char text[8];
        std::snprintf(text, sizeof text, "%04X", language);
        auto* s = reinterpret_cast<std::string*>(param);
        if (!s->empty()) s->append(",");
        s->append(text);
        return TRUE;
      },
      reinterpret_cast<LONG_PTR>(&out));
  return out;
}

void PrintDialog(HMODULE module) {
  DWORD size = 0;
  const BYTE* data = Resource(module, MAKEINTRESOURCEA(5), MAKEINTRESOURCEA(IDD_TARVIK_DIALOG), &size);
  if (data == nullptr) {
    std::printf("dialog missing\n");
    return;
  }
  TemplateReader r(data);
  const WORD version = r.Word();
  const WORD signature = r.Word();
  const DWORD help = r.Dword();
  const DWORD exstyle = r.Dword();
  const DWORD style = r.Dword();
  const WORD items = r.Word();
  const short x = r.Short(), y = r.Short(), cx = r.Short(), cy = r.Short();
  const std::string menu = r.SzOrOrd();
  const std::string cls = r.SzOrOrd();
  const std::string caption = r.SzOrOrd();
  const WORD points = r.Word();
  const WORD weight = r.Word();
  const BYTE italic = r.Byte();
  const BYTE charset = r.Byte();
  const std::string face = r.SzOrOrd();
  std::printf("dialog %u lang=%s extended=%d help=%lu style=0x%08lX exstyle=0x%08lX at %d,%d size %dx%d menu=\"%s\" "
              "class=\"%s\" caption=\"%s\" font=%u,%u,%u,%u,\"%s\" items=%u\n",
              IDD_TARVIK_DIALOG, Languages(module, MAKEINTRESOURCEA(5), MAKEINTRESOURCEA(IDD_TARVIK_DIALOG)).c_str(),
              version == 1 && signature == 0xFFFF, static_cast<unsigned long>(help), static_cast<unsigned long>(style),
              static_cast<unsigned long>(exstyle), x, y, cx, cy, menu.c_str(), cls.c_str(), caption.c_str(), points,
              weight, italic, charset, face.c_str(), items);
  for (WORD i = 0; i < items; ++i) {
    r.AlignDword(data);
    const DWORD item_help = r.Dword();
    const DWORD item_exstyle = r.Dword();
    const DWORD item_style = r.Dword();
    const short ix = r.Short(), iy = r.Short(), icx = r.Short(), icy = r.Short();
    const int id = static_cast<int>(r.Dword());
    const std::string item_class = r.SzOrOrd(true);
    const std::string text = r.SzOrOrd();
    const WORD extra = r.Word();
    std::printf("item %d class=%s text=\"%s\" at %d,%d size %dx%d style=0x%08lX exstyle=0x%08lX help=%lu extra=%u\n",
                id, item_class.c_str(), text.c_str(), ix, iy, icx, icy, static_cast<unsigned long>(item_style),
                static_cast<unsigned long>(item_exstyle), static_cast<unsigned long>(item_help), extra);
  }
}

void PrintBitmap(HMODULE module, int id) {
  DWORD size = 0;
  const BYTE* data = Resource(module, MAKEINTRESOURCEA(2), MAKEINTRESOURCEA(id), &size);
  if (data == nullptr) {
    std::printf("bitmap %d missing\n", id);
    return;
  }
  BITMAPINFOHEADER header;
  std::memcpy(&header, data, sizeof header);
  std::printf("bitmap %d lang=%s %ldx%ld bits=%u compression=%lu\n", id,
              Languages(module, MAKEINTRESOURCEA(2), MAKEINTRESOURCEA(id)).c_str(), header.biWidth, header.biHeight,
              header.biBitCount, static_cast<unsigned long>(header.biCompression));
}

void PrintIcon(HMODULE module) {
  DWORD size = 0;
  const BYTE* group = Resource(module, MAKEINTRESOURCEA(14), MAKEINTRESOURCEA(IDI_TARVIK_ICON), &size);
  if (group == nullptr) {
    std::printf("icon %d missing\n", IDI_TARVIK_ICON);
    return;
  }
  WORD count;
  std::memcpy(&count, group + 4, 2);
  std::string sizes;
  for (WORD i = 0; i < count; ++i) {
    const BYTE* entry = group + 6 + 14 * i;
    WORD bits, id;
    std::memcpy(&bits, entry + 6, 2);
    std::memcpy(&id, entry + 12, 2);
    DWORD image_size = 0;
    const BYTE* image = Resource(module, MAKEINTRESOURCEA(3), MAKEINTRESOURCEA(id), &image_size);
    const bool png = image != nullptr && std::memcmp(image, "\x89PNG", 4) == 0;
    const int side = entry[0] == 0 ? 256 : entry[0];
    sizes.append(" ").append(std::to_string(side)).append("@").append(std::to_string(bits));
    if (png) sizes.append("png");
  }
  std::printf("icon %d lang=%s%s\n", IDI_TARVIK_ICON,
              Languages(module, MAKEINTRESOURCEA(14), MAKEINTRESOURCEA(IDI_TARVIK_ICON)).c_str(), sizes.c_str());
}

void PrintVersion(HMODULE module) {
  DWORD size = 0;
  const BYTE* data = Resource(module, MAKEINTRESOURCEA(16), MAKEINTRESOURCEA(1), &size);
  if (data == nullptr) {
    std::printf("version missing\n");
    return;
  }
  // VerQueryValue wants a copy it may write to.
  std::vector<BYTE> copy(data, data + size);
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  VerQueryValueA(copy.data(), "\\", reinterpret_cast<void**>(&fixed), &length);
  std::printf("version lang=%s file=%lu.%lu.%lu.%lu product=%lu.%lu.%lu.%lu mask=0x%lX flags=0x%lX os=0x%lX type=%lu "
              "subtype=%lu date=%lu.%lu\n",
              Languages(module, MAKEINTRESOURCEA(16), MAKEINTRESOURCEA(1)).c_str(), fixed->dwFileVersionMS >> 16,
              fixed->dwFileVersionMS & 0xFFFF, fixed->dwFileVersionLS >> 16, fixed->dwFileVersionLS & 0xFFFF,
              fixed->dwProductVersionMS >> 16, fixed->dwProductVersionMS & 0xFFFF, fixed->dwProductVersionLS >> 16,
              fixed->dwProductVersionLS & 0xFFFF, fixed->dwFileFlagsMask, fixed->dwFileFlags, fixed->dwFileOS,
              fixed->dwFileType, fixed->dwFileSubtype, fixed->dwFileDateMS, fixed->dwFileDateLS);
  struct Translation {
    WORD language, codepage;
  }* translations = nullptr;
  VerQueryValueA(copy.data(), "\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translations), &length);
  const std::span<const Translation> listed(translations, length / sizeof(Translation));
  std::printf("version translation=");
  for (const Translation& t : listed) std::printf("%s%04X,%u", &t == listed.data() ? "" : " ", t.language, t.codepage);
  std::printf("\n");
  // Each language's strings, under the block the translation list names.
  for (const Translation& t : listed) {
    char block[9];
    std::snprintf(block, sizeof block, "%04x%04x", t.language, t.codepage);
    for (const char* name : {"CompanyName", "FileDescription", "FileVersion", "InternalName", "LegalCopyright",
                             "OriginalFilename", "ProductName", "ProductVersion"}) {
      char* value = nullptr;
      const std::string path = std::string("\\StringFileInfo\\") + block + "\\" + name;
      if (VerQueryValueA(copy.data(), path.c_str(), reinterpret_cast<void**>(&value), &length) && length > 0)
        std::printf("version %s %s=\"%s\"\n", block, name, value);
    }
  }
}

// The manifest's text, or nothing (and a line saying so) when there is none.
std::optional<std::string> ManifestText(HMODULE module) {
  DWORD size = 0;
  const BYTE* data = Resource(module, MAKEINTRESOURCEA(24), MAKEINTRESOURCEA(1), &size);
  if (data == nullptr) {
    std::printf("manifest missing\n");
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(data), size);
}

void PrintManifest(HMODULE module) {
  const std::optional<std::string> manifest = ManifestText(module);
  if (!manifest) return;
  const std::string& text = *manifest;
  const auto has = [&](const char* what) { return text.find(what) != std::string::npos ? 1 : 0; };
  std::printf("manifest lang=%s asInvoker=%d uiAccess-false=%d dpiAware-true=%d dependency=%d\n",
              Languages(module, MAKEINTRESOURCEA(24), MAKEINTRESOURCEA(1)).c_str(),
              has("level=\"asInvoker\""), has("uiAccess=\"false\""), has(">true</dpiAware>"), has("<dependency"));
  std::printf("manifest dpiAwareness-2016=%d\n",
              has("<dpiAwareness xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">PerMonitorV2, "
                  "PerMonitor</dpiAwareness>"));
}

// The console program's manifest: what it asks for, by element.
void PrintConsoleManifest(HMODULE module) {
  const std::optional<std::string> manifest = ManifestText(module);
  if (!manifest) return;
  const std::string& text = *manifest;
  const auto has = [&](const char* what) { return text.find(what) != std::string::npos ? 1 : 0; };
  std::printf("manifest lang=%s asInvoker=%d uiAccess-false=%d supportedOS-10=%d longPathAware-true=%d "
              "activeCodePage=%d dependency=%d\n",
              Languages(module, MAKEINTRESOURCEA(24), MAKEINTRESOURCEA(1)).c_str(), has("level=\"asInvoker\""),
              has("uiAccess=\"false\""), has("<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>"),
              has(">true</longPathAware>"), has("<activeCodePage"), has("<dependency"));
}

// ---- the running dialog ----

HWND Dialog() { return FindWindowA(nullptr, DIALOG_TITLE); }

// The base units of a dialog font, as the dialog manager takes them: the
// average width of the 52 Latin letters, rounded, and the font's height.
SIZE BaseUnits(HFONT font) {
  HDC dc = GetDC(nullptr);
  HGDIOBJ old = SelectObject(dc, font);
  TEXTMETRICA metrics{};
  GetTextMetricsA(dc, &metrics);
  SIZE letters{};
  GetTextExtentPoint32A(dc, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", 52, &letters);
  SelectObject(dc, old);
  ReleaseDC(nullptr, dc);
  return {(letters.cx / 26 + 1) / 2, metrics.tmHeight};
}

// The template's font, made from its description as the dialog manager makes it.
HFONT TemplateFont(int points, const wchar_t* face) {
  HDC dc = GetDC(nullptr);
  const int height = -MulDiv(points, GetDeviceCaps(dc, LOGPIXELSY), 72);
  ReleaseDC(nullptr, dc);
  return CreateFontW(height, 0, 0, 0, FW_DONTCARE, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                     CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH, face);
}

HWND Box() {
  HWND dialog = Dialog();
  HWND found = nullptr;
  struct Search {
    HWND owner;
    HWND* found;
  } search{dialog, &found};
  EnumWindows(
      [](HWND window, LPARAM param) -> BOOL {
        auto* s = reinterpret_cast<Search*>(param);
        char title[128] = {};
        char cls[32] = {};
        GetWindowTextA(window, title, sizeof title);
        GetClassNameA(window, cls, sizeof cls);
        if (std::strcmp(cls, "#32770") == 0 && std::strcmp(title, BOX_CAPTION) == 0 && IsWindowVisible(window) &&
            GetWindow(window, GW_OWNER) == s->owner) {
          *s->found = window;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return found;
}

// In UTF-8: a path may name what the ANSI code page cannot say.
std::string TextOf(HWND window) {
  std::vector<wchar_t> text(33000, L'\0');
  SendMessageTimeoutW(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()), SMTO_ABORTIFHUNG,
                      5000, nullptr);
  return Utf8(text.data());
}

// Polls until found() or SECONDS have passed.
template <class Found>
bool WaitFor(const char* seconds, Found found) {
  const DWORD limit = static_cast<DWORD>(std::atof(seconds) * 1000);
  const DWORD start = GetTickCount();
  while (!found()) {
    if (GetTickCount() - start > limit) return false;
    Sleep(20);
  }
  return true;
}

// The size of a window's rectangle, "WxH".
std::string SizeOf(const RECT& rect) {
  return std::to_string(rect.right - rect.left) + "x" + std::to_string(rect.bottom - rect.top);
}

std::string WindowSize(HWND window) {
  RECT rect{};
  GetWindowRect(window, &rect);
  return SizeOf(rect);
}

// WM_DPICHANGED's lParam points to a RECT in the receiver's memory: Windows
// sends it from within the process and passes no copy across processes (nor
// does Wine), so the rectangle is written into the dialog's process.
bool SendDpiChanged(HWND dialog, UINT dpi, const RECT& suggested) {
  DWORD pid = 0;
  GetWindowThreadProcessId(dialog, &pid);
  HANDLE process = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_WRITE, FALSE, pid);
  if (process == nullptr) return false;
  void* remote = VirtualAllocEx(process, nullptr, sizeof suggested, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  bool sent = false;
  if (remote != nullptr && WriteProcessMemory(process, remote, &suggested, sizeof suggested, nullptr)) {
    DWORD_PTR result = 0;
    sent = SendMessageTimeoutA(dialog, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(remote),
                               SMTO_NORMAL, 10000, &result) != 0;
  }
  if (remote != nullptr) VirtualFreeEx(process, remote, 0, MEM_RELEASE);
  CloseHandle(process);
  return sent;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  // The probe measures in the pixels of the display's scale, as the updater
  // (per-monitor aware) lays itself out; unaware, it could be given 96-dpi ones.
  SetProcessDPIAware();
  const std::string command = argv[1];
  if (command == "resources" && argc == 3) {
    HMODULE module = LoadLibraryExA(argv[2], nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (module == nullptr) return 1;
    PrintDialog(module);
    std::printf("layout %d lang=%s\n", IDD_TARVIK_DIALOG,
                Languages(module, "AFX_DIALOG_LAYOUT", MAKEINTRESOURCEA(IDD_TARVIK_DIALOG)).c_str());
    PrintBitmap(module, IDB_BACKGROUND);
    PrintBitmap(module, IDB_LOGO);
    PrintIcon(module);
    PrintVersion(module);
    PrintManifest(module);
    return 0;
  }
  if (command == "console-resources" && argc == 3) {
    HMODULE module = LoadLibraryExA(argv[2], nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (module == nullptr) return 1;
    PrintIcon(module);
    PrintVersion(module);
    PrintConsoleManifest(module);
    return 0;
  }
  if (command == "wait" && argc == 3) return WaitFor(argv[2], [] { return IsWindowVisible(Dialog()) != FALSE; }) ? 0 : 1;
  if (command == "gone" && argc == 3) return WaitFor(argv[2], [] { return Dialog() == nullptr; }) ? 0 : 1;
  HWND dialog = Dialog();
  if (dialog == nullptr) {
    std::fprintf(stderr, "dialog_probe: no window \"%s\"\n", DIALOG_TITLE);
    return 1;
  }
  if (command == "layout") {
    RECT client{};
    GetClientRect(dialog, &client);
    HFONT font = TemplateFont(9, L"\x5B8B\x4F53");
    const SIZE units = BaseUnits(font);
    LOGFONTW chosen{};
    GetObjectW(font, sizeof chosen, &chosen);
    DeleteObject(font);
    std::printf("client %ldx%ld template %dx%d units %ldx%ld\n", client.right - client.left, client.bottom - client.top,
                MulDiv(320, units.cx, 4), MulDiv(115, units.cy, 8), units.cx, units.cy);
    return 0;
  }
  if (command == "text" && argc == 3) {
    std::printf("%s\n", TextOf(GetDlgItem(dialog, std::atoi(argv[2]))).c_str());
    return 0;
  }
  if (command == "wait-enabled" && argc == 4) {
    HWND control = GetDlgItem(dialog, std::atoi(argv[2]));
    const DWORD start = GetTickCount();
    const bool enabled = WaitFor(argv[3], [control] { return IsWindowEnabled(control) != FALSE; });
    std::printf("%lu ms\n", static_cast<unsigned long>(GetTickCount() - start));
    return enabled ? 0 : 1;
  }
  if (command == "enabled" && argc == 3) {
    std::printf("%d\n", IsWindowEnabled(GetDlgItem(dialog, std::atoi(argv[2]))) ? 1 : 0);
    return 0;
  }
  if (command == "progress") {
    HWND bar = GetDlgItem(dialog, IDC_PROGRESS);
    std::printf("%ld %ld\n", static_cast<long>(SendMessageA(bar, PBM_GETPOS, 0, 0)),
                static_cast<long>(SendMessageA(bar, PBM_GETRANGE, FALSE, 0)));
    return 0;
  }
  if (command == "wait-progress" && argc == 4) {
    HWND bar = GetDlgItem(dialog, IDC_PROGRESS);
    const LRESULT want = std::atol(argv[2]);
    const auto pos = [bar] { return SendMessageA(bar, PBM_GETPOS, 0, 0); };
    const bool reached = WaitFor(argv[3], [&] { return pos() >= want || Box() != nullptr; }) && pos() >= want;
    std::printf("%ld\n", static_cast<long>(pos()));
    return reached ? 0 : 1;
  }
  if (command == "box" && argc == 3) {
    if (!WaitFor(argv[2], [] { return Box() != nullptr; })) return 1;
    HWND box = Box();
    // The box's text is its static control 0xFFFF.
    std::printf("%s\n%s\n", TextOf(box).c_str(), TextOf(GetDlgItem(box, 0xFFFF)).c_str());
    return 0;
  }
  if (command == "press-ok") {
    HWND box = Box();
    if (box == nullptr) return 1;
    PostMessageA(box, WM_COMMAND, IDOK, 0);
    return 0;
  }
  if (command == "watch" && argc >= 3) {
    std::vector<long> marks;
    long end_session_at = -1;
    for (int i = 3; i < argc; ++i) {
      if (std::strcmp(argv[i], "--end-session-at") == 0 && i + 1 < argc) {
        end_session_at = std::atol(argv[++i]);
      } else {
        marks.push_back(std::atol(argv[i]));
      }
    }
    const auto line = [](const std::string& text) {
      std::printf("%s\n", text.c_str());
      std::fflush(stdout);
    };
    line("watching");
    HWND bar = GetDlgItem(dialog, IDC_PROGRESS);
    HWND update = GetDlgItem(dialog, IDC_UPDATE);
    // A mark counts once the bar has been seen below it: until the new write
    // request is acknowledged, the bar shows where the last update left it.
    std::size_t next_mark = 0;
    bool below_mark = false;
    bool below_end = false;
    HWND last_box = nullptr;
    bool busy_seen = false;
    bool session_ended = false;
    const bool done = WaitFor(argv[2], [&] {
      if (!IsWindow(dialog)) {
        line(session_ended ? "session ended" : "gone");
        return true;
      }
      const long pos = static_cast<long>(SendMessageA(bar, PBM_GETPOS, 0, 0));
      if (next_mark < marks.size() && pos < marks[next_mark]) below_mark = true;
      while (below_mark && next_mark < marks.size() && pos >= marks[next_mark]) {
        line("progress " + std::to_string(pos));
        ++next_mark;
      }
      if (end_session_at >= 0 && pos < end_session_at) below_end = true;
      if (below_end && !session_ended && pos >= end_session_at) {
        session_ended = true;
        line("ending the session at " + std::to_string(pos));
        DWORD_PTR answer = 0;
        SendMessageTimeoutA(dialog, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, 5000, &answer);
        line(answer != 0 ? "the dialog lets the session end" : "the dialog asks the session not to end");
        // Then it ends anyway, as a forced log-off does.
        SendMessageTimeoutA(dialog, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_NORMAL, 10000, &answer);
        return false;
      }
      HWND box = Box();
      if (box != nullptr && box != last_box) {
        last_box = box;
        line("box " + TextOf(GetDlgItem(box, 0xFFFF)));
      }
      const bool enabled = IsWindowEnabled(update) != FALSE;
      if (!enabled) busy_seen = true;
      if (busy_seen && enabled && box == nullptr) {
        line("ended");
        return true;
      }
      return false;
    });
    return done ? 0 : 1;
  }
  if (command == "art") {
    RECT client{};
    GetClientRect(dialog, &client);
    HWND logo = GetWindow(GetDlgItem(dialog, IDC_PATH), GW_HWNDNEXT);
    std::printf("client %s window %s picture %s logo %s\n", SizeOf(client).c_str(), WindowSize(dialog).c_str(),
                WindowSize(GetDlgItem(dialog, IDC_PICTURE)).c_str(), WindowSize(logo).c_str());
    return 0;
  }
  if (command == "dpi-change" && argc == 3) {
    const int dpi = std::atoi(argv[2]);
    HDC screen = GetDC(nullptr);
    const int current = GetDeviceCaps(screen, LOGPIXELSX);
    ReleaseDC(nullptr, screen);
    if (dpi <= 0 || current <= 0) return 2;
    RECT window{};
    GetWindowRect(dialog, &window);
    const RECT suggested{window.left, window.top, window.left + MulDiv(window.right - window.left, dpi, current),
                         window.top + MulDiv(window.bottom - window.top, dpi, current)};
    if (!SendDpiChanged(dialog, static_cast<UINT>(dpi), suggested)) return 1;
    std::printf("suggested %s\n", SizeOf(suggested).c_str());
    return 0;
  }
  if (command == "query-end-session") {
    // Asks only: 1 when the dialog lets the session end, 0 when it refuses.
    DWORD_PTR answer = 0;
    if (!SendMessageTimeoutA(dialog, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, 5000, &answer)) return 1;
    std::printf("%lu\n", static_cast<unsigned long>(answer));
    return 0;
  }
  if (command == "end-session") {
    DWORD_PTR answer = 0;
    SendMessageTimeoutA(dialog, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, 5000, &answer);
    std::printf("query-end-session %lu\n", static_cast<unsigned long>(answer));
    SendMessageTimeoutA(dialog, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_NORMAL, 10000, &answer);
    return 0;
  }
  return 2;
}
