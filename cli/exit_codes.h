// pyrlen-flash's exit codes; --help lists them. Scripts rely on them staying put.
#pragma once

namespace pyrlen::cli {

enum class ExitCode : int {
  Success = 0,
  Usage = 2,        // bad command line
  BadFile = 3,      // the image file cannot be used (missing, not a regular file, unreadable, empty, too large)
  NoDevice = 4,     // no controller answered (or no MIDI service)
  OpenError = 5,    // the controller's ports could not be opened
  UpdateFailed = 6, // write request, a packet or the verdict failed
  Unconfirmed = 7,  // the controller accepted an image that cannot be confirmed: run the update again
  Busy = 8,         // the controller is being updated by another program; nothing was sent to it
  LowBattery = 9,   // the computer runs on a nearly empty battery; no image was sent (--allow-low-battery goes on)
  PortInUse = 10,   // no controller answered, and a port pair is held open by another program
};

constexpr int ToInt(ExitCode c) { return static_cast<int>(c); }

}  // namespace pyrlen::cli
