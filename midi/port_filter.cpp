/*
 * Keeps one optional port name behind a mutex; each check compares whole names against the filter
 * in force at that moment.
 */
#include "midi/port_filter.h"

#include <mutex>

namespace pyrlen::midi {

namespace {

std::mutex g_filterMutex;
std::optional<std::string> g_filter;

}  // namespace

void SetPortNameFilter(std::optional<std::string> name) {
  std::lock_guard lock(g_filterMutex);
  g_filter = std::move(name);
}

bool PortNamePassesFilter(std::string_view name) {
  std::lock_guard lock(g_filterMutex);
  return !g_filter || *g_filter == name;
}

}  // namespace pyrlen::midi
