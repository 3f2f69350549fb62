// Whole SysEx messages in and out: the input callback joins the 4-byte pieces
// of the one input header, SendSysEx sends one message and waits until the
// service is done with it.
#include <cstring>

#include "midi/midi_device.h"
#ifdef _WIN32
#include "midi/winmm/input_headers.h"
#endif
#include "platform/clock.h"

namespace {

constexpr unsigned char SYSEX_START = 0xF0;
constexpr unsigned char SYSEX_END = 0xF7;
constexpr DWORD SEND_POLL_MS = 10;

// Adds one piece to the message being assembled; hands the message over when
// the piece ends it.
void JoinPiece(const unsigned char* pPiece, DWORD nRecorded) {
  if (nRecorded != 0) {
    // A piece that starts a message drops whatever an earlier, unfinished
    // message left behind: a message cut off by a stop, or one too long to
    // assemble, must not swallow the next one.
    if (pPiece[0] == SYSEX_START) g_nAssemblyLen = 0;
    const std::int64_t nTotal = static_cast<std::int64_t>(g_nAssemblyLen) + nRecorded;
    if (nTotal < MIDI_IN_BUFFER_SIZE) {
      std::memcpy(g_pInAssembly + g_nAssemblyLen, pPiece, nRecorded);
      g_nAssemblyLen = static_cast<std::int32_t>(nTotal);
      if (g_pInAssembly[nTotal - 1] == SYSEX_END) {
        if (const PFN_ONMESSAGE pfnOnMessage = g_pfnOnMessage.load()) pfnOnMessage(g_pInAssembly, g_nAssemblyLen);
        g_nAssemblyLen = 0;
      }
    }
  }
}

}  // namespace

void MidiInProc(HMIDIIN /*hMidiIn*/, UINT wMsg, DWORD_PTR /*dwInstance*/, DWORD_PTR dwParam1,
                DWORD_PTR /*dwParam2*/) {
  if (wMsg != MIM_LONGDATA || g_bInStopping != 0) return;
#ifdef _WIN32
  // One of several whole-size headers: its bytes are joined in the pieces of
  // the one 4-byte header (midi/winmm/input_headers.h).
  MIDIHDR* pHeader = reinterpret_cast<MIDIHDR*>(dwParam1);
  if (CutInputHeader(pHeader, JoinPiece) == 0) return;
  midiInAddBuffer(g_hInPort, pHeader, sizeof(MIDIHDR));
#else
  static_cast<void>(dwParam1);
  // The piece is read from g_pInChunk, the header's buffer, rather than through
  // g_inHeader.lpData: StartInput may rewrite the header on the other thread
  // while a slow handler still runs here for a port that has since been reopened.
  JoinPiece(g_pInChunk, g_inHeader.dwBytesRecorded);
  midiInAddBuffer(g_hInPort, &g_inHeader, sizeof(MIDIHDR));
#endif
}

int CMidiDevice::SendSysEx(const unsigned char* data, std::int32_t length) {
  if (m_nOutState != OUT_OPEN || data == nullptr) return 0;
  MIDIHDR header{};
  header.lpData = const_cast<char*>(reinterpret_cast<const char*>(data));
  header.dwBufferLength = static_cast<DWORD>(length);
  header.dwFlags = 0;
  if (midiOutPrepareHeader(g_hOutPort, &header, sizeof(MIDIHDR)) != MMSYSERR_NOERROR) return 0;
  if (midiOutLongMsg(g_hOutPort, &header, sizeof(MIDIHDR)) != MMSYSERR_NOERROR) return 0;
  while (midiOutUnprepareHeader(g_hOutPort, &header, sizeof(MIDIHDR)) == MIDIERR_STILLPLAYING) Sleep(SEND_POLL_MS);
  return 1;
}
