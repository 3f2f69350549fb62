// Windows: the input headers of the system's one input port.
//
// The platform's own multimedia functions copy received SysEx bytes into the
// headers queued at that moment and drop what finds no room: through one
// 4-byte header, every reply would arrive as its first 4 bytes. Several
// headers of the input buffer's size are therefore queued at once. A header
// comes back when it is full or holds the F7 that ends a message, and
// MidiInProc queues it again; while it is out, the others take what comes (the
// reply handler may hold a message on the callback thread, and a controller
// sends at most two messages per request). MidiInProc cuts each header's bytes
// into the pieces of the Linux service's one 4-byte header
// (midi/input_piece_cutter.h), so the protocol above sees the same messages.
#pragma once

#include "midi/midi_device.h"

inline constexpr int WIN_IN_HEADER_COUNT = 8;

// Header i (0 <= i < WIN_IN_HEADER_COUNT), bound to its own buffer of
// MIDI_IN_BUFFER_SIZE bytes.
MIDIHDR* InputHeader(int i);

// Prepares and queues every header on hIn, after a stop or on a new port.
// Returns 1 when all are queued, else 0.
int QueueInputHeaders(HMIDIIN hIn);

// Unprepares every header on hIn. Returns 1 when the platform accepted each,
// else 0 (the headers are then left to the next close).
int UnprepareInputHeaders(HMIDIIN hIn);

// For MidiInProc: when pHeader is one of the input headers, cuts the bytes it
// recorded into pieces and calls onPiece with each, then returns 1; else 0.
int CutInputHeader(const MIDIHDR* pHeader, void (*onPiece)(const unsigned char* pPiece, DWORD nLength));
