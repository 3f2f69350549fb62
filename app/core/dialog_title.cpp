#include "app/core/dialog_title.h"

#include "app/core/dialog_template.h"

const std::string g_strVersion(DLG_TITLE_VERSION);
std::string g_strTitle;

std::string TitleAtInit() {
  g_strTitle = DLG_TITLE;
  return g_strTitle + g_strVersion;
}
