// Output lines of pyrlen-sim. Tests and scripts read them from a file while
// the program runs, so every line is flushed as it is written; lines from
// the MIDI thread and the main thread never interleave.
#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string_view>

namespace pyrlen::sim {

class LinePrinter {
 public:
  explicit LinePrinter(std::FILE* stream) : stream_(stream), start_(std::chrono::steady_clock::now()) {}

  // "pyrlen-sim: text"
  void Print(std::string_view text);
  // "pyrlen-sim: [  seconds] text", seconds since the start.
  void PrintTimed(std::string_view text);
  std::chrono::milliseconds Elapsed() const;

 private:
  std::mutex mutex_;
  std::FILE* stream_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace pyrlen::sim
