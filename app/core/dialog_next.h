// What the dialog does once "Update" is over, decided by the dialog's logic
// from what happened: the faces only carry it out.
#pragma once

#include "protocol/update_report.h"

enum class DialogNext {
  Stay,       // the dialog goes on; the focus goes back where it was
  EndDialog,  // the dialog ends, showing nothing more; the program exits with m_nExitCode
  Exit,       // the program ends at once with m_nExitCode: its window cannot be taken down
};

struct CDialogDecision {
  DialogNext m_eNext = DialogNext::Stay;
  int m_nExitCode = 0;
};

// The exit status of a program whose display went away under it, as a lost
// terminal ends a program: 128 + SIGHUP.
inline constexpr int EXIT_DISPLAY_LOST = 129;

// After "Update": report is what it returned, nStopNow the stop asked for
// since (CStopSource::Requested), which also covers a request that came too
// late to interrupt the transfer. A stop by a signal ends the program as that
// signal would have (128 + its number), once the ports are closed; the end
// of the session ends it with 0.
CDialogDecision DecideAfterUpdate(const CUpdateReport& report, int nStopNow);

// "Update"'s whole result: what happened, and what the dialog does next.
struct CUpdateDone {
  CUpdateReport m_report;
  CDialogDecision m_next;
};
