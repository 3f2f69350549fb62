// The multimedia-style MIDI operations: each hands over to the one service core.
#include "midi/midi_service.h"

#include "midi/core/service_core.h"

using pyrlen::midi::detail::Direction;
using pyrlen::midi::detail::ServiceCore;

// The core is fetched through Instance() on each call and nothing is kept here, so every result,
// error codes included, is the core's own and reaches the caller unchanged.
UINT midiInGetNumDevs() { return ServiceCore::Instance().GetNumDevs(Direction::In); }
// No Direction goes along: the type of the pmic record is what marks this as an input query.
MMRESULT midiInGetDevCapsA(UINT_PTR uDeviceID, MIDIINCAPSA* pmic, UINT cbmic) {
  return ServiceCore::Instance().GetDevCaps(uDeviceID, pmic, cbmic);
}
// The callback travels as a pointer-sized integer, so a caller has to cast its MIDIINPROC to
// DWORD_PTR; the type of phmi marks the direction.
MMRESULT midiInOpen(HMIDIIN* phmi, UINT uDeviceID, DWORD_PTR dwCallback, DWORD_PTR dwInstance, DWORD fdwOpen) {
  return ServiceCore::Instance().Open(phmi, uDeviceID, dwCallback, dwInstance, fdwOpen);
}
// Preparing uses one core name for both directions, with the handle type telling them apart, while
// unpreparing has a separate core method for each.
MMRESULT midiInPrepareHeader(HMIDIIN hmi, MIDIHDR* pmh, UINT cbmh) {
  return ServiceCore::Instance().PrepareHeader(hmi, pmh, cbmh);
}
MMRESULT midiInUnprepareHeader(HMIDIIN hmi, MIDIHDR* pmh, UINT cbmh) {
  return ServiceCore::Instance().InUnprepareHeader(hmi, pmh, cbmh);
}
MMRESULT midiInAddBuffer(HMIDIIN hmi, MIDIHDR* pmh, UINT cbmh) {
  return ServiceCore::Instance().InAddBuffer(hmi, pmh, cbmh);
}
MMRESULT midiInStart(HMIDIIN hmi) { return ServiceCore::Instance().InStart(hmi); }
MMRESULT midiInStop(HMIDIIN hmi) { return ServiceCore::Instance().InStop(hmi); }
MMRESULT midiInReset(HMIDIIN hmi) { return ServiceCore::Instance().InReset(hmi); }
MMRESULT midiInClose(HMIDIIN hmi) { return ServiceCore::Instance().InClose(hmi); }

UINT midiOutGetNumDevs() { return ServiceCore::Instance().GetNumDevs(Direction::Out); }
MMRESULT midiOutGetDevCapsA(UINT_PTR uDeviceID, MIDIOUTCAPSA* pmoc, UINT cbmoc) {
  return ServiceCore::Instance().GetDevCaps(uDeviceID, pmoc, cbmoc);
}
MMRESULT midiOutOpen(HMIDIOUT* phmo, UINT uDeviceID, DWORD_PTR dwCallback, DWORD_PTR dwInstance, DWORD fdwOpen) {
  return ServiceCore::Instance().Open(phmo, uDeviceID, dwCallback, dwInstance, fdwOpen);
}
MMRESULT midiOutPrepareHeader(HMIDIOUT hmo, MIDIHDR* pmh, UINT cbmh) {
  return ServiceCore::Instance().PrepareHeader(hmo, pmh, cbmh);
}
MMRESULT midiOutUnprepareHeader(HMIDIOUT hmo, MIDIHDR* pmh, UINT cbmh) {
  return ServiceCore::Instance().OutUnprepareHeader(hmo, pmh, cbmh);
}
MMRESULT midiOutLongMsg(HMIDIOUT hmo, MIDIHDR* pmh, UINT cbmh) {
  return ServiceCore::Instance().OutLongMsg(hmo, pmh, cbmh);
}
MMRESULT midiOutReset(HMIDIOUT hmo) { return ServiceCore::Instance().OutReset(hmo); }
// Nothing is added before the close, so a reset that must come first is up to the caller or the
// core.
MMRESULT midiOutClose(HMIDIOUT hmo) { return ServiceCore::Instance().OutClose(hmo); }
