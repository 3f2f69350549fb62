// Windows: the input headers of the system's one input port, and the thread
// that hands what they bring to the protocol.
//
// The platform's own multimedia functions copy received SysEx bytes into the
// headers queued at that moment and drop what finds no room: through one
// 4-byte header, every reply would arrive as its first 4 bytes. Several
// headers of the input buffer's size are therefore queued at once. A header
// comes back when it is full or holds the F7 that ends a message (MIM_LONGDATA),
// or when what it holds is an invalid or cut-off message (MIM_LONGERROR).
// Windows 11's MIDI service hands SysEx back in small pieces, a header each.
//
// MidiInProc calls no multimedia function: Microsoft's "MidiInProc callback
// function" page warns that doing so can deadlock, and midiInStop,
// midiInReset and midiInClose hand the queued headers back through the
// callback and wait until it has returned ("midiInReset function"; reported
// as a deadlock for RtMidi and midir), while the reply handler may hold a
// message until the user-interface thread, the one resetting, writes another
// state. So MidiInProc only notes which header came back, with how many
// bytes, and wakes the port layer's delivery thread. That thread takes the
// bytes out of the header (its buffer is the port layer's until the header is
// queued again), queues the header again under the lock that a stop takes
// while it sets g_bInStopping, and then cuts the bytes into the pieces of the
// Linux service's one 4-byte header (midi/input_piece_cutter.h), joins them
// and runs the handler, hold included, as the Linux service's delivery thread
// does. A header that comes back while input is stopping, from an earlier
// start, or from a port that is no longer the current one is not queued
// again and its bytes are not delivered.
#pragma once

#include "midi/midi_device.h"

// The replies of one exchange (an acknowledgement and the 17-byte device-info
// reply, 28 bytes) fit even when the service hands back every byte in a header
// of its own and the delivery thread has queued none of them again yet.
inline constexpr int WIN_IN_HEADER_COUNT = 32;

// Header i (0 <= i < WIN_IN_HEADER_COUNT), bound to its own buffer of
// MIDI_IN_BUFFER_SIZE bytes.
MIDIHDR* InputHeader(int i);

// Prepares and queues every header on hIn, after a stop or on a new port.
// Headers that came back under an earlier start are neither delivered nor
// queued again any more. Returns 1 when all are queued, else 0.
int QueueInputHeaders(HMIDIIN hIn);

// Unprepares every header on hIn. Returns 1 when the platform accepted each,
// else 0 (the headers are then left to the next close).
int UnprepareInputHeaders(HMIDIIN hIn);

// Sets g_bInStopping under the lock the delivery thread queues headers again
// under: once it returns, no header is queued again until the next start, so
// the stop's reset hands every header back for good.
void MarkInputStopping();

// Starts the delivery thread, once per process. 1 once it runs; 0 when it
// could not be started (tried again at the next call).
int StartInputDelivery();

// For MidiInProc: when pHeader is one of the input headers, notes that it came
// back on hIn with wMsg and wakes the delivery thread, and returns 1; else 0.
// Calls no multimedia function and never waits for the delivery thread.
int TakeInputHeader(HMIDIIN hIn, const MIDIHDR* pHeader, UINT wMsg);

// Joins one piece as the Linux service's 4-byte header would bring it to
// MidiInProc (sysex_io.cpp); called on the delivery thread only.
void JoinInputPiece(const unsigned char* pPiece, DWORD nLength);

// Waits until no returned header waits and the delivery thread is not inside
// a delivery, at most ms milliseconds. Returns 1 when it is idle.
int WaitForInputDeliveryIdle(DWORD ms);

// Returned headers not noted because the note queue was full, since the
// program started (none while every header comes back at most once per
// queuing).
unsigned InputReturnsLost();
