#include "app/core/dialog_next.h"

#include "protocol/update_procedure.h"

CDialogDecision DecideAfterUpdate(const CUpdateReport& report, int nStopNow) {
  // The transfer's own record of why it stopped, unless something was asked
  // after it looked; the program was asked to end either way.
  const int nStop = nStopNow != 0 ? nStopNow : report.m_nStopRequest;
  if (nStop == 0) return {};
  if (nStop == STOP_DISPLAY_LOST) return {DialogNext::Exit, EXIT_DISPLAY_LOST};
  if (nStop > 0 && nStop < 128) return {DialogNext::EndDialog, 128 + nStop};
  return {DialogNext::EndDialog, 0};
}
