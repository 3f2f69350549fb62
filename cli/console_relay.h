// Text for a Windows console in UTF-8. The C runtime hands what a program
// writes to a console through its locale, byte by byte in the "C" locale, so
// UTF-8 ("Прошивка") would reach the screen as "ÐŸÑ€Ð¾…" whatever the
// console's code page; only the console's own wide function shows every name.
// While a relay runs, what the program writes to standard output and standard
// error goes through a pipe to a thread that writes it to the console with
// WriteConsoleW, in the order it was written.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <thread>

namespace pyrlen::cli {

// Splits off the tail of bytes that does not end a UTF-8 sequence (at most
// three bytes): written once the rest of it has come.
std::size_t CompleteUtf8Length(std::string_view bytes);

class ConsoleRelay {
 public:
  ConsoleRelay() = default;
  ~ConsoleRelay() { Finish(); }
  ConsoleRelay(const ConsoleRelay&) = delete;
  ConsoleRelay& operator=(const ConsoleRelay&) = delete;

  // Relays standard output, and standard error when it is a console too, if
  // standard output is a console. False when it is not, or on failure:
  // the streams then stay as they were.
  bool Start();
  // Everything written so far is on the console, and the streams write to it
  // directly again.
  void Finish();
  // The console the streams are relayed to; null while no relay runs.
  HANDLE Console() const { return console_; }

 private:
  void Pump(HANDLE from);

  HANDLE console_ = nullptr;
  int saved_out_ = -1;
  int saved_err_ = -1;
  std::thread thread_;
};

}  // namespace pyrlen::cli
