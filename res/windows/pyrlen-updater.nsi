; The Windows installer: the window and pyrlen-flash, their help and licence
; texts, for the current user only. Built by scripts/build-windows:
;   makensis -DVERSION=1.0.0.1 -DSTAGE=DIR -DOUTFILE=SETUP.exe [-DSIGN=scripts/sign-windows] pyrlen-updater.nsi
; STAGE is the release zip's folder (pyrlen-updater.exe, pyrlen-flash.exe,
; pyrlen-flash-help.txt, licences\). With SIGN, makensis signs the uninstaller
; it packs and the finished installer with that command.
;
; NSIS rather than an MSI from wixl: the script says in plain words what lands
; where, makensis can sign the uninstaller before packing it, and an NSIS
; uninstaller writes nothing the script does not name. wixl's MSI would leave
; the Apps & features entry and its removal to Windows Installer, whose
; per-user rules (ALLUSERS, ICE38 key paths under HKCU) wixl does not check.

Unicode true
; The programs are 64-bit only, so is the installer; it also runs under a
; 64-bit-only Wine.
Target amd64-unicode
SetCompressor /SOLID lzma
ManifestDPIAware true
RequestExecutionLevel user

!ifndef VERSION | STAGE | OUTFILE
  !error "define VERSION, STAGE and OUTFILE (see the opening comment)"
!endif

!define PRODUCT "Trallix Pyrlen Updater"
!define COMPANY "Trallix"
; Per-user install: Apps & features lists HKCU's uninstall entries too.
; https://learn.microsoft.com/windows/win32/msi/uninstall-registry-key
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Trallix.PyrlenUpdater"
; "Open with" for .bin without becoming its default: a ProgID of our own named
; in .bin\OpenWithProgids, and the program's Applications key listing .bin
; under SupportedTypes. .bin's own default value is never written.
; https://learn.microsoft.com/windows/win32/shell/how-to-include-an-application-on-the-open-with-dialog-box
; https://learn.microsoft.com/windows/win32/shell/app-registration
!define PROGID "Trallix.PyrlenFirmware"
!define CLASSES "Software\Classes"
!define APP_KEY "${CLASSES}\Applications\pyrlen-updater.exe"
!define SHORTCUT "$SMPROGRAMS\${PRODUCT}.lnk"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
; The per-user counterpart of Program Files (FOLDERID_UserProgramFiles):
; no administrator needed, and nothing of other users touched.
InstallDir "$LOCALAPPDATA\Programs\Pyrlen Updater"
ShowInstDetails show
ShowUninstDetails show

!ifdef SIGN
  !uninstfinalize '"${SIGN}" "%1"'
  !finalize '"${SIGN}" "%1"'
!endif

VIProductVersion "${VERSION}"
VIFileVersion "${VERSION}"
VIAddVersionKey /LANG=1033 "CompanyName" "${COMPANY}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Copyright (C) 2026 ${COMPANY}"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Function .onInit
  SetShellVarContext current
FunctionEnd

Function un.onInit
  SetShellVarContext current
FunctionEnd

Section "Pyrlen Updater"
  SetOutPath "$INSTDIR"
  File "${STAGE}\pyrlen-updater.exe"
  File "${STAGE}\pyrlen-flash.exe"
  File "${STAGE}\pyrlen-flash-help.txt"
  SetOutPath "$INSTDIR\licences"
  File "${STAGE}\licences\*.txt"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortcut "${SHORTCUT}" "$INSTDIR\pyrlen-updater.exe" "" "$INSTDIR\pyrlen-updater.exe" 0 \
    SW_SHOWNORMAL "" "Update the firmware of a Pyrlen controller"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${COMPANY}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\pyrlen-updater.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  SectionGetSize 0 $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0

  WriteRegStr HKCU "${CLASSES}\${PROGID}" "" "Pyrlen firmware image"
  WriteRegStr HKCU "${CLASSES}\${PROGID}\DefaultIcon" "" "$INSTDIR\pyrlen-updater.exe,0"
  WriteRegStr HKCU "${CLASSES}\${PROGID}\shell\open\command" "" '"$INSTDIR\pyrlen-updater.exe" "%1"'
  WriteRegNone HKCU "${CLASSES}\.bin\OpenWithProgids" "${PROGID}"
  WriteRegStr HKCU "${APP_KEY}" "FriendlyAppName" "${PRODUCT}"
  WriteRegStr HKCU "${APP_KEY}\DefaultIcon" "" "$INSTDIR\pyrlen-updater.exe,0"
  WriteRegStr HKCU "${APP_KEY}\shell\open\command" "" '"$INSTDIR\pyrlen-updater.exe" "%1"'
  WriteRegStr HKCU "${APP_KEY}\SupportedTypes" ".bin" ""
  ; Explorer reads associations again only when told (SHCNE_ASSOCCHANGED).
  System::Call 'shell32::SHChangeNotify(i 0x08000000, i 0, p 0, p 0)'
SectionEnd

Section "Uninstall"
  Delete "$INSTDIR\pyrlen-updater.exe"
  Delete "$INSTDIR\pyrlen-flash.exe"
  Delete "$INSTDIR\pyrlen-flash-help.txt"
  Delete "$INSTDIR\licences\*.txt"
  RMDir "$INSTDIR\licences"
  Delete "$INSTDIR\uninstall.exe"
  ; Only if empty: a firmware file the owner kept here stays.
  RMDir "$INSTDIR"
  Delete "${SHORTCUT}"

  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  DeleteRegKey HKCU "${CLASSES}\${PROGID}"
  DeleteRegKey HKCU "${APP_KEY}"
  ; Other programs' "Open with" entries and .bin's default stay; the keys go
  ; only when nothing else is left in them.
  DeleteRegValue HKCU "${CLASSES}\.bin\OpenWithProgids" "${PROGID}"
  DeleteRegKey /ifempty HKCU "${CLASSES}\.bin\OpenWithProgids"
  DeleteRegKey /ifempty HKCU "${CLASSES}\.bin"
  System::Call 'shell32::SHChangeNotify(i 0x08000000, i 0, p 0, p 0)'
SectionEnd
