// Everything an outcome is said with: the messages the Update command shows,
// in their order, and the sentences the window and pyrlen-flash add from its
// report (where a failed update stopped and why, where a stop came and what
// the controller holds now). One home, so that the window, the terminal,
// --json and the station logs say the same thing the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/update_report.h"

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
// The line that follows a failed transfer on Windows when the controller
// refused the write request or a packet, or rejected the image: Windows 11's
// MIDI service lets other programs open the controller's port as well, and
// what they send reaches the controller during the update.
inline constexpr const char* MSG_OTHER_SENDER =
    "Another program may be sending to the controller at the same time: close music programs (a DAW, editor or "
    "MIDI monitor) and run the update again.";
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

// The message the failed step of a command that ended so shows
// (MSG_NO_DEVICE ... MSG_CHECKSUM_ERROR, MSG_LOW_BATTERY), as the procedure
// sets it in m_pszFailure; null when no step failed (success, an unconfirmed
// image, a stop, no image).
const char* FailureMessage(UpdateOutcome outcome, UpdateStep step);

// "SIGINT", "SIGTERM", "SIGHUP" (on Windows "SIGBREAK"), "the session ended",
// "the display was lost", else "signal N".
std::string StopCauseName(int stopRequest);

// Where an interrupted update stopped and what the controller holds now, as
// two sentences for people:
//   "at packet 3 of 10 (byte offset 1024); 2 packets were acknowledged"
//   "The controller holds a partial image: update it again before you power-cycle it."
// or, before the write request: "before the image was sent", "The controller was not changed."
struct CStopText {
  std::string m_strWhere;
  std::string m_strConsequence;
};
CStopText DescribeStop(const CUpdateReport& report);

// The window's line for an interrupted update, left for the owner:
// "pyrlen-updater: update interrupted (SIGTERM) at packet 3 of 10 ...".
std::string InterruptedUpdateLine(const CUpdateReport& report);

// Whether another program's messages may explain how this transfer failed:
// the controller refused the write request or a packet's last attempt, or
// rejected the image.
bool AnotherSenderMayExplain(const CUpdateReport& report);
// MSG_OTHER_SENDER where it applies on Windows (where ports are shared between
// programs and no lock of ours covers the others); empty otherwise.
std::string OtherSenderNote(const CUpdateReport& report);

// "packet 3 of 10 (byte offset 1024): the controller refused it, the last of
// 6 attempts; MIDI: ..." for the step the report ended in, as a failed step
// (the report of a failure, or the one CUpdateView::ShowFailure is given),
// with OtherSenderNote after it; empty for an interrupted one.
std::string DescribeFailure(const CUpdateReport& report);

// One line on why the command did not end in plain success: the failure's
// description, the unconfirmed image's message, where a signal stopped it, or
// the missing image; empty for a success.
std::string OutcomeReason(const CUpdateReport& report);

// Why a unit was not updated, as a station says it: the failed step's
// message (null for none), then the outcome's reason.
std::string UnitReason(const char* failure, const std::string& reason);

// 'input ports seen: "A", "B"; output ports seen: "A"' (or "none"), from a
// search that found no controller: support's first question.
std::string PortsSeen(const CUpdateReport& report);

// "the battery is at 5 %, below 10 %: no image was sent to the controller; ..."
// for an update not begun on a nearly empty battery.
std::string LowBatteryDetail(double percent);
