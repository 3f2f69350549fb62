// The port tables and the control of the system's one input and one output port.
#include "midi/midi_device.h"

#include <new>
#include <string>

#include "midi/close_retry.h"
#ifdef _WIN32
#include "midi/winmm/input_headers.h"
#else
#include "midi/core/service_core.h"
#endif
#include "platform/message_box.h"

std::atomic<HMIDIIN> g_hInPort{nullptr};
HMIDIOUT g_hOutPort = nullptr;
MIDIHDR g_inHeader;
std::atomic<int> g_bInStopping{0};
CMidiDevice* g_pMidiDevice = nullptr;
std::int32_t g_nTransCount = 0;
unsigned char* g_pInChunk = nullptr;
unsigned char* g_pInAssembly = nullptr;
std::int32_t g_nAssemblyLen = 0;
std::atomic<PFN_ONMESSAGE> g_pfnOnMessage{nullptr};

namespace {

// A port whose name cannot be learnt gets a name that no port of the other
// direction carries, so the device search never takes it for half of a pair.
std::string UnknownPortName(const char* direction, int nId) {
  return "<unknown " + std::string(direction) + " " + std::to_string(nId) + ">";
}

// From here on, what stopping and resetting input hand back is left alone.
void MarkStopping() {
#ifdef _WIN32
  // Under the lock the delivery thread queues headers again under.
  MarkInputStopping();
#else
  g_bInStopping = 1;
#endif
}

#ifdef _WIN32
// The last search is a while ago, and Windows numbers ports by their place in
// its list as it is now: a device plugged in or taken away, or Windows 11's
// MIDI service renumbering its ports, and id nId names another port than the
// one the search listed. The open port is asked its own name (the capability
// queries take a port handle as well as an id, "midiInGetDevCaps function",
// learn.microsoft.com), so another port is never taken for it; where the
// handle is refused, the id is asked, which the list as it is now answers.
template <class Handle, class Caps, class Query>
bool OpenedThePortListed(Handle h, UINT nId, const std::string& strListed, Query query) {
  Caps caps{};
  if (query(reinterpret_cast<UINT_PTR>(h), &caps, sizeof(caps)) != MMSYSERR_NOERROR) {
    caps = Caps{};
    if (query(nId, &caps, sizeof(caps)) != MMSYSERR_NOERROR) return false;
  }
  return strListed == caps.szPname;
}

// How long the last user waits for the delivery thread to finish with the
// input buffers: the hold has been ended, so what is left takes moments.
constexpr DWORD DELIVERY_IDLE_WAIT_MS = 1000;
#endif

}  // namespace

CMidiDevice* AcquireMidiDevice() {
#ifndef _WIN32
  // MidiInProc drops what comes while g_bInStopping is set, without queuing
  // the header again; StartInput clears the flag only after midiInStart. The
  // service therefore fills and hands back headers only while the flag is
  // clear, so nothing arrives in between to stop input for good.
  pyrlen::midi::detail::ServiceCore::Instance().SetRecordingGate([] { return g_bInStopping.load() == 0; });
#endif
  if (g_pMidiDevice == nullptr) {
#ifdef _WIN32
    // The reply handler runs on the port layer's own thread, never on the
    // platform's: without it no reply would ever arrive, so no object, and
    // every connection operation fails.
    if (StartInputDelivery() == 0) {
      AfxMessageBox("The MIDI input thread could not be started");
      ++g_nTransCount;
      return nullptr;
    }
#endif
    g_pMidiDevice = new (std::nothrow) CMidiDevice;
    if (g_pMidiDevice != nullptr) {
      g_pInChunk = new (std::nothrow) unsigned char[MIDI_IN_BUFFER_SIZE];
      g_pInAssembly = new (std::nothrow) unsigned char[MIDI_IN_BUFFER_SIZE];
      // Without both buffers input cannot work: no object, so every
      // connection operation fails instead.
      if (g_pInChunk == nullptr || g_pInAssembly == nullptr) {
        delete[] g_pInChunk;
        delete[] g_pInAssembly;
        g_pInChunk = nullptr;
        g_pInAssembly = nullptr;
        delete g_pMidiDevice;
        g_pMidiDevice = nullptr;
      }
    }
  }
  ++g_nTransCount;
  return g_pMidiDevice;
}

