// Cuts SysEx bytes into the pieces that the one 4-byte input header of the
// Linux MIDI service records, so that MidiInProc assembles the same messages
// from headers of any size. On Windows the platform's own functions fill
// several whole-size headers (see midi/winmm/input_headers.h); their bytes go
// through this cutter before they are joined.
//
// The rules are the service's own (midi/sysex_recorder.h), applied to a
// 4-byte header: real-time bytes are skipped, bytes outside a SysEx message
// are skipped, a status byte other than F0 and F7 ends an unfinished message,
// and a piece ends after 4 bytes, after the F7 that ends a message, and just
// before the F0 of a new message.
#pragma once

#include "midi/midi_device.h"
#include "midi/sysex_recorder.h"

class CInputPieceCutter {
 public:
  // Forgets a piece begun earlier: input starts again with an empty header.
  void Reset() {
    m_recorder.DropWaiting();
    m_recorder.StartHeader();
  }

  // Calls onPiece(const unsigned char* pPiece, DWORD nLength) for every piece
  // that these bytes complete. A piece still short of 4 bytes is kept for the
  // bytes of the next header, as the service keeps it in its header.
  template <class OnPiece>
  void Cut(const unsigned char* pData, DWORD nLength, OnPiece&& onPiece) {
    m_recorder.Receive({pData, nLength});
    while (m_recorder.Fill(m_abPiece)) {
      const auto nPiece = static_cast<DWORD>(m_recorder.Recorded());
      m_recorder.StartHeader();
      onPiece(static_cast<const unsigned char*>(m_abPiece), nPiece);
    }
  }

 private:
  pyrlen::midi::SysExRecorder m_recorder;
  unsigned char m_abPiece[MIDI_IN_CHUNK_LEN] = {};
};
