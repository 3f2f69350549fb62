// Windows: the input headers of the system's one input port, and the thread
// that hands what they bring to the protocol.
//
// The platform's own multimedia functions copy received SysEx bytes into the
// headers queued at that moment and drop what finds no room: through one
// 4-byte header, every reply would arrive as its first 4 bytes. Several
// headers of the input buffer's size are therefore queued at once. A header
// comes back when it is full or holds the F7 that ends a message (MIM_LONGDATA),
// or when what it holds is an invalid or cut-off message (MIM_LONGERROR).
//
// The platform's thread that calls MidiInProc must never wait for the reply
// handler: midiInStop, midiInReset and midiInClose hand the queued headers
// back through the callback and wait until it has returned ("midiInReset
// function", learn.microsoft.com; reported as a deadlock for RtMidi and
// midir), while the handler may hold a message until the user-interface
// thread, the one resetting, writes another state. So MidiInProc only copies
// a header's bytes into a queue of the port layer's own and queues the header
// again; the port layer's delivery thread cuts the bytes into the pieces of
// the Linux service's one 4-byte header (midi/input_piece_cutter.h), joins
// them there and runs the handler, hold included, as the Linux service's
// delivery thread does.
#pragma once

#include "midi/midi_device.h"

inline constexpr int WIN_IN_HEADER_COUNT = 8;
// Copies of returned headers waiting for the delivery thread. A controller
// sends at most two messages per request; the queue fills only while the
// handler holds a message and something keeps sending.
inline constexpr int WIN_IN_QUEUE_SLOTS = 32;

// Header i (0 <= i < WIN_IN_HEADER_COUNT), bound to its own buffer of
// MIDI_IN_BUFFER_SIZE bytes.
MIDIHDR* InputHeader(int i);

// Prepares and queues every header on hIn, after a stop or on a new port.
// Bytes copied from the headers of an earlier start are not delivered any
// more. Returns 1 when all are queued, else 0.
int QueueInputHeaders(HMIDIIN hIn);

// Unprepares every header on hIn. Returns 1 when the platform accepted each,
// else 0 (the headers are then left to the next close).
int UnprepareInputHeaders(HMIDIIN hIn);

// Starts the delivery thread, once per process.
void StartInputDelivery();

// For MidiInProc: when pHeader is one of the input headers, queues a copy of
// the bytes it recorded for the delivery thread (for MIM_LONGDATA; the bytes of
// a MIM_LONGERROR header are an invalid message and are dropped) and returns
// 1; else 0. Never waits for the delivery thread.
int TakeInputHeader(const MIDIHDR* pHeader, UINT wMsg);

// Joins one piece as the Linux service's 4-byte header would bring it to
// MidiInProc (sysex_io.cpp); called on the delivery thread only.
void JoinInputPiece(const unsigned char* pPiece, DWORD nLength);

// Waits until no copy waits and the delivery thread is not inside a delivery,
// at most ms milliseconds. Returns 1 when it is idle.
int WaitForInputDeliveryIdle(DWORD ms);

// Copies dropped because the queue was full, since the program started.
unsigned InputCopiesLost();

// How MidiInProc queues a header again: the platform's midiInAddBuffer. Tests
// of the Windows input path, which have no port under Wine, record through it.
using PFN_MIDIINADDBUFFER = MMRESULT(WINAPI*)(HMIDIIN, LPMIDIHDR, UINT);
extern PFN_MIDIINADDBUFFER g_pfnWinInAddBuffer;