void ReleaseMidiDevice() {
  if (g_nTransCount > 0) --g_nTransCount;
  if (g_nTransCount != 0) return;
  // An input port whose close was refused ("midiInClose failed") is still
  // open in the service, and its header may still be recorded into: the
  // object and both buffers stay until the port is really closed. The next
  // connection takes them over, and its CloseInput tries again.
  if (g_pMidiDevice != nullptr && g_pMidiDevice->m_nInState != IN_CLOSED) return;
#ifdef _WIN32
  // A delivery under way still joins into the assembly buffer. The last
  // connection has ended any hold before it lets go, so this is short; a
  // delivery thread that does not come back in time keeps the object and the
  // buffers, as a port that would not close does.
  if (WaitForInputDeliveryIdle(DELIVERY_IDLE_WAIT_MS) == 0) return;
#endif
  delete[] g_pInChunk;
  g_pInChunk = nullptr;
  delete[] g_pInAssembly;
  g_pInAssembly = nullptr;
  delete g_pMidiDevice;
  g_pMidiDevice = nullptr;
}

void CMidiDevice::EnumDevices() {
  CloseInput();
  CloseOutput();

  // Tables hold 64 ports per direction; ports beyond them are left out.
  const UINT nIn = midiInGetNumDevs();
  const UINT nOut = midiOutGetNumDevs();
  m_nInCount = nIn < MIDI_PORT_TABLE_SIZE ? nIn : MIDI_PORT_TABLE_SIZE;
  m_nOutCount = nOut < MIDI_PORT_TABLE_SIZE ? nOut : MIDI_PORT_TABLE_SIZE;

  for (MIDI_PORT_ENTRY& entry : m_inPorts) entry = MIDI_PORT_ENTRY{};
  for (MIDI_PORT_ENTRY& entry : m_outPorts) entry = MIDI_PORT_ENTRY{};

  for (int nId = 0; nId < static_cast<int>(m_nInCount); ++nId) {
    MIDIINCAPSA caps{};
    const MMRESULT result = midiInGetDevCapsA(static_cast<UINT_PTR>(nId), &caps, sizeof(caps));
    m_inPorts[nId].nId = nId;
    m_inPorts[nId].strName = result == MMSYSERR_NOERROR ? std::string(caps.szPname) : UnknownPortName("input", nId);
  }
  for (int nId = 0; nId < static_cast<int>(m_nOutCount); ++nId) {
    MIDIOUTCAPSA caps{};
    const MMRESULT result = midiOutGetDevCapsA(static_cast<UINT_PTR>(nId), &caps, sizeof(caps));
    m_outPorts[nId].nId = nId;
    m_outPorts[nId].strName = result == MMSYSERR_NOERROR ? std::string(caps.szPname) : UnknownPortName("output", nId);
  }
}

int CMidiDevice::OpenInput(std::uint32_t nId, MMRESULT* pResult) {
  // A port whose close was refused still holds the input headers: opening
  // another would queue them with two ports at once, and the old one could
  // never be closed. The open is not made, and says so; its answer is the
  // close's.
  if (CloseInput() == 0) {
    AfxMessageBox("midiInOpen not tried: the input port before it is still open");
    if (pResult != nullptr) *pResult = MIDIERR_STILLPLAYING;
    return 0;
  }
  HMIDIIN hIn = nullptr;
  MMRESULT result = midiInOpen(&hIn, static_cast<UINT>(nId), reinterpret_cast<DWORD_PTR>(&MidiInProc),
                               reinterpret_cast<DWORD_PTR>(this), CALLBACK_FUNCTION);
#ifdef _WIN32
  if (result == MMSYSERR_NOERROR && nId < m_nInCount &&
      !OpenedThePortListed<HMIDIIN, MIDIINCAPSA>(hIn, nId, m_inPorts[nId].strName, midiInGetDevCapsA)) {
    midiInClose(hIn);
    result = MMSYSERR_BADDEVICEID;
  }
#endif
  if (pResult != nullptr) *pResult = result;
  if (result != MMSYSERR_NOERROR) return 0;
  g_hInPort.store(hIn);
  m_nInState = IN_OPEN;
  return 1;
}

int CMidiDevice::OpenOutput(std::uint32_t nId, MMRESULT* pResult) {
  // The port before it is still open (a driver that holds a header keeps it
  // so): it is not left behind for another.
  if (CloseOutput() == 0) {
    AfxMessageBox("midiOutOpen not tried: the output port before it is still open");
    if (pResult != nullptr) *pResult = MIDIERR_STILLPLAYING;
    return 0;
  }
  HMIDIOUT hOut = nullptr;
  // No callback: the output port calls nothing back.
  MMRESULT result = midiOutOpen(&hOut, static_cast<UINT>(nId), 0, 0, CALLBACK_FUNCTION);
#ifdef _WIN32
  if (result == MMSYSERR_NOERROR && nId < m_nOutCount &&
      !OpenedThePortListed<HMIDIOUT, MIDIOUTCAPSA>(hOut, nId, m_outPorts[nId].strName, midiOutGetDevCapsA)) {
    midiOutClose(hOut);
    result = MMSYSERR_BADDEVICEID;
  }
#endif
  if (pResult != nullptr) *pResult = result;
  if (result != MMSYSERR_NOERROR) return 0;
  g_hOutPort = hOut;
  m_nOutState = OUT_OPEN;
  return 1;
}

