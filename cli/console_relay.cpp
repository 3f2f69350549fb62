#include "cli/console_relay.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/wide_text.h"

namespace pyrlen::cli {

namespace {

bool IsConsole(HANDLE handle) {
  DWORD mode = 0;
  return GetConsoleMode(handle, &mode) != FALSE;
}

}  // namespace

std::size_t CompleteUtf8Length(std::string_view bytes) {
  // Looks back over at most three continuation bytes for the sequence's lead.
  for (std::size_t back = 1; back <= 4 && back <= bytes.size(); ++back) {
    const auto byte = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte
    const std::size_t need = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    return need > back ? bytes.size() - back : bytes.size();
  }
  return bytes.size();
}

bool ConsoleRelay::Start() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (console_ != nullptr || !IsConsole(out)) return false;
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (!CreatePipe(&read, &write, nullptr, 0)) return false;
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(write), _O_WRONLY | _O_TEXT);
  if (fd < 0) {
    CloseHandle(read);
    CloseHandle(write);
    return false;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  console_ = out;
  saved_out_ = _dup(_fileno(stdout));
  _dup2(fd, _fileno(stdout));
  // Unbuffered, as a console is: off a console the C runtime buffers whole
  // blocks, and a line would wait for the next flush.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  // A process has one console: standard error, if a console, is the same one.
  if (IsConsole(err)) {
    saved_err_ = _dup(_fileno(stderr));
    _dup2(fd, _fileno(stderr));
  }
  _close(fd);
  thread_ = std::thread([this, read] { Pump(read); });
  return true;
}

void ConsoleRelay::Pump(HANDLE from) {
  std::string pending;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(from, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    pending.append(buffer, got);
    const std::size_t complete = CompleteUtf8Length(pending);
    const std::wstring wide = pyrlen::WideFromUtf8(std::string_view(pending).substr(0, complete));
    DWORD written = 0;
    if (!wide.empty()) WriteConsoleW(console_, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    pending.erase(0, complete);
  }
  CloseHandle(from);
}

void ConsoleRelay::Finish() {
  if (console_ == nullptr) return;
  std::fflush(stdout);
  std::fflush(stderr);
  // Putting the console back closes the pipe's last write end: the thread
  // writes what is left and ends.
  if (saved_err_ >= 0) {
    _dup2(saved_err_, _fileno(stderr));
    _close(saved_err_);
    saved_err_ = -1;
  }
  _dup2(saved_out_, _fileno(stdout));
  _close(saved_out_);
  saved_out_ = -1;
  if (thread_.joinable()) thread_.join();
  console_ = nullptr;
}

}  // namespace pyrlen::cli
