#include "web/web_dlg_face.h"

#include <emscripten/emscripten.h>

#include <algorithm>

#include "protocol/update_report.h"
#include "web/page_commands.h"

void CWebDlgFace::SetPathText(const std::string& path) {
  MAIN_THREAD_EM_ASM({ PyrlenPage.setPath(UTF8ToString($0)); }, path.c_str());
}

int CWebDlgFace::ShowBox(const std::string& text, bool yesNo) {
  MAIN_THREAD_EM_ASM({ PyrlenPage.showBox(UTF8ToString($0), $1); }, text.c_str(), yesNo ? 1 : 0);
  return TakeBoxAnswer();
}

void CWebDlgFace::ShowOkBox(const std::string& text) { ShowBox(text, false); }

bool CWebDlgFace::AskYesNo(const std::string& text) { return ShowBox(text, true) == 1; }

std::optional<std::string> CWebDlgFace::ChooseImageFile() { return std::exchange(m_strChosen, std::nullopt); }

// The bar is drawn by the page whenever it gets to it: nothing waits for it.
void CWebDlgFace::SetProgressRange(std::uint32_t count) {
  m_nPos = 0;
  MAIN_THREAD_ASYNC_EM_ASM({ PyrlenPage.setRange($0 >>> 0); }, count);
}

void CWebDlgFace::SetProgressPos(std::uint32_t pos) {
  m_nPos = pos;
  MAIN_THREAD_ASYNC_EM_ASM({ PyrlenPage.setPos($0 >>> 0); }, pos);
}

void CWebDlgFace::BeginBusy() { MAIN_THREAD_EM_ASM({ PyrlenPage.setBusy(true); }); }

void CWebDlgFace::EndBusy() { MAIN_THREAD_EM_ASM({ PyrlenPage.setBusy(false); }); }

void CWebDlgFace::LeaveLine(const std::string& line) {
  MAIN_THREAD_EM_ASM({ PyrlenPage.leaveLine(UTF8ToString($0)); }, line.c_str());
}

// A browser on Linux shows MIDI ports only when udev runs, and when a busy
// port of a lower ALSA client fails to open it numbers the later ports one
// off: the controller's pair is listed, but what is sent to it goes
// elsewhere and its replies are dropped, with no error anywhere. Both look
// like a controller that does not answer.
std::string CWebDlgFace::FailureNote(const CUpdateReport& report) {
  if (report.m_eStep != UpdateStep::Search || report.m_eFault != StepFault::NoAnswer) return {};
  if (report.m_inputsSeen.empty() && report.m_outputsSeen.empty())
    return "The browser lists no MIDI ports. Check that the controller is plugged in, then reload this page. On "
           "Linux the browser shows MIDI ports only when udev runs (every desktop system has it; a container may "
           "not).";
  std::string pair;
  for (const std::string& name : report.m_inputsSeen)
    if (std::find(report.m_outputsSeen.begin(), report.m_outputsSeen.end(), name) != report.m_outputsSeen.end()) {
      pair = name;
      break;
    }
  if (pair.empty())
    return "The browser lists MIDI ports, but no input and output of one name, as a controller has. Unplug the "
           "controller, plug it in again, then reload this page.";
  return "The browser lists MIDI ports (\"" + pair +
         "\" among them) but no controller answered through them. Close other programs that use MIDI ports (a "
         "DAW, a MIDI monitor, other tabs that use MIDI): on Linux one of them can make the browser mix up its "
         "ports. Then unplug the controller, plug it in again, reload this page and press Update again.";
}
