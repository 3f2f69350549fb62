#include "tests/integration/gui/x_session.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <thread>

namespace pyrlen::test {

namespace fs = std::filesystem;

std::string ShellQuote(const std::string& word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string RunShell(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    if (status != nullptr) *status = -1;
    return out;
  }
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int raw = ::pclose(pipe);
  if (status != nullptr) *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}

XvfbServer::XvfbServer() {
  const int first = 100 + static_cast<int>(::getpid() % 400);
  for (int n = first; n < first + 40 && !ready_; ++n) {
    const fs::path lock = "/tmp/.X" + std::to_string(n) + "-lock";
    const fs::path socket = "/tmp/.X11-unix/X" + std::to_string(n);
    std::error_code ec;
    if (fs::exists(lock, ec) || fs::exists(socket, ec)) continue;
    display_ = ":" + std::to_string(n);
    xvfb_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/Xvfb", display_, "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                                 "-noreset"},
        std::vector<std::string>{}, dir_ / ("xvfb" + std::to_string(n) + ".log"));
    if (!xvfb_->Started()) continue;
    // Another server may take the number between the look and the start;
    // then this one exits and the next number is tried.
    const bool up = WaitFor([&] { return !xvfb_->Running() || fs::exists(socket, ec); }, std::chrono::seconds(20));
    if (up && xvfb_->Running()) {
      int status = -1;
      Run("xdotool getdisplaygeometry", &status);
      ready_ = status == 0;
    }
    if (!ready_) xvfb_.reset();
  }
}

XvfbServer::~XvfbServer() = default;

void XvfbServer::Stop() {
  if (xvfb_) xvfb_->Stop();
  ready_ = false;
}

std::vector<std::string> XvfbServer::ClientEnv() const {
  // GTK's file chooser keeps its state in dconf, which needs a session bus;
  // the memory backend keeps it in the process and keeps the log quiet.
  return {"DISPLAY=" + display_, "GSETTINGS_BACKEND=memory", "NO_AT_BRIDGE=1"};
}

std::string XvfbServer::Run(const std::string& command, int* status) const {
  return RunShell("{ DISPLAY=" + display_ + " " + command + "; } 2>/dev/null", status);
}

std::vector<std::string> XvfbServer::FindWindows(const std::string& title_regex) const {
  std::istringstream lines(Run("xdotool search --name " + ShellQuote("^" + title_regex + "$")));
  std::vector<std::string> ids;
  for (std::string id; std::getline(lines, id);) {
    if (!id.empty()) ids.push_back(id);
  }
  return ids;
}

std::optional<std::string> XvfbServer::WaitForWindow(const std::string& title_regex, std::chrono::milliseconds timeout,
                                                     const std::vector<std::string>& except) const {
  std::optional<std::string> found;
  WaitFor(
      [&] {
        for (const auto& id : FindWindows(title_regex)) {
          if (std::find(except.begin(), except.end(), id) != except.end()) continue;
          // GTK maps a window a little after it names it; a window that is not
          // yet viewable cannot take the focus.
          int status = -1;
          Run("xdotool search --onlyvisible --name " + ShellQuote("^" + title_regex + "$") + " | grep -qx " + id,
              &status);
          if (status == 0) {
            found = id;
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

bool XvfbServer::WaitUntilGone(const std::string& window, std::chrono::milliseconds timeout) const {
  return WaitFor(
      [&] {
        int status = -1;
        Run("xdotool getwindowname " + window, &status);
        if (status != 0) return true;
        Run("xdotool search --onlyvisible --name . | grep -qx " + window, &status);
        return status != 0;
      },
      timeout);
}

std::optional<XRect> XvfbServer::Geometry(const std::string& window) const {
  int status = -1;
  std::istringstream lines(Run("xdotool getwindowgeometry --shell " + window, &status));
  if (status != 0) return std::nullopt;
  XRect r;
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const int value = std::atoi(line.c_str() + eq + 1);
    if (key == "X") r.x = value;
    if (key == "Y") r.y = value;
    if (key == "WIDTH") r.width = value;
    if (key == "HEIGHT") r.height = value;
  }
  return r;
}

bool XvfbServer::Focus(const std::string& window) const {
  int status = -1;
  Run("xdotool windowfocus --sync " + window, &status);
  // The toolkit moves its own focus a moment after the X focus arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  return status == 0;
}

bool XvfbServer::Key(const std::string& keys) const {
  int status = -1;
  Run("xdotool key --delay 60 " + keys, &status);
  return status == 0;
}

bool XvfbServer::Type(const std::string& text) const {
  int status = -1;
  Run("xdotool type --delay 25 " + ShellQuote(text), &status);
  return status == 0;
}

bool XvfbServer::Screenshot(const fs::path& png) const {
  int status = -1;
  Run("import -window root " + ShellQuote(png.string()), &status);
  return status == 0;
}

namespace {
std::string CropGeometry(const XRect& a) {
  return std::to_string(a.width) + "x" + std::to_string(a.height) + "+" + std::to_string(a.x) + "+" +
         std::to_string(a.y);
}
}  // namespace

std::optional<XPixels> XvfbServer::Grab(const XRect& area) const {
  int status = -1;
  std::string raw = Run("import -window root -crop " + CropGeometry(area) + " +repage -depth 8 rgb:-", &status);
  if (status != 0 || raw.size() != static_cast<std::size_t>(area.width * area.height * 3)) return std::nullopt;
  return XPixels{area, std::vector<std::uint8_t>(raw.begin(), raw.end())};
}

std::optional<XPixels> XvfbServer::Crop(const fs::path& png, const XRect& area) {
  int status = -1;
  std::string raw = RunShell("convert " + ShellQuote(png.string()) + " -crop " + CropGeometry(area) +
                                 " +repage -depth 8 rgb:- 2>/dev/null",
                             &status);
  if (status != 0 || raw.size() != static_cast<std::size_t>(area.width * area.height * 3)) return std::nullopt;
  return XPixels{area, std::vector<std::uint8_t>(raw.begin(), raw.end())};
}

bool XvfbServer::SaveCrop(const fs::path& png, const XRect& area, const fs::path& out) {
  int status = -1;
  RunShell("convert " + ShellQuote(png.string()) + " -crop " + CropGeometry(area) + " +repage " +
               ShellQuote(out.string()) + " 2>/dev/null",
           &status);
  return status == 0;
}

}  // namespace pyrlen::test
