// One update per unit. The ALSA sequencer and JACK let any number of programs
// send to one port, and two updaters talking to one controller ruin both
// updates; the platform's MIDI functions on Windows open a port for one
// program at a time, but a second program should be told plainly that the
// unit is taken rather than find no device. So every program that updates
// holds an exclusive lock named after the unit while it talks to it.
//
// The lock dies with its holder (an flock on a file on Linux, a named kernel
// object on Windows): a crashed updater never blocks the next one.
#pragma once

#include <string>
#include <string_view>

class CUnitLock {
 public:
  CUnitLock() = default;
  ~CUnitLock() { Release(); }
  CUnitLock(const CUnitLock&) = delete;
  CUnitLock& operator=(const CUnitLock&) = delete;

  // Takes the lock of the unit named `key` without waiting. 1 when it is
  // ours now (a lock held before under another key is let go first), 0 when
  // another program holds it. A lock that cannot be made at all (no folder to
  // keep it in) counts as taken: the update goes on as it would without one.
  int TryTake(std::string_view key);
  // Lets the lock go; nothing when none is held.
  void Release();
  bool Held() const { return m_bHeld; }

 private:
  bool m_bHeld = false;
#ifdef _WIN32
  void* m_hMutex = nullptr;
#else
  int m_nFd = -1;
#endif
};

// The file or object name of a unit's lock: the key with every byte outside
// [A-Za-z0-9._-] written as %XX, so that no key can name another place.
std::string UnitLockFileName(std::string_view key);
