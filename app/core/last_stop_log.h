// Where the last update stopped, kept until the window's next start: a window
// program started from Explorer has no standard error, so the line on where an
// update stopped would otherwise reach nobody. The dialog's logic decides what
// is kept, when it is shown and when it goes; a face keeps the entry (a file
// under the user's local application data on Windows). The Linux window keeps
// none: its line goes to standard error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

class CLastStopLog {
 public:
  virtual ~CLastStopLog() = default;
  // The entry kept, nothing when there is none or it cannot be read.
  virtual std::optional<std::string> Read() = 0;
  // Replaces the entry, durably before it returns (the process may be ended
  // right after): 1 when it is kept, 0 when not.
  virtual int Write(const std::string& entry) = 0;
  virtual void Clear() = 0;
};

// An update that stopped after it had changed the controller.
struct CLastStop {
  std::uint32_t m_nPacket = 0;   // the packet it stopped at, counted from 1
  std::uint32_t m_nPackets = 0;  // packets of the image
  std::string m_strLine;         // the line left when it stopped, as it was
};

// "packet 3 of 10", a line break, the line, a line break: readable by the
// owner who opens the file, and read back without parsing the line's prose.
std::string FormatLastStop(const CLastStop& stop);
// The entry read back; nothing when it is not one FormatLastStop wrote.
std::optional<CLastStop> ParseLastStop(const std::string& entry);
// The box at the next start: the stop's facts and what to do, then the line.
std::string LastStopBoxText(const CLastStop& stop);
