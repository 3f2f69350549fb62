// Template 102's size in dialog units, and the client size its art was drawn
// for, shared by both faces of the dialog.
#pragma once

inline constexpr int DLG_CX = 320;
inline constexpr int DLG_CY = 115;

// The client size in pixels that the art was drawn for: the template at the
// units of 9-point 宋体 at 96 dpi (6 x 12 pixels). Where the font in use gives
// other units the art is scaled by the same ratio, so it still meets the
// controls where it was drawn to.
inline constexpr int ART_CLIENT_CX = 480;
inline constexpr int ART_CLIENT_CY = 173;
