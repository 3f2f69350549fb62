#include "app/core/last_stop_log.h"

#include <charconv>
#include <string_view>

namespace {

// Reads "WORD" then a number from the front of text; false when it is not there.
bool TakeNumberAfter(std::string_view& text, std::string_view word, std::uint32_t& value) {
  if (text.substr(0, word.size()) != word) return false;
  text.remove_prefix(word.size());
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) return false;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return true;
}

}  // namespace

std::string FormatLastStop(const CLastStop& stop) {
  return "packet " + std::to_string(stop.m_nPacket) + " of " + std::to_string(stop.m_nPackets) + "\n" +
         stop.m_strLine + "\n";
}

std::optional<CLastStop> ParseLastStop(const std::string& entry) {
  const std::size_t end = entry.find('\n');
  if (end == std::string::npos) return std::nullopt;
  std::string_view head(entry.data(), end);
  // An editor on Windows may have ended the lines with CR LF.
  if (!head.empty() && head.back() == '\r') head.remove_suffix(1);
  CLastStop stop;
  if (!TakeNumberAfter(head, "packet ", stop.m_nPacket) || !TakeNumberAfter(head, " of ", stop.m_nPackets) ||
      !head.empty())
    return std::nullopt;
  if (stop.m_nPacket == 0 || stop.m_nPackets < stop.m_nPacket) return std::nullopt;
  stop.m_strLine = entry.substr(end + 1);
  while (!stop.m_strLine.empty() && (stop.m_strLine.back() == '\n' || stop.m_strLine.back() == '\r'))
    stop.m_strLine.pop_back();
  if (stop.m_strLine.empty()) return std::nullopt;
  return stop;
}

std::string LastStopBoxText(const CLastStop& stop) {
  return "The last update stopped at packet " + std::to_string(stop.m_nPacket) + " of " +
         std::to_string(stop.m_nPackets) + ": update again before power-cycling the controller.\n\n" + stop.m_strLine;
}
