// Shows how the platform's multimedia MIDI functions treat the port layer's
// way of receiving SysEx (one 4-byte header, queued again from the callback)
// and the header rules the layer relies on. Needs a loopback port pair (e.g.
// the ALSA sequencer's "Midi Through" under Wine, or loopMIDI on Windows):
//   winmm_sysex_probe [NAME-PART]     (default: "Through")
// Prints what happened; exits 0 when a loopback pair was found, 77 when not.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "midi/midi_service.h"

namespace {

struct Piece {
  UINT msg;
  DWORD recorded;
  std::string bytes;
  bool onCallerThread;
};

std::mutex g_mutex;
std::vector<Piece> g_pieces;
DWORD g_callerThread = 0;
std::atomic<bool> g_requeue{true};
MIDIHDR g_header{};
char g_buffer[4];

std::string Hex(const char* data, DWORD n) {
  std::string s;
  char b[4];
  for (DWORD i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02X ", static_cast<unsigned char>(data[i]));
    s += b;
  }
  return s;
}

void CALLBACK InProc(HMIDIIN hIn, UINT msg, DWORD_PTR, DWORD_PTR p1, DWORD_PTR) {
  Piece piece{msg, 0, {}, GetCurrentThreadId() == g_callerThread};
  if (msg == MIM_LONGDATA) {
    auto* hdr = reinterpret_cast<MIDIHDR*>(p1);
    piece.recorded = hdr->dwBytesRecorded;
    piece.bytes = Hex(hdr->lpData, hdr->dwBytesRecorded);
  }
  {
    std::lock_guard lock(g_mutex);
    g_pieces.push_back(piece);
  }
  if (msg == MIM_LONGDATA && g_requeue) midiInAddBuffer(hIn, &g_header, sizeof(MIDIHDR));
}

void Report(const char* step) {
  std::lock_guard lock(g_mutex);
  std::printf("%s: %zu callback(s)\n", step, g_pieces.size());
  for (const Piece& p : g_pieces)
    std::printf("  msg 0x%X%s recorded %lu: %s\n", p.msg, p.onCallerThread ? " (caller's thread)" : " (other thread)",
                static_cast<unsigned long>(p.recorded), p.bytes.c_str());
  g_pieces.clear();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string part = argc > 1 ? argv[1] : "Through";
  g_callerThread = GetCurrentThreadId();
  int in = -1, out = -1;
  for (UINT i = 0; i < midiInGetNumDevs(); ++i) {
    MIDIINCAPSA caps{};
    midiInGetDevCapsA(i, &caps, sizeof caps);
    std::printf("input %u: \"%s\" (%zu bytes)\n", i, caps.szPname, std::strlen(caps.szPname));
    if (in < 0 && std::strstr(caps.szPname, part.c_str())) in = static_cast<int>(i);
  }
  for (UINT j = 0; j < midiOutGetNumDevs(); ++j) {
    MIDIOUTCAPSA caps{};
    midiOutGetDevCapsA(j, &caps, sizeof caps);
    std::printf("output %u: \"%s\" (%zu bytes)\n", j, caps.szPname, std::strlen(caps.szPname));
    if (out < 0 && std::strstr(caps.szPname, part.c_str())) out = static_cast<int>(j);
  }
  if (in < 0 || out < 0) {
    std::printf("no input and output port containing \"%s\"\n", part.c_str());
    return 77;
  }

  HMIDIIN hIn = nullptr;
  HMIDIOUT hOut = nullptr;
  std::printf("midiInOpen %u\n", midiInOpen(&hIn, in, reinterpret_cast<DWORD_PTR>(&InProc), 0, CALLBACK_FUNCTION));
  std::printf("midiOutOpen %u\n", midiOutOpen(&hOut, out, 0, 0, CALLBACK_NULL));
  g_header.lpData = g_buffer;
  g_header.dwBufferLength = sizeof g_buffer;
  // One statement per call: the order of a function's arguments is unspecified.
  const MMRESULT prepared = midiInPrepareHeader(hIn, &g_header, sizeof(MIDIHDR));
  const MMRESULT added = midiInAddBuffer(hIn, &g_header, sizeof(MIDIHDR));
  const MMRESULT addedAgain = midiInAddBuffer(hIn, &g_header, sizeof(MIDIHDR));
  const MMRESULT started = midiInStart(hIn);
  std::printf("prepare %u, add %u, add again %u, start %u\n", prepared, added, addedAgain, started);
  Report("open");

  // An 11-byte reply of the controller's shape.
  char reply[] = {'\xF0', 0x00, 0x20, 0x2B, 0x4D, 0x49, 0x44, 0x49, 0x7F, 0x01, '\xF7'};
  MIDIHDR out_header{};
  out_header.lpData = reply;
  out_header.dwBufferLength = sizeof reply;
  midiOutPrepareHeader(hOut, &out_header, sizeof(MIDIHDR));
  const DWORD t0 = GetTickCount();
  const MMRESULT sent = midiOutLongMsg(hOut, &out_header, sizeof(MIDIHDR));
  const MMRESULT unprepared = midiOutUnprepareHeader(hOut, &out_header, sizeof(MIDIHDR));
  std::printf("midiOutLongMsg %u, unprepare right after %u\n", sent, unprepared);
  Sleep(500);
  std::printf("sent 11 bytes %lu ms ago\n", static_cast<unsigned long>(GetTickCount() - t0));
  Report("after an 11-byte SysEx through one 4-byte header");

  // Part of a message, then stop: is the partly filled header handed back?
  g_requeue = false;
  char part3[] = {'\xF0', 0x01, 0x02};
  out_header = MIDIHDR{};
  out_header.lpData = part3;
  out_header.dwBufferLength = sizeof part3;
  midiOutPrepareHeader(hOut, &out_header, sizeof(MIDIHDR));
  midiOutLongMsg(hOut, &out_header, sizeof(MIDIHDR));
  midiOutUnprepareHeader(hOut, &out_header, sizeof(MIDIHDR));
  Sleep(300);
  Report("after 3 bytes of an unfinished SysEx");
  std::printf("midiInStop %u\n", midiInStop(hIn));
  Sleep(100);
  Report("after stop");
  std::printf("midiInClose while queued %u (MIDIERR_STILLPLAYING = %u)\n", midiInClose(hIn), MIDIERR_STILLPLAYING);
  std::printf("midiInUnprepareHeader while queued %u\n", midiInUnprepareHeader(hIn, &g_header, sizeof(MIDIHDR)));
  std::printf("midiInReset %u\n", midiInReset(hIn));
  Report("after reset");
  const MMRESULT inUnprepared = midiInUnprepareHeader(hIn, &g_header, sizeof(MIDIHDR));
  const MMRESULT inClosed = midiInClose(hIn);
  const MMRESULT outClosed = midiOutClose(hOut);
  std::printf("unprepare %u, midiInClose %u, midiOutClose %u\n", inUnprepared, inClosed, outClosed);
  Report("after close");
  return 0;
}
