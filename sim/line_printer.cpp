/*
 * Formats a text as one prefixed line under the mutex; timed lines carry a steady-clock reading,
 * which changes to the system time do not move.
 */
#include "sim/line_printer.h"

namespace pyrlen::sim {

void LinePrinter::Print(std::string_view text) {
  std::lock_guard lock(mutex_);
  // The precision argument bounds the read, since a string_view need not end in a null character.
  std::fprintf(stream_, "pyrlen-sim: %.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stream_);
}

void LinePrinter::PrintTimed(std::string_view text) {
  const double seconds = static_cast<double>(Elapsed().count()) / 1000.0;
  std::lock_guard lock(mutex_);
  std::fprintf(stream_, "pyrlen-sim: [%9.3f] %.*s\n", seconds, static_cast<int>(text.size()), text.data());
  std::fflush(stream_);
}

std::chrono::milliseconds LinePrinter::Elapsed() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
}

}  // namespace pyrlen::sim
