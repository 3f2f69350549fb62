// Whole SysEx messages in and out: the input callback joins the 4-byte pieces
// of the one input header, SendSysEx sends one message and waits until the
// service is done with it.
#include <cstring>
#include <new>

#include "midi/close_retry.h"
#include "midi/midi_device.h"
#ifdef _WIN32
#include "midi/winmm/input_headers.h"
#endif
#include "platform/clock.h"

HMIDIOUT g_hOutHeaderHeld = nullptr;
std::atomic<int> g_bPortsInHaste{0};

namespace {

constexpr unsigned char SYSEX_START = 0xF0;
constexpr unsigned char SYSEX_END = 0xF7;
constexpr DWORD SEND_POLL_MS = 10;
// A send still under way after this long, plus the message's own time on a
// MIDI cable, counts as stalled: a driver that hangs, or a device unplugged
// mid-send, never hands the header back on Windows, and the update would wait
// for ever with a partial image on the controller and nothing said.
constexpr std::uint64_t SEND_STALL_MS = 3000;
// In haste the program has a few seconds left in all (its console closing):
// a driver that has not finished by then is not waited for, so that the
// packet's window and the closes still fit.
constexpr std::uint64_t SEND_STALL_IN_HASTE_MS = 250;
// 31250 baud, ten bits a byte.
constexpr std::uint64_t MIDI_CABLE_BYTES_PER_S = 3125;

// Read at every look, so that haste that comes during a send shortens it.
std::uint64_t SendLimitMicros(std::int32_t length) {
  const std::uint64_t nBytes = length > 0 ? static_cast<std::uint64_t>(length) : 0;
  const std::uint64_t nStallMs = g_bPortsInHaste.load() != 0 ? SEND_STALL_IN_HASTE_MS : SEND_STALL_MS;
  return nStallMs * 1000 + nBytes * 1000000 / MIDI_CABLE_BYTES_PER_S;
}

// The output header and the bytes it sends, in storage that outlives every
// send: midiOutLongMsg may return before the bytes are out, and until the
// driver hands the header back, header and bytes are the driver's, which may
// still read the bytes and write into the header ("midiOutLongMsg function",
// "midiOutUnprepareHeader function", learn.microsoft.com). A send that gives up
// on a driver that never hands it back leaves both with the driver
// (g_hOutHeaderHeld); they are used again only once that port has closed.
MIDIHDR g_outHeader;
unsigned char* g_pOutBytes = nullptr;
std::size_t g_nOutCapacity = 0;

// Room for nLength bytes in the output buffer; 0 when memory runs out. The
// buffer is replaced only while no driver holds it.
int ReserveOutBytes(std::size_t nLength) {
  if (nLength <= g_nOutCapacity) return 1;
  // At least the size of the protocol's longest message, so that the packets
  // of an update never grow it.
  constexpr std::size_t OUT_BUFFER_MIN = MIDI_IN_BUFFER_SIZE;
  const std::size_t nCapacity = nLength > OUT_BUFFER_MIN ? nLength : OUT_BUFFER_MIN;
  unsigned char* pBytes = new (std::nothrow) unsigned char[nCapacity];
  if (pBytes == nullptr) return 0;
  delete[] g_pOutBytes;
  g_pOutBytes = pBytes;
  g_nOutCapacity = nCapacity;
  return 1;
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

void MidiInProc(HMIDIIN hMidiIn, UINT wMsg, DWORD_PTR /*dwInstance*/, DWORD_PTR dwParam1,
                DWORD_PTR /*dwParam2*/) {
#ifdef _WIN32
  // One of several whole-size headers, on the platform's own thread, which
  // may be waiting in a reset for this call to return: only noted for the
  // delivery thread, which takes the bytes, queues the header again, joins the
  // bytes in the pieces of the one 4-byte header and runs the handler
  // (midi/winmm/input_headers.h). No multimedia function is called here.
  if (wMsg != MIM_LONGDATA && wMsg != MIM_LONGERROR) return;
  TakeInputHeader(hMidiIn, reinterpret_cast<const MIDIHDR*>(dwParam1), wMsg);
#else
  static_cast<void>(hMidiIn);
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
  const HMIDIOUT hOut = g_hOutPort;
  // The driver still holds the header of a send that gave up: this port sends
  // nothing more until it has been closed and opened again.
  if (g_hOutHeaderHeld != nullptr) return 0;
  const std::size_t nLength = length > 0 ? static_cast<std::size_t>(length) : 0;
  if (nLength != 0) {
    if (ReserveOutBytes(nLength) == 0) return 0;
    std::memcpy(g_pOutBytes, data, nLength);
  }
  g_outHeader = MIDIHDR{};
  g_outHeader.lpData = reinterpret_cast<char*>(g_pOutBytes);
  g_outHeader.dwBufferLength = static_cast<DWORD>(length);
  g_outHeader.dwFlags = 0;
  if (midiOutPrepareHeader(hOut, &g_outHeader, sizeof(MIDIHDR)) != MMSYSERR_NOERROR) return 0;
  const auto unprepare = [&] { return midiOutUnprepareHeader(hOut, &g_outHeader, sizeof(MIDIHDR)); };
  if (midiOutLongMsg(hOut, &g_outHeader, sizeof(MIDIHDR)) != MMSYSERR_NOERROR) {
    // Not taken: the service must not keep it prepared.
    unprepare();
    return 0;
  }
  const std::uint64_t t0 = GetMonotonicMicros();
  while (unprepare() == MIDIERR_STILLPLAYING) {
    if (GetMonotonicMicros() - t0 >= SendLimitMicros(length)) {
      // Stalled: a reset hands the header back, so that it can be unprepared,
      // and the packet counts as not sent. A driver that keeps it even so
      // keeps the port too.
      midiOutReset(hOut);
      const MMRESULT result = CloseWithRetries(unprepare, [&] { midiOutReset(hOut); },
                                               [](MMRESULT r) { return r == MIDIERR_STILLPLAYING; });
      if (result == MIDIERR_STILLPLAYING) g_hOutHeaderHeld = hOut;
      return 0;
    }
    Sleep(SEND_POLL_MS);
  }
  return 1;
}