int CMidiDevice::OpenPair(std::uint32_t nIn, std::uint32_t nOut, MMRESULT* pInOpen, MMRESULT* pOutOpen) {
  if (OpenInput(nIn, pInOpen) == 0) return 0;
  if (OpenOutput(nOut, pOutOpen) == 0) {
    CloseInput();
    return 0;
  }
  if (StartInput()) return 1;
  CloseOutput();
  CloseInput();
  return 0;
}

int CMidiDevice::ClosePair() {
  // A stop that fails here is tried again by CloseInput.
  StopInput();
  const int bOutClosed = CloseOutput();
  const int bInClosed = CloseInput();
  return bOutClosed != 0 && bInClosed != 0 ? 1 : 0;
}

int CMidiDevice::CloseInput() {
  if (m_nInState == IN_STARTED) {
    // Set first, so that what stopping and resetting hand back is left alone.
    MarkStopping();
    if (midiInStop(g_hInPort) != MMSYSERR_NOERROR) return 0;
    if (midiInReset(g_hInPort) != MMSYSERR_NOERROR) return 0;
    m_nInState = IN_OPEN;
  }
  if (m_nInState == IN_OPEN) {
    const HMIDIIN hIn = g_hInPort;
#ifdef _WIN32
    if (UnprepareInputHeaders(hIn) == 0) AfxMessageBox("midiInUnprepareHeader failed");
#else
    if (midiInUnprepareHeader(hIn, &g_inHeader, sizeof(MIDIHDR)) != MMSYSERR_NOERROR)
      AfxMessageBox("midiInUnprepareHeader failed");
#endif
    // The resets between refused closes hand the header back too; with the
    // flag still clear (a first StartInput that failed) the callback would
    // queue it again at once and the port could never be closed.
    const MMRESULT result = CloseWithRetries([&] { return midiInClose(hIn); },
                                             [&] {
                                               MarkStopping();
                                               midiInReset(hIn);
                                             },
                                             [](MMRESULT r) { return r == MIDIERR_STILLPLAYING; });
    if (result == MIDIERR_STILLPLAYING) {
      AfxMessageBox("midiInClose failed");
      return 0;
    }
    // Any other answer, an error included, counts as closed.
    g_hInPort = nullptr;
    m_nInState = IN_CLOSED;
  }
  return 1;
}

int CMidiDevice::CloseOutput() {
  if (m_nOutState == OUT_OPEN) {
    const HMIDIOUT hOut = g_hOutPort;
    const MMRESULT result = CloseWithRetries([&] { return midiOutClose(hOut); }, [&] { midiOutReset(hOut); },
                                             [](MMRESULT r) { return r != MMSYSERR_NOERROR; });
    if (result != MMSYSERR_NOERROR) return 0;
    // Closed: the driver has handed every header back.
    if (g_hOutHeaderHeld == hOut) g_hOutHeaderHeld = nullptr;
    g_hOutPort = nullptr;
    m_nOutState = OUT_CLOSED;
  }
  return 1;
}

int CMidiDevice::StartInput() {
  if (m_nInState != IN_OPEN) return 0;
  const HMIDIIN hIn = g_hInPort;
#ifdef _WIN32
  // The platform drops what finds no queued header: several headers of the
  // buffer's size (midi/winmm/input_headers.h).
  if (QueueInputHeaders(hIn) == 0) return 0;
#else
  // The header records 4 bytes at a time although the buffer holds 1100:
  // every piece comes back at once, and MidiInProc joins them.
  g_inHeader.lpData = reinterpret_cast<char*>(g_pInChunk);
  g_inHeader.dwBufferLength = MIDI_IN_CHUNK_LEN;
  g_inHeader.dwFlags = 0;
  if (midiInPrepareHeader(hIn, &g_inHeader, sizeof(MIDIHDR)) != MMSYSERR_NOERROR) return 0;
  if (midiInAddBuffer(hIn, &g_inHeader, sizeof(MIDIHDR)) != MMSYSERR_NOERROR) return 0;
#endif
  if (midiInStart(hIn) != MMSYSERR_NOERROR) return 0;
  m_nInState = IN_STARTED;
  g_bInStopping = 0;
  return 1;
}

int CMidiDevice::StopInput() {
  if (m_nInState != IN_STARTED) return 1;
  MarkStopping();
  if (midiInStop(g_hInPort) != MMSYSERR_NOERROR) return 0;
  if (midiInReset(g_hInPort) != MMSYSERR_NOERROR) return 0;
  m_nInState = IN_OPEN;
  return 1;
}
