// Resource and control ids of the updater dialog, for the C++ code of both
// faces and for the Windows resource script (hence plain macros).
#pragma once

#define IDD_TARVIK_DIALOG 102
#define IDI_TARVIK_ICON 128
#define IDB_BACKGROUND 130
#define IDB_LOGO 132

// The controls of template 102.
#define IDC_PICTURE 1000
#define IDC_BROWSE 1003
#define IDC_PATH 1008
#define IDC_UPDATE 1012
#define IDC_PROGRESS 1032
