// A private X server (Xvfb) for one test, and the few things a test does to
// the windows on it through xdotool and ImageMagick: find a window by its
// title, give it the focus, type, and take a screenshot. There is no window
// manager, so a window gets the focus only when the test gives it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace pyrlen::test {

struct XRect {
  int x = 0, y = 0, width = 0, height = 0;
};

// Pixels of a screen area, 3 bytes (R, G, B) per pixel, rows top to bottom.
struct XPixels {
  XRect area;
  std::vector<std::uint8_t> rgb;
};

class XvfbServer {
 public:
  // Starts Xvfb on the first free display number from a number derived from
  // the process id, so that parallel test runs do not meet.
  XvfbServer();
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  bool Ready() const { return ready_; }
  // Ends the server as the end of a session does (SIGTERM); its clients lose
  // their connection.
  void Stop();
  // ":N"
  const std::string& Display() const { return display_; }
  // Environment entries for a program that is to show its windows here.
  std::vector<std::string> ClientEnv() const;

  // Window ids whose title matches the regular expression exactly (xdotool
  // search --name, anchored).
  std::vector<std::string> FindWindows(const std::string& title_regex) const;
  // Waits for a window with that title that is not one of `except`.
  std::optional<std::string> WaitForWindow(const std::string& title_regex, std::chrono::milliseconds timeout,
                                           const std::vector<std::string>& except = {}) const;
  bool WaitUntilGone(const std::string& window, std::chrono::milliseconds timeout) const;
  std::optional<XRect> Geometry(const std::string& window) const;
  // Gives the window the input focus and waits until it has it.
  bool Focus(const std::string& window) const;
  // xdotool key names, e.g. "Tab", "ctrl+l", "Return", sent to the focused window.
  bool Key(const std::string& keys) const;
  bool Type(const std::string& text) const;
  // An area of the screen, straight from the server: cheaper than a
  // screenshot, for sampling while the program under test is busy.
  std::optional<XPixels> Grab(const XRect& area) const;
  // Whole screen to a PNG file.
  bool Screenshot(const std::filesystem::path& png) const;
  // An area of a screenshot, as pixels.
  static std::optional<XPixels> Crop(const std::filesystem::path& png, const XRect& area);
  static bool SaveCrop(const std::filesystem::path& png, const XRect& area, const std::filesystem::path& out);

 private:
  std::string Run(const std::string& command, int* status = nullptr) const;

  TempDir dir_;
  std::string display_;
  std::unique_ptr<ChildProcess> xvfb_;
  bool ready_ = false;
};

// Runs a shell command; its standard output, and its exit status in *status.
std::string RunShell(const std::string& command, int* status = nullptr);
// Single-quotes a word for the shell.
std::string ShellQuote(const std::string& word);

}  // namespace pyrlen::test
