// A picture drawn at its own size from the top-left corner, never scaled or
// centred, that carries other controls on top of it. The dialog's background
// is one: GTK draws a native button on its parent's surface, so a button can
// only appear over a picture that is its parent, not over a sibling picture.
#pragma once

#include <wx/bitmap.h>
#include <wx/panel.h>

class CPicturePanel : public wxPanel {
 public:
  CPicturePanel(wxWindow* parent, wxWindowID id, const wxBitmap& picture, const wxPoint& pos,
                const wxSize& size);

 private:
  void OnPaint(wxPaintEvent& event);

  wxBitmap m_bmpPicture;
};
