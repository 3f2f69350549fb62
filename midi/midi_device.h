// CMidiDevice: the port tables and the control of the system's one input port
// and one output port, plus the program-wide port state that the input
// callback shares with the user-interface thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>

#include "midi/midi_service.h"

inline constexpr int MIDI_PORT_TABLE_SIZE = 64;
inline constexpr int MIDI_IN_BUFFER_SIZE = 1100;
// The input header records 4 bytes at a time; the callback joins the pieces.
inline constexpr DWORD MIDI_IN_CHUNK_LEN = 4;

// Input port states.
inline constexpr int IN_CLOSED = 0;
inline constexpr int IN_OPEN = 1;
inline constexpr int IN_STARTED = 2;
// Output port states.
inline constexpr int OUT_CLOSED = 0;
inline constexpr int OUT_OPEN = 1;

struct MIDI_PORT_ENTRY {
  std::int32_t nId = 0;
  std::string strName;
};

class CMidiDevice {
 public:
  CMidiDevice() = default;
  virtual ~CMidiDevice() = default;
  CMidiDevice(const CMidiDevice&) = delete;
  CMidiDevice& operator=(const CMidiDevice&) = delete;

  void EnumDevices();
  // The ports the last EnumDevices listed, at most 64 per direction; an
  // entry's place is the id that opens the port.
  std::span<const MIDI_PORT_ENTRY> InPorts() const { return {m_inPorts, m_nInCount}; }
  std::span<const MIDI_PORT_ENTRY> OutPorts() const { return {m_outPorts, m_nOutCount}; }

  // Each closes the port of its direction that is open, then opens port nId
  // of the last listing. *pResult, when given, gets the service's answer to
  // the open.
  int OpenInput(std::uint32_t nId, MMRESULT* pResult = nullptr);
  int OpenOutput(std::uint32_t nId, MMRESULT* pResult = nullptr);
  // The controller's pair: input nIn and output nOut opened and input
  // started, or, when a step fails, closed again. The answers of the opens
  // made go to *pInOpen and *pOutOpen when given (an open not tried leaves
  // its value alone).
  int OpenPair(std::uint32_t nIn, std::uint32_t nOut, MMRESULT* pInOpen = nullptr, MMRESULT* pOutOpen = nullptr);
  // Stops input and closes both ports, output first; 1 when both are closed.
  int ClosePair();
  int CloseInput();
  int CloseOutput();
  int StartInput();
  int StopInput();
  int SendSysEx(const unsigned char* data, std::int32_t length);

  int m_nInState = IN_CLOSED;
  int m_nOutState = OUT_CLOSED;

 private:
  std::uint32_t m_nInCount = 0;
  std::uint32_t m_nOutCount = 0;
  MIDI_PORT_ENTRY m_inPorts[MIDI_PORT_TABLE_SIZE];
  MIDI_PORT_ENTRY m_outPorts[MIDI_PORT_TABLE_SIZE];
};

// The complete-message handler: first byte of one whole SysEx message and its length.
using PFN_ONMESSAGE = void (*)(const unsigned char* message, std::int32_t length);

// Program-wide port state. Values that the input callback shares with the
// user-interface thread are atomics.
extern std::atomic<HMIDIIN> g_hInPort;
extern HMIDIOUT g_hOutPort;
extern MIDIHDR g_inHeader;
extern std::atomic<int> g_bInStopping;
extern CMidiDevice* g_pMidiDevice;
extern std::int32_t g_nTransCount;
extern unsigned char* g_pInChunk;
extern unsigned char* g_pInAssembly;
extern std::int32_t g_nAssemblyLen;
extern std::atomic<PFN_ONMESSAGE> g_pfnOnMessage;
// The output port whose driver still holds the output header of a send that
// gave up (a driver that kept it through the resets); null while the header is
// the port layer's. That port sends nothing more, and no other port is opened,
// until it has closed. User-interface thread only.
extern HMIDIOUT g_hOutHeaderHeld;
// Set once the program must end within the few seconds Windows gives it (its
// console window closed, the session ending, a second Ctrl+C): a send the
// driver has not finished is given up after a short bound rather than after
// seconds, so that the packet in flight, its window and the closes fit in
// that time. Never cleared; set from a console control handler's thread.
extern std::atomic<int> g_bPortsInHaste;

// Returns the shared port-layer object, creating it and the two input buffers
// on first use; every call counts one more user in g_nTransCount.
CMidiDevice* AcquireMidiDevice();
// Counts one user less; the last one frees the input buffers and the object,
// unless the input port is still open (its close was refused): then they stay
// for the next user. Neither stops nor closes ports.
void ReleaseMidiDevice();

// The input callback registered with midiInOpen: joins 4-byte pieces into
// whole SysEx messages and hands each to g_pfnOnMessage.
void MidiInProc(HMIDIIN hMidiIn, UINT wMsg, DWORD_PTR dwInstance, DWORD_PTR dwParam1, DWORD_PTR dwParam2);
