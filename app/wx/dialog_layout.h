// Template 102 (app/core/dialog_template.h) on wxWidgets: a control's place
// in dialog units, and the font the units are taken from. The window and the
// layout probe of the window tests both lay the dialog out from here.
#pragma once

#include <wx/font.h>
#include <wx/gdicmn.h>

#include "app/core/dialog_template.h"

struct DLG_ITEM {
  int nId;
  int x, y, cx, cy;
};

// The template's font is 9-point 宋体. Where it is missing, the nearest Song
// face installed stands in (AR PL UMing, which the project's setup installs),
// and failing that the desktop's own dialog font at 9 points.
wxFont TemplateFont();

// The ratio of the window's client size to the one the art was drawn for.
wxRealPoint ArtScale(const wxSize& client);
