// The updater page's program. main runs on a worker, which is the dialog's
// user-interface thread: the update's waits block it as they block the
// window's thread on the desktop, while the page's own thread stays free to
// draw, take clicks and carry MIDI messages. It waits for what the page asks
// and hands it to the dialog's logic, for the life of the page.
#include <emscripten/emscripten.h>

#include <string_view>

#include "app/core/tarvik_dlg_core.h"
#include "platform/message_box.h"
#include "protocol/sysex_messages.h"
#include "web/page_commands.h"
#include "web/web_dlg_face.h"

namespace {

// The port layer's own failures, in a box as the window shows them.
void ShowAppMessage(std::string_view text) {
  MAIN_THREAD_EM_ASM({ PyrlenPage.showAppMessage(UTF8ToString($0, $1)); }, text.data(),
                     static_cast<int>(text.size()));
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
    switch (command.kind) {
      case PageCommandKind::Browse:
        face.SetChosenFile(std::move(command.path));
        core.OnBnClickedBrowse();
        break;
      case PageCommandKind::Drop:
        core.LoadChosenElsewhere(command.path);
        break;
      case PageCommandKind::Update:
        core.OnBnClickedUpdate();
        break;
    }
    MAIN_THREAD_EM_ASM({ PyrlenPage.idle(); });
  }
}

// The page's calls, on the page's thread: they only queue.
extern "C" {
EMSCRIPTEN_KEEPALIVE void pyrlen_web_browse(const char* path) { PostPageCommand({PageCommandKind::Browse, path}); }
EMSCRIPTEN_KEEPALIVE void pyrlen_web_drop(const char* path) { PostPageCommand({PageCommandKind::Drop, path}); }
EMSCRIPTEN_KEEPALIVE void pyrlen_web_update() { PostPageCommand({PageCommandKind::Update, {}}); }
EMSCRIPTEN_KEEPALIVE void pyrlen_web_box_answer(int answer) { PostBoxAnswer(answer); }
}
