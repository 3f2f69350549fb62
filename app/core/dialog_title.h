// The dialog's title texts, the same for both faces (UTF-8).
#pragma once

#include <string>

// "  v1.0.1": appended to the title in the window's title bar only.
extern const std::string g_strVersion;
// Empty until the dialog is initialised; then the caption of every message
// box that the dialog's handlers show.
extern std::string g_strTitle;

// At the dialog's initialisation: sets g_strTitle and gives the text of the
// title bar, the title followed directly by the version.
std::string TitleAtInit();
