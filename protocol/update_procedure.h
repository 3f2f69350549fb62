// The Update command and its transfer procedure, independent of any window:
// the dialog and the command-line updater both drive it through CUpdateView.
#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <string_view>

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

// A request to end the Update command early: 0 for none, else why (a signal
// number, STOP_SESSION_END or STOP_DISPLAY_LOST). The procedure looks at it before the write
// request and before each packet, so the packet in flight is finished first;
// then the ports are closed and no further message is shown. Lock-free, so a
// signal handler may set it.
extern std::atomic<int> g_nStopRequest;
static_assert(std::atomic<int>::is_always_lock_free);
inline constexpr int STOP_SESSION_END = 1000;
// The window's connection to its display went away (the X server ended with
// the session, or failed).
inline constexpr int STOP_DISPLAY_LOST = 1001;

// Texts shown to the user, in the order the procedure may show them.
inline constexpr const char* MSG_NO_IMAGE = "Please choose a firmware file with \"Browse\" first.";
inline constexpr const char* MSG_NO_DEVICE = "No device found!";
// Instead of MSG_NO_DEVICE when the only controller the search found is being
// updated by another program: it was left alone, not even probed.
inline constexpr const char* MSG_UNIT_BUSY =
    "The controller is being updated by another program. Wait until that update has ended, then try again.";
// Why an update does not begin on a nearly empty battery: the command line
// says it when it refuses; the window asks MSG_LOW_BATTERY_QUESTION_FORMAT
// with the charge in percent.
inline constexpr const char* MSG_LOW_BATTERY =
    "The battery is nearly empty. A computer that shuts down during an update leaves the controller with a "
    "partial image: connect it to mains power first.";
inline constexpr const char* MSG_LOW_BATTERY_QUESTION_FORMAT =
    "The battery is at %d %%. A computer that shuts down during an update leaves the controller with a partial "
    "image: connect it to mains power first.\n\nUpdate anyway?";
// The line that follows MSG_NO_DEVICE when a name-matched port pair could not
// be opened because another program holds it.
inline constexpr const char* MSG_PORT_IN_USE =
    "The controller's MIDI port is in use by another program (a DAW, editor or MIDI monitor): close it and press "
    "Update again.";
inline constexpr const char* MSG_OPEN_ERROR = "Open device error!";
inline constexpr const char* MSG_WRITE_REQUEST_ERROR = "Write request error!";
inline constexpr const char* MSG_SEND_PACKET_ERROR = "Send packet error!";
inline constexpr const char* MSG_CHECKSUM_ERROR = "Checksum error!";
inline constexpr const char* MSG_UPDATE_FAILED = "Update failed!";
inline constexpr const char* MSG_UPDATE_OK =
    "Update successful! Please power cycle your Pyrlen to complete the update process.";
// Instead of MSG_UPDATE_OK when the controller accepted an image but a packet
// had been sent again after getting no answer at all: the controller may have
// taken that packet twice, and its verdict then checks a wrong image. The two
// numbers are the packet and the packet count.
inline constexpr const char* MSG_UPDATE_UNCONFIRMED_FORMAT =
    "Update could not be confirmed! The controller accepted the image, but packet %u of %u got no answer "
    "in time and was sent again, so the controller may hold that packet twice. Please run the update again, "
    "and power cycle your Pyrlen only after an update that ends with \"Update successful!\".";

// MSG_UPDATE_UNCONFIRMED_FORMAT filled in, into text; UNCONFIRMED_MESSAGE_SIZE
// bytes hold it with any packet numbers.
inline constexpr std::size_t UNCONFIRMED_MESSAGE_SIZE = 400;
void FormatUnconfirmedMessage(char* text, std::size_t size, std::uint32_t packet, std::uint32_t packets);

// The transfer: write request, packets with retries and progress, verdict.
// 1 when the controller reported a matching image; 0 after showing the reason.
// report gets the step, place and attempts as they happen; its
// m_nResentPacket tells afterwards whether a packet was sent again after an
// attempt without any answer.
int DoUpdateTransfer(CMidiTrans& trans, CUpdateView& view, const unsigned char* image, std::int32_t length,
                     CUpdateReport& report);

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
