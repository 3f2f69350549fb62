// What an Update command learned, handed to its caller as one value: how it
// ended, at which step and packet, why, which packets needed more than one
// attempt, what the controller said of itself and what the MIDI service said
// went wrong. The messages the user sees stay the procedure's own; this rides
// beside them, so that a caller that reports more (the command line, a
// production log) never has to piece it together from texts or globals.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "midi/units/unit_identity_value.h"

// How an Update command ended; the command line maps these to exit codes.
// Unconfirmed: the controller accepted the image, but after a packet was sent
// again following silence, so the image it checked may not be the one sent.
// Interrupted: a stop was requested; the transfer ended after the packet in
// flight and the ports are closed.
// Busy: the only controller found is being updated by another program; it
// was left alone.
// LowBattery: the computer runs on a nearly empty battery and the user (or
// the command line) did not choose to go on; nothing was sent to the
// controller beyond the search's probe.
// PortInUse: no controller answered, and a name-matched port pair could not
// be opened because another program holds it (Windows opens a MIDI port for
// one program at a time): most likely the controller, held by a DAW, an
// editor or a MIDI monitor.
enum class UpdateOutcome {
  Success,
  NoImage,
  NoDevice,
  OpenError,
  Failed,
  Unconfirmed,
  Interrupted,
  Busy,
  LowBattery,
  PortInUse,
};

// The step the command ended in. Verdict is also where a successful command
// ends. Battery: the look at the computer's battery, between search and open.
enum class UpdateStep { Search, Battery, Open, WriteRequest, Packet, Verdict, Interrupted };

// Why the step it ended in failed.
enum class StepFault {
  None,
  NoAnswer,       // nothing came in the step's window (search, write request, a packet's last attempt)
  Refused,        // the controller said no (write request, a packet's last attempt)
  NotSent,        // the MIDI service did not take the packet's last attempt
  ImageRejected,  // the verdict said that length or byte sum did not match
  NoVerdict,      // no verdict at the second look
  Busy,           // the search left a unit alone that another program is updating
  LowBattery,     // the battery is nearly empty, and going on was not chosen
  PortInUse,      // the search found a port pair that another program holds open
};

// How one attempt at a data packet ended.
enum class PacketAnswer : std::uint8_t {
  Acknowledged,  // within its 200 ms window
  Late,          // acknowledged after the window, in the grace period; counts for this packet
  Refused,       // the controller answered with a refusal
  Silent,        // no answer at all, not even late: a resend may be taken twice
  NotSent,       // the MIDI service did not take the packet
};

inline constexpr int PACKET_ATTEMPTS = 6;

// A packet that did not go through at its first attempt in time.
struct CPacketAttempts {
  std::uint32_t m_nPacket = 0;  // counted from 1
  std::uint32_t m_nCount = 0;   // attempts made, 1 to PACKET_ATTEMPTS
  std::array<PacketAnswer, PACKET_ATTEMPTS> m_answers{};  // the first m_nCount are valid

  bool operator==(const CPacketAttempts&) const = default;
};

// The four payload bytes of the controller's device-info reply.
using DeviceInfo = std::array<std::uint8_t, 4>;

struct CUpdateReport {
  UpdateOutcome m_eOutcome = UpdateOutcome::Failed;
  UpdateStep m_eStep = UpdateStep::Search;
  StepFault m_eFault = StepFault::None;
  // The message the failed step showed (MSG_NO_DEVICE ... MSG_CHECKSUM_ERROR),
  // null when no step failed.
  const char* m_pszFailure = nullptr;

  std::uint32_t m_nImageBytes = 0;
  std::uint32_t m_nPackets = 0;       // packets of the image
  std::uint32_t m_nAcknowledged = 0;  // packets acknowledged so far
  // The packet the last step concerns (counted from 1): the one that failed,
  // or the one a stop came before. 0 before the packets (a stop before the
  // write request: the controller was not touched).
  std::uint32_t m_nPacket = 0;
  std::uint64_t m_nOffset = 0;  // byte offset of m_nPacket in the image

  // Packets that needed more than one attempt or were answered late, in order.
  std::vector<CPacketAttempts> m_attempts;
  // The first packet sent again after an attempt without any answer; 0 when
  // none was. Such a resend may have been taken twice.
  std::uint32_t m_nResentPacket = 0;

  // The pair the search took (port indices and their name), -1 before.
  std::int32_t m_nInDevice = -1;
  std::int32_t m_nOutDevice = -1;
  std::string m_strPort;
  // The device-info reply of that pair to the probe, when it sent one.
  std::optional<DeviceInfo> m_deviceInfo;
  // The USB socket and serial of its device; nothing for a port with no
  // device behind it.
  std::optional<pyrlen::midi::UnitIdentity> m_unit;
  // What names the unit the search left alone because another program is
  // updating it ("usb:1-1.3"), or empty.
  std::string m_strBusyUnit;
  // After a search that found no controller: the names of every input and
  // output port it saw (the first thing support asks for; the two directions
  // of one device may be named differently), and the pair it could not open
  // because another program holds it, or empty.
  std::vector<std::string> m_inputsSeen;
  std::vector<std::string> m_outputsSeen;
  std::string m_strPortInUse;

  // The MIDI service's reason for a failure in the step the command ended
  // in ("midiOutLongMsg: the JACK server has gone"), or empty.
  std::string m_strMidiFailure;
  // The battery's charge in percent when the computer ran on it as the update
  // began; nothing on mains power, without a battery, or when nothing tells.
  std::optional<double> m_batteryPercent;
  // Whether the computer was kept from sleeping and shutting down during the
  // transfer (an inhibitor lock on Linux, the execution state on Windows);
  // m_strNotKeptAwake says why not, once the controller's ports were open.
  bool m_bKeptAwake = false;
  std::string m_strNotKeptAwake;

  // Why a stop was requested: a signal number, STOP_SESSION_END or
  // STOP_DISPLAY_LOST (stop_request.h); 0 unless interrupted.
  int m_nStopRequest = 0;

  bool Succeeded() const { return m_eOutcome == UpdateOutcome::Success; }
};

// Packets of up to 512 bytes that an image of `length` bytes takes.
std::uint32_t PacketCount(std::uint32_t length);
