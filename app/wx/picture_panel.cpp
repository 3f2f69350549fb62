#include "app/wx/picture_panel.h"

#include <wx/dcbuffer.h>
#include <wx/image.h>

CPicturePanel::CPicturePanel(wxWindow* parent, wxWindowID id, const wxBitmap& picture, const wxPoint& pos,
                             const wxSize& size)
    : m_bmpPicture(picture) {
  // The picture covers everything it shows; the theme's background under it
  // would only flicker.
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  Create(parent, id, pos, size, wxTAB_TRAVERSAL | wxBORDER_NONE);
  if (m_bmpPicture.IsOk()) {
    const wxImage image = m_bmpPicture.ConvertToImage();
    const int y = image.GetHeight() - 1;
    SetBackgroundColour(wxColour(image.GetRed(0, y), image.GetGreen(0, y), image.GetBlue(0, y)));
  }
  Bind(wxEVT_PAINT, &CPicturePanel::OnPaint, this);
}

void CPicturePanel::OnPaint(wxPaintEvent&) {
  wxAutoBufferedPaintDC dc(this);
  // Beyond the picture's edge, if the window is ever larger (a font with
  // wider letters), the colour of its bottom corner goes on, not the theme's grey.
  dc.SetBackground(wxBrush(GetBackgroundColour()));
  dc.Clear();
  if (m_bmpPicture.IsOk()) dc.DrawBitmap(m_bmpPicture, 0, 0, false);
}
