// The updater page's program. main runs on a worker, which is the dialog's
// user-interface thread: the update's waits block it as they block the
// window's thread on the desktop, while the page's own thread stays free to
// draw, take clicks and carry MIDI messages. It waits for what the page asks
// and hands it to the dialog's logic, for the life of the page.
#include <emscripten/emscripten.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "app/core/tarvik_dlg_core.h"
#include "platform/message_box.h"
#include "protocol/outcome_words.h"
#include "protocol/sysex_messages.h"
#include "web/page_commands.h"
#include "web/web_dlg_face.h"

namespace {

// The port layer's own failures, in a box as the window shows them.
void ShowAppMessage(std::string_view text) {
  MAIN_THREAD_EM_ASM({ PyrlenPage.showAppMessage(UTF8ToString($0, $1)); }, text.data(),
                     static_cast<int>(text.size()));
}

// The outcome of an update in one word for the page (its title and its
// state), and the sentence it announces once the boxes are closed: what
// happened, where, and what to do next. The boxes' own texts stay the
// procedure's; this rides beside them, as the window's note does.
struct PageOutcome {
  const char* word;
  std::string sentence;
};

PageOutcome OutcomeForPage(const CUpdateReport& report) {
  switch (report.m_eOutcome) {
    case UpdateOutcome::Success: return {"success", MSG_UPDATE_OK};
    case UpdateOutcome::NoImage: return {"no-image", MSG_NO_IMAGE};
    case UpdateOutcome::Unconfirmed: return {"unconfirmed", OutcomeReason(report)};
    case UpdateOutcome::Interrupted: return {"interrupted", OutcomeReason(report)};
    default: break;
  }
  // Packets went out only from the packet step on: then the controller holds
  // part of an image, which must not be what it starts from.
  const bool changed = report.m_eStep == UpdateStep::Packet || report.m_eStep == UpdateStep::Verdict;
  const std::string next = changed ? "The controller holds a partial image: press Update again and let it end "
                                     "successfully before you power-cycle the controller."
                                   : "No packet was sent, so the controller was not changed. Press Update to try "
                                     "again.";
  const char* word = report.m_eStep == UpdateStep::Search ? "no-device" : "failed";
  return {word, "Update failed: " + DescribeFailure(report) + ". " + next};
}

void TellPageIdle(const char* command, std::int32_t imageBytes) {
  MAIN_THREAD_EM_ASM({ PyrlenPage.idle({command: UTF8ToString($0), imageBytes: $1}); }, command, imageBytes);
}

void TellPageUpdated(const CUpdateReport& report, std::int32_t imageBytes) {
  const PageOutcome outcome = OutcomeForPage(report);
  MAIN_THREAD_EM_ASM(
      {
        PyrlenPage.idle({command: 'update', imageBytes: $0, outcome: UTF8ToString($1),
                         sentence: UTF8ToString($2), packet: $3 >>> 0, packets: $4 >>> 0});
      },
      imageBytes, outcome.word, outcome.sentence.c_str(), report.m_nPacket, report.m_nPackets);
}

}  // namespace

int main() {
  // The packet buffer exists before the dialog, as in the desktop programs.
  if (AllocPacketBuffer() == 0) return 1;
  pyrlen::SetAppMessageHandler(ShowAppMessage);
  CWebDlgFace face;
  CTarvikDlgCore core(face);
  MAIN_THREAD_EM_ASM({ PyrlenPage.ready(); });
  for (;;) {
    PageCommand command = TakePageCommand();
    // The page is told what the core holds after each command: the image's
    // size for what a drop or "Browse" took, the update's outcome.
    switch (command.kind) {
      case PageCommandKind::Browse:
        face.SetChosenFile(std::move(command.path));
        core.OnBnClickedBrowse();
        TellPageIdle("browse", core.ImageLength());
        break;
      case PageCommandKind::Drop:
        core.LoadChosenElsewhere(command.path);
        TellPageIdle("drop", core.ImageLength());
        break;
      case PageCommandKind::Update: {
        const CUpdateDone done = core.OnBnClickedUpdate();
        TellPageUpdated(done.m_report, core.ImageLength());
        break;
      }
    }
  }
}

// The page's calls, on the page's thread: they only queue.
extern "C" {
EMSCRIPTEN_KEEPALIVE void pyrlen_web_browse(const char* path) { PostPageCommand({PageCommandKind::Browse, path}); }
EMSCRIPTEN_KEEPALIVE void pyrlen_web_drop(const char* path) { PostPageCommand({PageCommandKind::Drop, path}); }
EMSCRIPTEN_KEEPALIVE void pyrlen_web_update() { PostPageCommand({PageCommandKind::Update, {}}); }
EMSCRIPTEN_KEEPALIVE void pyrlen_web_box_answer(int answer) { PostBoxAnswer(answer); }
}
