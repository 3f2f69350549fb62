// Template 102: the dialog and its controls in dialog units, and the font the
// units are taken from. The window and the layout probe of the window tests
// both lay the dialog out from here.
#pragma once

#include <wx/font.h>
#include <wx/gdicmn.h>

inline constexpr int DLG_CX = 320;
inline constexpr int DLG_CY = 115;

struct DLG_ITEM {
  int nId;
  int x, y, cx, cy;
};

// The client size in pixels that the art was drawn for: the template at the
// units of 9-point 宋体 at 96 dpi (6 x 12 pixels). Where the font in use gives
// other units the art is scaled by the same ratio, so it still meets the
// controls where it was drawn to.
inline constexpr int ART_CLIENT_CX = 480;
inline constexpr int ART_CLIENT_CY = 173;

// The template's font is 9-point 宋体. Where it is missing, the nearest Song
// face installed stands in (AR PL UMing, which the project's setup installs),
// and failing that the desktop's own dialog font at 9 points.
wxFont TemplateFont();

// The ratio of the window's client size to the one the art was drawn for.
wxRealPoint ArtScale(const wxSize& client);
