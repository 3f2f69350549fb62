// Program-wide texts of the window, built before the application starts.
#pragma once

#include <wx/string.h>

// "  v1.0.1": appended to the title in the window's title bar only.
extern const wxString g_strVersion;
// Empty until the dialog is initialised; then the caption of every message
// box that the dialog's handlers show.
extern wxString g_strTitle;
