// Cuts SysEx bytes into the pieces that the one 4-byte input header of the
// Linux MIDI service records, so that MidiInProc assembles the same messages
// from headers of any size. On Windows the platform's own functions fill
// several whole-size headers (see midi/winmm/input_headers.h); their bytes go
// through this cutter before they are joined.
//
// The service's rules (midi/core/sysex_recorder.h: Receive, then Fill with a
// 4-byte header), applied here in the same order: real-time bytes (F8 and
// above) are skipped; bytes outside a SysEx message are skipped; a status byte
// other than F0 and F7 ends an unfinished message and is dropped; a piece ends
// after 4 bytes, after the F7 that ends a message, and just before the F0 of a
// new message (so every message starts a piece of its own).
#pragma once

#include <cstring>

#include "midi/midi_device.h"

class CInputPieceCutter {
 public:
  // Forgets a piece begun earlier: input starts again with an empty header.
  void Reset() {
    m_nPieceLen = 0;
    m_bInSysEx = 0;
  }

  // Calls onPiece(const unsigned char* pPiece, DWORD nLength) for every piece
  // that these bytes complete. A piece still short of 4 bytes is kept for the
  // bytes of the next header, as the service keeps it in its header.
  template <class OnPiece>
  void Cut(const unsigned char* pData, DWORD nLength, OnPiece&& onPiece) {
    for (DWORD i = 0; i < nLength; ++i) {
      const unsigned char b = pData[i];
      if (b >= FIRST_REALTIME) continue;
      if (b == SYSEX_START) {
        m_bInSysEx = 1;
        if (m_nPieceLen > 0) Emit(onPiece);
      } else if (m_bInSysEx == 0) {
        continue;
      } else if (b == SYSEX_END) {
        m_bInSysEx = 0;
      } else if ((b & STATUS_BIT) != 0) {
        m_bInSysEx = 0;
        continue;
      }
      m_abPiece[m_nPieceLen++] = b;
      if (b == SYSEX_END || m_nPieceLen >= MIDI_IN_CHUNK_LEN) Emit(onPiece);
    }
  }

 private:
  static constexpr unsigned char SYSEX_START = 0xF0;
  static constexpr unsigned char SYSEX_END = 0xF7;
  static constexpr unsigned char FIRST_REALTIME = 0xF8;
  static constexpr unsigned char STATUS_BIT = 0x80;

  template <class OnPiece>
  void Emit(OnPiece& onPiece) {
    const DWORD nLength = m_nPieceLen;
    m_nPieceLen = 0;
    onPiece(static_cast<const unsigned char*>(m_abPiece), nLength);
  }

  unsigned char m_abPiece[MIDI_IN_CHUNK_LEN] = {};
  DWORD m_nPieceLen = 0;
  int m_bInSysEx = 0;
};
