// How a face asks the dialog's logic to stop: the end of the session, a
// signal, a lost display. The transfer looks at the protocol's own request
// (g_nStopRequest) between packets; this is the window's only way to make
// one, so the faces never write it themselves.
#pragma once

#include <atomic>

#include "protocol/update_procedure.h"

class CStopSource {
 public:
  // Asks a running update to stop after the packet in flight, and the dialog
  // to show no more boxes. A display that has gone stays the cause: nothing
  // can be shown or taken down on it any more, whatever is asked later. Safe
  // in a signal handler (lock-free) and from any thread.
  void Request(int nCause) const {
    int nNow = g_nStopRequest.load();
    while (nNow != STOP_DISPLAY_LOST && !g_nStopRequest.compare_exchange_weak(nNow, nCause)) {
    }
  }
  // What has been asked so far: 0 for nothing, else the cause.
  int Requested() const { return g_nStopRequest.load(); }
};
