// The Update command and its transfer procedure, independent of any window:
// the dialog and the command-line updater both drive it through CUpdateView.
#pragma once

#include <cstdint>
#include <string_view>

#include "protocol/outcome_words.h"
#include "protocol/stop_request.h"
#include "protocol/update_report.h"

class CMidiTrans;

// What the procedure needs of its caller: a progress indicator whose position
// is read back and raised by one per acknowledged packet, and modal messages.
class CUpdateView {
 public:
  virtual ~CUpdateView() = default;
  // Range 0..count, count being the number of packets of the image.
  virtual void SetProgressRange(std::uint32_t count) = 0;
  virtual void SetProgressPos(std::uint32_t pos) = 0;
  virtual std::uint32_t GetProgressPos() = 0;
  // Shows text to the user and returns when the user has taken note of it.
  virtual void ShowMessage(const char* text) = 0;
  // The message of a failed step (MSG_NO_DEVICE ... MSG_CHECKSUM_ERROR), with
  // the report so far: its step, fault and place say where and why. A view
  // that has no more to say than the text shows just that.
  virtual void ShowFailure(const char* text, const CUpdateReport& /*report*/) { ShowMessage(text); }
  // One line per protocol step (search, write request, each packet attempt,
  // verdict), for people who read a trace; the window ignores them.
  virtual void Trace(std::string_view /*step*/) {}
  // The search took a pair: report.m_nInDevice, m_nOutDevice and m_strPort say which.
  virtual void OnControllerFound(const CUpdateReport& /*report*/) {}
  // The computer runs on a battery that holds less than LOW_BATTERY_PERCENT:
  // true to update anyway. A view that says no tells the user why itself;
  // the command then ends with UpdateOutcome::LowBattery and shows nothing
  // more. No view goes on unless it was asked to.
  virtual bool GoOnWithLowBattery(double /*percent*/) { return false; }
};

// The transfer: write request, packets with retries and progress, verdict.
// Takes the report so far (the pair the search took, the battery, the power
// guard) and hands it back with the transfer's step, place and attempts, and
// its m_eOutcome: Success or Unconfirmed when the controller reported a
// matching image (Unconfirmed when a packet was sent again after an attempt
// without any answer, m_nResentPacket), Interrupted when a stop was asked for,
// Failed after showing the reason. The ports stay open for the caller to close.
CUpdateReport DoUpdateTransfer(CMidiTrans& trans, CUpdateView& view, const unsigned char* image, std::int32_t length,
                               CUpdateReport report);

// The whole Update command: find, open, transfer, close, and the outcome
// messages in their order. Returns what happened.
CUpdateReport RunUpdateCommand(CMidiTrans& trans, CUpdateView& view, const unsigned char* image, std::int32_t length);

// Ends the running Update command from inside one of its own waits, for a
// caller that cannot let the command go on: a window whose handler one of
// the waits dispatched, when the session ends and the process may be ended as
// soon as that handler returns. On the command's thread, with a stop
// requested: the exchange in flight is finished (its answer waited for, as
// the command would), the ports are closed, and the report says where the
// command stopped; no message is shown. The command itself, should it ever
// go on, stops at its next look at the request. Its waits are Sleeps: the
// caller removes its UI pump first, so that nothing else is dispatched while
// it finishes. Without a running command it returns a report of nothing done.
CUpdateReport EndUpdateFromWithin();
