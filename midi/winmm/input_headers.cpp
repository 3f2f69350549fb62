#include "midi/winmm/input_headers.h"

#include <atomic>
#include <cstring>

#include "midi/input_piece_cutter.h"
#include "platform/thread_name.h"

PFN_MIDIINADDBUFFER g_pfnWinInAddBuffer = &midiInAddBuffer;

namespace {

MIDIHDR g_winInHeaders[WIN_IN_HEADER_COUNT];
// Static, so a header the platform still records into never outlives its buffer.
unsigned char g_abWinInBuffers[WIN_IN_HEADER_COUNT][MIDI_IN_BUFFER_SIZE];

// Counts the starts of input. A copy carries the count it was taken under;
// the delivery thread delivers only copies of the current start, and its
// cutter forgets the piece of an earlier one.
std::atomic<unsigned> g_nWinInStarts{0};

struct WIN_IN_COPY {
  unsigned nStart;
  DWORD nLength;
  unsigned char abBytes[MIDI_IN_BUFFER_SIZE];
};

// The queue between the platform's callback thread and the delivery thread.
// Slim reader/writer lock and condition variable: statically initialised and
// never destroyed, so the delivery thread may outlive everything else at exit.
SRWLOCK g_queueLock = SRWLOCK_INIT;
CONDITION_VARIABLE g_queueChanged = CONDITION_VARIABLE_INIT;
WIN_IN_COPY g_inQueue[WIN_IN_QUEUE_SLOTS];
int g_nQueueHead = 0;   // under g_queueLock
int g_nQueueCount = 0;  // under g_queueLock; the head slot stays put while delivered
int g_bDelivering = 0;  // under g_queueLock
std::atomic<unsigned> g_nCopiesLost{0};
INIT_ONCE g_deliveryStarted = INIT_ONCE_STATIC_INIT;

// The delivery thread's own.
CInputPieceCutter g_winPieceCutter;
unsigned g_nWinCutterStart = 0;

int IndexOf(const MIDIHDR* pHeader) {
  for (int i = 0; i < WIN_IN_HEADER_COUNT; ++i)
    if (pHeader == &g_winInHeaders[i]) return i;
  return -1;
}

void Deliver(const WIN_IN_COPY& copy) {
  // Input stopped, or started again, since the bytes came: they belonged to
  // a window that has ended, as a callback that came then would have found.
  if (g_bInStopping.load() != 0 || copy.nStart != g_nWinInStarts.load()) return;
  if (copy.nStart != g_nWinCutterStart) {
    g_winPieceCutter.Reset();
    g_nWinCutterStart = copy.nStart;
  }
  g_winPieceCutter.Cut(copy.abBytes, copy.nLength, JoinInputPiece);
}

DWORD WINAPI RunDelivery(LPVOID) {
  pyrlen::platform::NameThisThread("midi-delivery");
  for (;;) {
    AcquireSRWLockExclusive(&g_queueLock);
    while (g_nQueueCount == 0) SleepConditionVariableSRW(&g_queueChanged, &g_queueLock, INFINITE, 0);
    const WIN_IN_COPY& copy = g_inQueue[g_nQueueHead];
    g_bDelivering = 1;
    ReleaseSRWLockExclusive(&g_queueLock);
    // The handler runs without the lock: it may hold the message for long.
    Deliver(copy);
    AcquireSRWLockExclusive(&g_queueLock);
    g_nQueueHead = (g_nQueueHead + 1) % WIN_IN_QUEUE_SLOTS;
    --g_nQueueCount;
    g_bDelivering = 0;
    WakeAllConditionVariable(&g_queueChanged);
    ReleaseSRWLockExclusive(&g_queueLock);
  }
}

BOOL CALLBACK StartThread(PINIT_ONCE, PVOID, PVOID*) {
  const HANDLE hThread = CreateThread(nullptr, 0, RunDelivery, nullptr, 0, nullptr);
  if (hThread == nullptr) return FALSE;
  CloseHandle(hThread);
  return TRUE;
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

void StartInputDelivery() { InitOnceExecuteOnce(&g_deliveryStarted, StartThread, nullptr, nullptr); }

int TakeInputHeader(const MIDIHDR* pHeader, UINT wMsg) {
  const int i = IndexOf(pHeader);
  if (i < 0) return 0;
  if (wMsg != MIM_LONGDATA) return 1;
  // Read from the header's own buffer, not through lpData, which a new start
  // on the other thread may be writing.
  DWORD nRecorded = pHeader->dwBytesRecorded;
  if (nRecorded > MIDI_IN_BUFFER_SIZE) nRecorded = MIDI_IN_BUFFER_SIZE;
  if (nRecorded == 0) return 1;
  AcquireSRWLockExclusive(&g_queueLock);
  if (g_nQueueCount == WIN_IN_QUEUE_SLOTS) {
    g_nCopiesLost.fetch_add(1);
  } else {
    WIN_IN_COPY& copy = g_inQueue[(g_nQueueHead + g_nQueueCount) % WIN_IN_QUEUE_SLOTS];
    copy.nStart = g_nWinInStarts.load();
    copy.nLength = nRecorded;
    std::memcpy(copy.abBytes, g_abWinInBuffers[i], nRecorded);
    ++g_nQueueCount;
    WakeAllConditionVariable(&g_queueChanged);
  }
  ReleaseSRWLockExclusive(&g_queueLock);
  return 1;
}

int WaitForInputDeliveryIdle(DWORD ms) {
  const ULONGLONG tEnd = GetTickCount64() + ms;
  AcquireSRWLockExclusive(&g_queueLock);
  int bIdle = g_nQueueCount == 0 && g_bDelivering == 0;
  while (!bIdle) {
    const ULONGLONG tNow = GetTickCount64();
    if (ms != INFINITE && tNow >= tEnd) break;
    SleepConditionVariableSRW(&g_queueChanged, &g_queueLock, ms == INFINITE ? INFINITE : static_cast<DWORD>(tEnd - tNow),
                              0);
    bIdle = g_nQueueCount == 0 && g_bDelivering == 0;
  }
  ReleaseSRWLockExclusive(&g_queueLock);
  return bIdle;
}

unsigned InputCopiesLost() { return g_nCopiesLost.load(); }
