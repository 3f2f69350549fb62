#include "midi/winmm/input_headers.h"

#include <atomic>
#include <cstring>

#include "midi/input_piece_cutter.h"
#include "platform/thread_name.h"

namespace {

MIDIHDR g_winInHeaders[WIN_IN_HEADER_COUNT];
// Static, so a header the platform still records into never outlives its buffer.
unsigned char g_abWinInBuffers[WIN_IN_HEADER_COUNT][MIDI_IN_BUFFER_SIZE];

// Counts the starts of input. A returned header carries the count it came
// back under; the delivery thread takes and queues again only those of the
// current start, and its cutter forgets the piece of an earlier one. Raised
// under g_stopLock.
std::atomic<unsigned> g_nWinInStarts{0};

// Held by the delivery thread while it takes a header's bytes and queues the
// header again, and by a stop while it sets g_bInStopping: a header is either
// queued again before the stop's reset, which then hands it back, or not at
// all. MidiInProc never takes it.
SRWLOCK g_stopLock = SRWLOCK_INIT;

// A header the platform handed back, as MidiInProc noted it.
struct WIN_IN_RETURN {
  int nHeader;
  UINT wMsg;
  DWORD nRecorded;
  unsigned nStart;
  HMIDIIN hIn;
};

// Room for every header twice: once from an earlier start (not yet looked
// at) and once from the current one.
constexpr int WIN_IN_RETURN_SLOTS = 2 * WIN_IN_HEADER_COUNT;

// Between MidiInProc and the delivery thread. A critical section and an
// event: of the platform's functions, Microsoft's MidiInProc page allows the
// callback EnterCriticalSection, LeaveCriticalSection and SetEvent. Made once,
// before the first port can be opened, and never destroyed, so the delivery
// thread may outlive everything else at exit.
struct WIN_IN_QUEUE {
  CRITICAL_SECTION lock;
  HANDLE hWork;                    // auto-reset: something was noted
  CONDITION_VARIABLE idle;         // the delivery thread has nothing left
  WIN_IN_RETURN returns[WIN_IN_RETURN_SLOTS];
  int nHead;                       // under lock
  int nCount;                      // under lock
  int bDelivering;                 // under lock
};
WIN_IN_QUEUE g_queue;
INIT_ONCE g_queueMade = INIT_ONCE_STATIC_INIT;
INIT_ONCE g_deliveryStarted = INIT_ONCE_STATIC_INIT;
std::atomic<unsigned> g_nReturnsLost{0};

// The delivery thread's own.
CInputPieceCutter g_winPieceCutter;
unsigned g_nWinCutterStart = 0;

int IndexOf(const MIDIHDR* pHeader) {
  for (int i = 0; i < WIN_IN_HEADER_COUNT; ++i)
    if (pHeader == &g_winInHeaders[i]) return i;
  return -1;
}

// Whether a header that came back under start nStart on hIn is still the
// current input's: not while input is stopping, not from an earlier start,
// not from a port closed since.
bool Current(unsigned nStart, HMIDIIN hIn) {
  return g_bInStopping.load() == 0 && nStart == g_nWinInStarts.load() && hIn == g_hInPort.load();
}

// Takes the bytes of a returned header out of its buffer into abBytes and
// queues the header again, both only while it is the current input's.
// Returns the number of bytes taken.
DWORD TakeBackAndQueue(const WIN_IN_RETURN& ret, unsigned char* abBytes) {
  DWORD nTaken = 0;
  AcquireSRWLockExclusive(&g_stopLock);
  if (Current(ret.nStart, ret.hIn)) {
    // A header back with MIM_LONGERROR brings an invalid or cut-off message:
    // its bytes are dropped, and it is queued again all the same, or every
    // such message would take one header for good, and with the last all input.
    if (ret.wMsg == MIM_LONGDATA) {
      nTaken = ret.nRecorded;
      std::memcpy(abBytes, g_abWinInBuffers[ret.nHeader], nTaken);
    }
    midiInAddBuffer(ret.hIn, &g_winInHeaders[ret.nHeader], sizeof(MIDIHDR));
  }
  ReleaseSRWLockExclusive(&g_stopLock);
  return nTaken;
}

void Deliver(const unsigned char* abBytes, DWORD nLength, unsigned nStart) {
  // Input stopped, or started again, since the bytes were taken: they
  // belonged to a window that has ended, as a callback that came then would
  // have found.
  if (g_bInStopping.load() != 0 || nStart != g_nWinInStarts.load()) return;
  if (nStart != g_nWinCutterStart) {
    g_winPieceCutter.Reset();
    g_nWinCutterStart = nStart;
  }
  g_winPieceCutter.Cut(abBytes, nLength, JoinInputPiece);
}

DWORD WINAPI RunDelivery(LPVOID) {
  pyrlen::platform::NameThisThread("midi-delivery");
  unsigned char abBytes[MIDI_IN_BUFFER_SIZE];
  for (;;) {
    EnterCriticalSection(&g_queue.lock);
    if (g_queue.nCount == 0) {
      g_queue.bDelivering = 0;
      WakeAllConditionVariable(&g_queue.idle);
      LeaveCriticalSection(&g_queue.lock);
      WaitForSingleObject(g_queue.hWork, INFINITE);
      continue;
    }
    const WIN_IN_RETURN ret = g_queue.returns[g_queue.nHead];
    g_queue.nHead = (g_queue.nHead + 1) % WIN_IN_RETURN_SLOTS;
    --g_queue.nCount;
    g_queue.bDelivering = 1;
    LeaveCriticalSection(&g_queue.lock);
    // The header goes back to the platform before the handler runs: the
    // handler may hold the message for long.
    const DWORD nTaken = TakeBackAndQueue(ret, abBytes);
    if (nTaken != 0) Deliver(abBytes, nTaken, ret.nStart);
  }
}

BOOL CALLBACK MakeQueue(PINIT_ONCE, PVOID, PVOID*) {
  g_queue.hWork = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (g_queue.hWork == nullptr) return FALSE;
  InitializeCriticalSection(&g_queue.lock);
  InitializeConditionVariable(&g_queue.idle);
  return TRUE;
}

BOOL CALLBACK StartThread(PINIT_ONCE, PVOID, PVOID*) {
  if (!InitOnceExecuteOnce(&g_queueMade, MakeQueue, nullptr, nullptr)) return FALSE;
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
  AcquireSRWLockExclusive(&g_stopLock);
  g_nWinInStarts.fetch_add(1);
  ReleaseSRWLockExclusive(&g_stopLock);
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

void MarkInputStopping() {
  AcquireSRWLockExclusive(&g_stopLock);
  g_bInStopping = 1;
  ReleaseSRWLockExclusive(&g_stopLock);
}

int StartInputDelivery() {
  return InitOnceExecuteOnce(&g_deliveryStarted, StartThread, nullptr, nullptr) ? 1 : 0;
}

int TakeInputHeader(HMIDIIN hIn, const MIDIHDR* pHeader, UINT wMsg) {
  const int i = IndexOf(pHeader);
  if (i < 0) return 0;
  // What comes back while input stops, or from a port that is not the
  // current one, stays out of the queue and is not queued again.
  if (g_bInStopping.load() != 0 || hIn != g_hInPort.load()) return 1;
  DWORD nRecorded = pHeader->dwBytesRecorded;
  if (nRecorded > MIDI_IN_BUFFER_SIZE) nRecorded = MIDI_IN_BUFFER_SIZE;
  EnterCriticalSection(&g_queue.lock);
  if (g_queue.nCount == WIN_IN_RETURN_SLOTS) {
    g_nReturnsLost.fetch_add(1);
  } else {
    g_queue.returns[(g_queue.nHead + g_queue.nCount) % WIN_IN_RETURN_SLOTS] =
        WIN_IN_RETURN{i, wMsg, nRecorded, g_nWinInStarts.load(), hIn};
    ++g_queue.nCount;
  }
  LeaveCriticalSection(&g_queue.lock);
  SetEvent(g_queue.hWork);
  return 1;
}

int WaitForInputDeliveryIdle(DWORD ms) {
  // Nothing to wait for before the queue exists.
  if (!InitOnceExecuteOnce(&g_queueMade, MakeQueue, nullptr, nullptr)) return 1;
  const ULONGLONG tEnd = GetTickCount64() + ms;
  EnterCriticalSection(&g_queue.lock);
  int bIdle = g_queue.nCount == 0 && g_queue.bDelivering == 0;
  while (!bIdle) {
    const ULONGLONG tNow = GetTickCount64();
    if (ms != INFINITE && tNow >= tEnd) break;
    SleepConditionVariableCS(&g_queue.idle, &g_queue.lock,
                             ms == INFINITE ? INFINITE : static_cast<DWORD>(tEnd - tNow));
    bIdle = g_queue.nCount == 0 && g_queue.bDelivering == 0;
  }
  LeaveCriticalSection(&g_queue.lock);
  return bIdle;
}

unsigned InputReturnsLost() { return g_nReturnsLost.load(); }
