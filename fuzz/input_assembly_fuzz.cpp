// MidiInProc fed arbitrary pieces of at most 4 bytes (the one input header's
// buffer), with the stopping flag and the message kind changing between them.
// Checked: no access outside the two 1100-byte buffers, and every message
// handed on is shorter than the assembly buffer and ends with F7.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "midi/midi_device.h"

namespace {

void CheckMessage(const unsigned char* message, std::int32_t length) {
  if (message != g_pInAssembly || length < 1 || length >= MIDI_IN_BUFFER_SIZE) std::abort();
  if (message[length - 1] != 0xF7) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The two input buffers, as the first connection object gets them. No port
  // is open: the callback's re-queue is refused as a call on no handle.
  if (AcquireMidiDevice() == nullptr) std::abort();
  g_pfnOnMessage.store(&CheckMessage);
  g_inHeader.lpData = reinterpret_cast<char*>(g_pInChunk);
  g_inHeader.dwBufferLength = MIDI_IN_CHUNK_LEN;
  return 0;
}

// Input: records of [control, bytes...]. Control: piece length (low 3 bits,
// 0..4 kept), stopping flag (bit 3), a message other than MIM_LONGDATA (bit 4).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  g_nAssemblyLen = 0;
  std::size_t at = 0;
  while (at < size) {
    const std::uint8_t control = data[at++];
    const std::size_t n = std::min<std::size_t>({static_cast<std::size_t>(control & 0x07) % 5, MIDI_IN_CHUNK_LEN,
                                                 size - at});
    if (n > 0) std::memcpy(g_pInChunk, data + at, n);
    at += n;
    g_inHeader.dwBytesRecorded = static_cast<DWORD>(n);
    g_bInStopping.store((control & 0x08) ? 1 : 0);
    const UINT kind = (control & 0x10) ? 0x3C3u : MIM_LONGDATA;
    MidiInProc(g_hInPort.load(), kind, 0, reinterpret_cast<DWORD_PTR>(&g_inHeader), 0);
    if (g_nAssemblyLen < 0 || g_nAssemblyLen >= MIDI_IN_BUFFER_SIZE) std::abort();
  }
  return 0;
}
