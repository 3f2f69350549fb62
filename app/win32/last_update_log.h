// The entry on where the last update stopped (app/core/last_stop_log.h), kept
// in %LOCALAPPDATA%\Pyrlen\last-update.log: per user, on this machine only
// (a roaming profile has no business carrying a controller's state), and a
// plain text file the owner can open.
#pragma once

#include <string>

#include "app/core/last_stop_log.h"

class CLastUpdateLogFile final : public CLastStopLog {
 public:
  // The file in the user's local application data folder.
  CLastUpdateLogFile();
  // The file in folder, made when the first entry is written (for the tests).
  explicit CLastUpdateLogFile(std::wstring folder);

  std::optional<std::string> Read() override;
  int Write(const std::string& entry) override;
  void Clear() override;

  // Empty when the user has no local application data folder.
  const std::wstring& Path() const { return m_strPath; }

 private:
  std::wstring m_strFolder;
  std::wstring m_strPath;
};
