// Names for the threads the programs start, and for the threads libraries
// start for us, so that top -H, gdb and /proc/PID/task/*/comm tell them apart.
// Linux keeps 15 bytes of a name; the names used here fit. In the Windows
// build naming does nothing.
#pragma once

#include <string>
#include <string_view>

namespace pyrlen::platform {

// Names the calling thread; a longer name is cut to 15 bytes. One system call,
// no allocation: safe on a real-time thread.
void NameThisThread(std::string_view name);

// Names the calling thread on its first call from that thread, and does
// nothing (a thread-local flag test) on every later one. For callbacks that
// run on a thread a library created (libjack's process thread, RtMidi's input
// thread), which we cannot name when it starts.
void NameThisThreadOnce(std::string_view name);

// The calling thread's name, "" where threads have none.
std::string ThisThreadName();

}  // namespace pyrlen::platform
