#include "platform/message_box.h"

#include <cstdio>
#include <mutex>

namespace {

std::mutex g_handlerMutex;
pyrlen::AppMessageHandler g_handler;

}  // namespace

void AfxMessageBox(const char* text) {
  pyrlen::AppMessageHandler handler;
  {
    std::lock_guard lock(g_handlerMutex);
    handler = g_handler;
  }
  if (handler) {
    handler(text);
  } else {
    std::fprintf(stderr, "%s\n", text);
  }
}

namespace pyrlen {

void SetAppMessageHandler(AppMessageHandler handler) {
  std::lock_guard lock(g_handlerMutex);
  g_handler = std::move(handler);
}

}  // namespace pyrlen
