#include "app/wx/dialog_layout.h"

#include <wx/fontenum.h>
#include <wx/settings.h>

wxFont TemplateFont() {
  for (const char* face : {DLG_FONT_FACE, "SimSun", "AR PL UMing CN", "AR PL UMing TW", "AR PL UMing HK"}) {
    const wxString name = wxString::FromUTF8(face);
    if (wxFontEnumerator::IsValidFacename(name)) return wxFont(wxFontInfo(DLG_FONT_POINTS).FaceName(name));
  }
  wxFont font = wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT);
  font.SetPointSize(DLG_FONT_POINTS);
  return font;
}

wxRealPoint ArtScale(const wxSize& client) {
  return {static_cast<double>(client.x) / ART_CLIENT_CX, static_cast<double>(client.y) / ART_CLIENT_CY};
}
