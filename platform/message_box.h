// The application message box of the port layer: the two low-level failures of
// the input port are shown through it. The window shows a message box captioned
// with the program's name; the command line prints to standard error; tests
// capture the texts.
#pragma once

#include <functional>
#include <string_view>

void AfxMessageBox(const char* text);

namespace pyrlen {
using AppMessageHandler = std::function<void(std::string_view text)>;
// Replaces the handler; an empty function restores the default (standard error).
void SetAppMessageHandler(AppMessageHandler handler);
}  // namespace pyrlen
