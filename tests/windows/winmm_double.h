// A stand-in for the platform's multimedia MIDI functions that keeps Windows'
// documented rules where Wine's own functions are kinder. While one lives, the
// port layer's calls of midiIn... and midiOut... reach it instead of Wine's
// winmm: it takes their places in this program's import table, so the port
// layer runs its real code, unchanged. What it plays, and from where:
//  - headers: flags as the driver keeps them (MHDR_PREPARED, MHDR_INQUEUE,
//    MHDR_DONE); a queued header is not prepared, queued or unprepared again
//    (MIDIERR_STILLPLAYING), a close with a header out fails the same way
//    ("midiInAddBuffer", "midiInUnprepareHeader", "midiInClose",
//    "midiOutUnprepareHeader", "midiOutClose" functions, learn.microsoft.com);
//  - input: the driver fills the queued headers on a thread of its own and
//    hands each back through the callback when it is full, holds the F7 that
//    ends a message, or, as Windows 11's MIDI service does, holds a small
//    piece, the headers a burst of bytes fills all at once; bytes that find no
//    queued header are dropped; midiInReset and
//    midiInStop hand the headers back through the callback on the caller's
//    thread and return only after it has ("midiInReset function");
//  - output: a send may stall until a reset hands its header back, or past
//    every reset (a hung driver), and finish later, reading the bytes and
//    writing into the header then ("midiOutLongMsg function");
//  - ports: an id names the port at that place in the list as it is now (ports
//    renumbered as devices come and go); a port another program holds refuses
//    the open with MMSYSERR_ALLOCATED on the old stack, and opens on Windows
//    11's multi-client MIDI service ("Windows MIDI Services", Microsoft).
// It records what Microsoft's pages forbid: a multimedia function called from
// inside the input callback ("MidiInProc callback function"), a header handed
// to the driver while it is queued, and a header or its bytes left with the
// driver on a stack frame that has gone.
#pragma once

#include <windows.h>
#include <mmsystem.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace pyrlen::test {

using MidiBytes = std::vector<std::uint8_t>;

class WinmmDouble {
 public:
  // Called on the driver's thread with each whole message sent to a port; what
  // it returns goes into the input of the port of the same name, in order.
  using Peer = std::function<std::vector<MidiBytes>(std::span<const std::uint8_t> message)>;

  WinmmDouble();
  ~WinmmDouble();
  WinmmDouble(const WinmmDouble&) = delete;
  WinmmDouble& operator=(const WinmmDouble&) = delete;

  // The ports, each an input and an output of that name, in the platform's order.
  void SetPorts(std::vector<std::string> names);
  // A device appears at place `at`: every port from there on moves up one id.
  void InsertPort(std::size_t at, const std::string& name);
  // Another program has the port open. On the old stack (and on Windows 10)
  // the open is refused with MMSYSERR_ALLOCATED; on Windows 11's MIDI service
  // (multi_client) it opens, and the other program may send to the device too.
  void HoldElsewhere(const std::string& name, bool multi_client);
  void AttachPeer(const std::string& name, Peer peer);
  // Input comes back in headers of at most this many bytes (Windows 11's MIDI
  // service hands SysEx over in small pieces); 0: only when full or at F7.
  void SetPieceSize(std::size_t bytes);
  // Bytes arriving at the input of the port of that name, on the driver's thread.
  void Deliver(const std::string& name, MidiBytes bytes);
  // Sends from now on stall: unprepare answers MIDIERR_STILLPLAYING until a
  // reset hands the header back, or, with kept_through_resets, until
  // FinishHeldSends (a hung driver).
  void StallSends(bool kept_through_resets);
  // The driver finishes every stalled send now: it reads the bytes, marks
  // the header done and hands it back.
  void FinishHeldSends();
  // A midiInAddBuffer made inside the callback on the driver's thread waits
  // until a reset on another thread has handed the headers back, and queues
  // its header after it: a callback that passed a stop's check, late.
  void LateRequeueInCallbacks(bool late);

  // What Microsoft's pages forbid, as it happened.
  std::vector<std::string> Faults() const;
  // Whole messages the driver sent out of the port of that name.
  std::vector<MidiBytes> Sent(const std::string& name) const;
  // Calls of midiInAddBuffer since the last midiInStart, and headers queued now.
  int AddBuffersSinceStart() const;
  std::size_t QueuedInputHeaders() const;
  // Input bytes dropped because no header was queued.
  std::size_t BytesDropped() const;
  // True once the driver's thread has nothing left to do, within timeout.
  bool WaitIdle(std::chrono::milliseconds timeout);

  // The functions in the import table's places; public for the table only.
  struct Functions;

 private:
  struct InPort {
    std::string name;
    DWORD_PTR callback = 0;
    DWORD_PTR instance = 0;
    std::deque<MIDIHDR*> queue;
    bool started = false;
  };
  struct OutPort {
    std::string name;
  };
  struct HeldSend {
    HMIDIOUT port;
    MIDIHDR* header;
    bool header_on_stack;
    bool bytes_on_stack;
  };

  void Fault(const std::string& text);
  void NoteCall(const char* name);
  // The driver's thread: runs tasks in order.
  void Post(std::function<void()> task);
  void Run();
  void Receive(const std::string& name, const MidiBytes& bytes);
  void CallBack(HMIDIIN h, UINT message, MIDIHDR* header);
  std::string NameOf(UINT_PTR id_or_handle, bool input) const;  // under mutex_

  MMRESULT InOpen(LPHMIDIIN handle, UINT id, DWORD_PTR callback, DWORD_PTR instance, DWORD flags);
  MMRESULT InClose(HMIDIIN h);
  MMRESULT InPrepare(HMIDIIN h, MIDIHDR* header, UINT size);
  MMRESULT InUnprepare(HMIDIIN h, MIDIHDR* header, UINT size);
  MMRESULT InAddBuffer(HMIDIIN h, MIDIHDR* header, UINT size);
  MMRESULT InStart(HMIDIIN h);
  MMRESULT InStop(HMIDIIN h);
  MMRESULT InReset(HMIDIIN h);
  MMRESULT OutOpen(LPHMIDIOUT handle, UINT id);
  MMRESULT OutClose(HMIDIOUT h);
  MMRESULT OutPrepare(HMIDIOUT h, MIDIHDR* header, UINT size);
  MMRESULT OutUnprepare(HMIDIOUT h, MIDIHDR* header, UINT size);
  MMRESULT OutLongMsg(HMIDIOUT h, MIDIHDR* header, UINT size);
  MMRESULT OutReset(HMIDIOUT h);
  UINT NumDevs() const;
  MMRESULT Caps(UINT_PTR id, char* name, bool input) const;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> ports_;
  std::map<std::string, bool> held_elsewhere_;  // name -> multi-client
  std::map<std::string, Peer> peers_;
  std::map<std::uintptr_t, InPort> in_ports_;
  std::map<std::uintptr_t, OutPort> out_ports_;
  std::uintptr_t next_handle_ = 0x9000;
  std::size_t piece_size_ = 0;
  bool stall_sends_ = false;
  bool kept_through_resets_ = false;
  bool late_requeue_ = false;
  int late_waiting_ = 0;
  unsigned resets_ = 0;
  std::vector<HeldSend> held_;
  std::vector<std::string> faults_;
  std::map<std::string, std::vector<MidiBytes>> sent_;
  int add_buffers_since_start_ = 0;
  std::size_t dropped_ = 0;

  std::deque<std::function<void()>> tasks_;
  bool running_task_ = false;
  bool stop_ = false;
  std::thread thread_;  // last
};

}  // namespace pyrlen::test
