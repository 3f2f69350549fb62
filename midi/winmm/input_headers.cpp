#include "midi/winmm/input_headers.h"

#include <atomic>

#include "midi/input_piece_cutter.h"

namespace {

MIDIHDR g_winInHeaders[WIN_IN_HEADER_COUNT];
// Static, so a header the platform still records into never outlives its buffer.
unsigned char g_abWinInBuffers[WIN_IN_HEADER_COUNT][MIDI_IN_BUFFER_SIZE];

// Counts the starts of input. The cutter belongs to the callback thread; it
// forgets the piece of an earlier start when it sees a new count, so the
// thread that starts input never touches it.
std::atomic<unsigned> g_nWinInStarts{0};
CInputPieceCutter g_winPieceCutter;
unsigned g_nWinCutterStart = 0;

int IndexOf(const MIDIHDR* pHeader) {
  for (int i = 0; i < WIN_IN_HEADER_COUNT; ++i)
    if (pHeader == &g_winInHeaders[i]) return i;
  return -1;
}

}  // namespace

MIDIHDR* InputHeader(int i) {
  MIDIHDR& header = g_winInHeaders[i];
  header.lpData = reinterpret_cast<char*>(g_abWinInBuffers[i]);
  header.dwBufferLength = MIDI_IN_BUFFER_SIZE;
  return &header;
}

int QueueInputHeaders(HMIDIIN hIn) {
  g_nWinInStarts.fetch_add(1);
  for (int i = 0; i < WIN_IN_HEADER_COUNT; ++i) {
    MIDIHDR* pHeader = InputHeader(i);
    pHeader->dwFlags = 0;
    if (midiInPrepareHeader(hIn, pHeader, sizeof(MIDIHDR)) != MMSYSERR_NOERROR) return 0;
    if (midiInAddBuffer(hIn, pHeader, sizeof(MIDIHDR)) != MMSYSERR_NOERROR) return 0;
  }
  return 1;
}

int UnprepareInputHeaders(HMIDIIN hIn) {
  int bAll = 1;
  for (MIDIHDR& header : g_winInHeaders)
    if (midiInUnprepareHeader(hIn, &header, sizeof(MIDIHDR)) != MMSYSERR_NOERROR) bAll = 0;
  return bAll;
}

int CutInputHeader(const MIDIHDR* pHeader, void (*onPiece)(const unsigned char* pPiece, DWORD nLength)) {
  const int i = IndexOf(pHeader);
  if (i < 0) return 0;
  const unsigned nStarts = g_nWinInStarts.load();
  if (nStarts != g_nWinCutterStart) {
    g_winPieceCutter.Reset();
    g_nWinCutterStart = nStarts;
  }
  // Read from the header's own buffer, not through lpData, which a new start
  // on the other thread may be writing.
  DWORD nRecorded = pHeader->dwBytesRecorded;
  if (nRecorded > MIDI_IN_BUFFER_SIZE) nRecorded = MIDI_IN_BUFFER_SIZE;
  g_winPieceCutter.Cut(g_abWinInBuffers[i], nRecorded, onPiece);
  return 1;
}
