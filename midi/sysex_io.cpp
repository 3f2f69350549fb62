// Whole SysEx messages in and out: the input callback joins the 4-byte pieces
// of the one input header, SendSysEx sends one message and waits until the
// service is done with it.
#include <cstring>

#include "midi/close_retry.h"
#include "midi/midi_device.h"
#ifdef _WIN32
#include "midi/winmm/input_headers.h"
#endif
#include "platform/clock.h"

namespace {

constexpr unsigned char SYSEX_START = 0xF0;
constexpr unsigned char SYSEX_END = 0xF7;
constexpr DWORD SEND_POLL_MS = 10;
// A send still under way after this long, plus the message's own time on a
// MIDI cable, counts as stalled: a driver that hangs, or a device unplugged
// mid-send, never hands the header back on Windows, and the update would wait
// for ever with a partial image on the controller and nothing said.
constexpr std::uint64_t SEND_STALL_MS = 3000;
// 31250 baud, ten bits a byte.
constexpr std::uint64_t MIDI_CABLE_BYTES_PER_S = 3125;

std::uint64_t SendLimitMicros(std::int32_t length) {
  const std::uint64_t nBytes = length > 0 ? static_cast<std::uint64_t>(length) : 0;
  return SEND_STALL_MS * 1000 + nBytes * 1000000 / MIDI_CABLE_BYTES_PER_S;
}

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

#ifdef _WIN32
void JoinInputPiece(const unsigned char* pPiece, DWORD nLength) { JoinPiece(pPiece, nLength); }
#endif

void MidiInProc(HMIDIIN /*hMidiIn*/, UINT wMsg, DWORD_PTR /*dwInstance*/, DWORD_PTR dwParam1,
                DWORD_PTR /*dwParam2*/) {
#ifdef _WIN32
  // One of several whole-size headers, on the platform's own thread, which
  // may be waiting in a reset for this call to return: the bytes are only
  // copied for the delivery thread, which joins them in the pieces of the one
  // 4-byte header and runs the handler (midi/winmm/input_headers.h). A header
  // that brings an invalid message is queued again too: otherwise every such
  // message would take one header for good, and with the last all input.
  if ((wMsg != MIM_LONGDATA && wMsg != MIM_LONGERROR) || g_bInStopping != 0) return;
  MIDIHDR* pHeader = reinterpret_cast<MIDIHDR*>(dwParam1);
  if (TakeInputHeader(pHeader, wMsg) == 0) return;
  g_pfnWinInAddBuffer(g_hInPort, pHeader, sizeof(MIDIHDR));
#else
  if (wMsg != MIM_LONGDATA || g_bInStopping != 0) return;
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
  const HMIDIOUT hOut = g_hOutPort;
  if (midiOutPrepareHeader(hOut, &header, sizeof(MIDIHDR)) != MMSYSERR_NOERROR) return 0;
  const auto unprepare = [&] { return midiOutUnprepareHeader(hOut, &header, sizeof(MIDIHDR)); };
  if (midiOutLongMsg(hOut, &header, sizeof(MIDIHDR)) != MMSYSERR_NOERROR) {
    // The header lives on this stack: the service must not keep it prepared.
    unprepare();
    return 0;
  }
  const std::uint64_t t0 = GetMonotonicMicros();
  const std::uint64_t nLimit = SendLimitMicros(length);
  while (unprepare() == MIDIERR_STILLPLAYING) {
    if (GetMonotonicMicros() - t0 >= nLimit) {
      // Stalled: a reset hands the header back, so that it can be unprepared
      // before this stack frame goes, and the packet counts as not sent.
      midiOutReset(hOut);
      CloseWithRetries(unprepare, [&] { midiOutReset(hOut); },
                       [](MMRESULT result) { return result == MIDIERR_STILLPLAYING; });
      return 0;
    }
    Sleep(SEND_POLL_MS);
  }
  return 1;
}
