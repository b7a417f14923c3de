; The Kestrune Launcher installer (NSIS 3) of the 64-bit launcher. scripts/windows/release.sh
; builds it:
;
;   makensis -DVERSION=1.2.0 -DLAUNCHER_DIR=<folder with kestrune-launcher.exe and the DLLs it
;            links against: the MinGW runtime and zlib>
;            -DICON=<launcher.ico> -DOUT_FILE=<installer.exe> [-DTARGET=x86-unicode]
;            [-DSIGN_UNINSTALLER="<command that signs the file named after it>"]
;            packaging/windows/installer.nsi
;
; The installer's own stub is 32-bit by default, so that a 32-bit Windows runs it far enough to
; say that the launcher needs a 64-bit one. Over a newer installed version it refuses, unless
; started with /ALLOWDOWNGRADE.
;
; Per machine into %ProgramFiles%\Kestrune Launcher. Started with no arguments over an installed
; launcher (as the launcher's self-update starts it) it upgrades without questions: it waits for
; the running launcher to end, replaces the files, shows its progress and starts the new launcher.
; /S installs and uninstalls silently (and starts nothing); the uninstaller's /REMOVEDATA ticks
; the box that removes the player's data.
;
; The launcher keeps the player's data in a folder of each user who runs it,
; %LOCALAPPDATA%\Kestrune Launcher (config.json, manifest.json, logs\), never in the installation
; folder, which every local user can read; by default the game goes into Game\ beside the program.
; The uninstaller removes only what the installer put there, unless the player ticks the box for
; the settings (then the per-user folder of the user running it); the game folder and the game's
; own registry entry are never touched.

Unicode true
!ifdef TARGET
Target ${TARGET}
!else
Target x86-unicode
!endif
!ifdef SIGN_UNINSTALLER
!uninstfinalize '${SIGN_UNINSTALLER} "%1"'
!endif
SetCompressor /SOLID lzma
ManifestDPIAware true
RequestExecutionLevel admin

!ifndef VERSION | LAUNCHER_DIR | ICON | OUT_FILE
  !error "define VERSION, LAUNCHER_DIR, ICON and OUT_FILE (scripts/windows/release.sh does)"
!endif

!define PRODUCT "Kestrune Launcher"
!define PUBLISHER "Kestrune"
!define LAUNCHER_EXE "kestrune-launcher.exe"
; The launcher's own entry in the list of installed programs. The game's entry, {Kestrune}_is1,
; whose InstallLocation the launcher reads and writes, is another key that this file never names.
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\KestruneLauncher"
; How long to wait for a running launcher to end before asking (or, silent, giving up).
!define WAIT_STEPS 240 ; of 250 ms: one minute
; The per-user folder the launcher keeps the player's data in, below $LOCALAPPDATA.
!define DATA_FOLDER "Kestrune Launcher"

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "x64.nsh"
!include "FileFunc.nsh"
!include "WordFunc.nsh"

Name "${PRODUCT}"
OutFile "${OUT_FILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}.0"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} ${VERSION} installer"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "${PUBLISHER}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING

Var Upgrade ; 1 when a launcher is installed already: no questions then

!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipWhenUpgrading
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES

!insertmacro MUI_UNPAGE_CONFIRM
!define MUI_COMPONENTSPAGE_TEXT_TOP "Kestrune Launcher is removed. The game folder is never removed; tick the box to remove your settings too."
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

; Sets $0 to 1 when a launcher started from $INSTDIR is running, else to 0.
!macro FIND_RUNNING_LAUNCHER un
Function ${un}FindRunningLauncher
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  Push $6
  Push $7
  Push $8
  Push $9
  StrCpy $0 0
  System::Alloc 65536 ; room for 16384 process ids
  Pop $1
  System::Call 'kernel32::K32EnumProcesses(p r1, i 65536, *i .r2) i .r3'
  ${If} $3 <> 0
    IntOp $2 $2 / 4
    StrCpy $4 0
    ${DoWhile} $4 < $2
      IntOp $5 $4 * 4
      IntPtrOp $5 $1 + $5
      System::Call '*$5(i .r6)'
      ; PROCESS_QUERY_LIMITED_INFORMATION: enough for the image name of an elevated process.
      System::Call 'kernel32::OpenProcess(i 0x1000, i 0, i r6) p .r7'
      ${If} $7 P<> 0
        StrCpy $8 1024
        System::Call 'kernel32::QueryFullProcessImageNameW(p r7, i 0, w .r9, *i r8) i .r3'
        System::Call 'kernel32::CloseHandle(p r7)'
        ${If} $3 <> 0
        ${AndIf} $9 == "$INSTDIR\${LAUNCHER_EXE}"
          StrCpy $0 1
          ${Break}
        ${EndIf}
      ${EndIf}
      IntOp $4 $4 + 1
    ${Loop}
  ${EndIf}
  System::Free $1
  Pop $9
  Pop $8
  Pop $7
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
FunctionEnd

; Waits until no launcher from $INSTDIR runs: the self-update starts this installer and quits
; about a second later, and its files cannot be replaced while it runs. After a minute it asks
; (Retry/Cancel); a silent run gives up with exit code 2.
Function ${un}WaitForLauncher
  Push $0
  Push $1
  StrCpy $1 0
  ${Do}
    Call ${un}FindRunningLauncher
    ${If} $0 = 0
      ${Break}
    ${EndIf}
    ${If} $1 = 0
      DetailPrint "Waiting for ${PRODUCT} to close..."
    ${EndIf}
    IntOp $1 $1 + 1
    ${If} $1 >= ${WAIT_STEPS}
      ${If} ${Silent}
        SetErrorLevel 2
        Abort "${PRODUCT} is still running"
      ${EndIf}
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${PRODUCT} is still running.$\n$\nClose it and choose Retry." IDRETRY +3
      SetErrorLevel 2
      Abort "${PRODUCT} is still running"
      StrCpy $1 0
    ${EndIf}
    Sleep 250
  ${Loop}
  Pop $1
  Pop $0
FunctionEnd
!macroend
!insertmacro FIND_RUNNING_LAUNCHER ""
!insertmacro FIND_RUNNING_LAUNCHER "un."

Function .onInit
  ${IfNot} ${RunningX64}
    MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} needs a 64-bit Windows." /SD IDOK
    SetErrorLevel 1
    Quit
  ${EndIf}
  SetShellVarContext all
  SetRegView 64
  ; An installed launcher: upgrade it where it is.
  StrCpy $Upgrade 0
  ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $0 != ""
  ${AndIf} ${FileExists} "$0\${LAUNCHER_EXE}"
    StrCpy $INSTDIR $0
    StrCpy $Upgrade 1
  ${EndIf}
  ; Never silently over a newer version: its data may not read in this one.
  ReadRegStr $1 HKLM "${UNINSTALL_KEY}" "DisplayVersion"
  ${If} $Upgrade = 1
  ${AndIf} $1 != ""
    ${VersionCompare} "$1" "${VERSION}" $2
    ${GetParameters} $3
    ClearErrors
    ${GetOptions} $3 "/ALLOWDOWNGRADE" $4
    ${If} $2 = 1
    ${AndIf} ${Errors}
      MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} $1 is installed, which is newer than this installer's ${VERSION}.$\n$\nStart the installer with /ALLOWDOWNGRADE to install the older version." /SD IDOK
      SetErrorLevel 3
      Quit
    ${EndIf}
  ${EndIf}
FunctionEnd

Function SkipWhenUpgrading
  ${If} $Upgrade = 1
    Abort
  ${EndIf}
FunctionEnd

Section "${PRODUCT}" SecLauncher
  SectionIn RO
  SetOutPath "$INSTDIR"
  Call WaitForLauncher
  DetailPrint "Installing ${PRODUCT} ${VERSION} into $INSTDIR"
  SetOverwrite on
  File "${LAUNCHER_DIR}\${LAUNCHER_EXE}"
  File "${LAUNCHER_DIR}\libstdc++-6.dll"
  File "${LAUNCHER_DIR}\libgcc_s_seh-1.dll"
  File "${LAUNCHER_DIR}\libwinpthread-1.dll"
  File "${LAUNCHER_DIR}\zlib1.dll"
  File "${LAUNCHER_DIR}\WebView2Loader.dll"
  File "/oname=kestrune-launcher.ico" "${ICON}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; The launcher chooses its working folder itself (the user's own); the shortcuts start it in
  ; its program folder as before. An upgrade leaves the desktop alone: a shortcut the player
  ; deleted stays deleted.
  CreateShortCut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${LAUNCHER_EXE}" "" "$INSTDIR\${LAUNCHER_EXE}" 0
  ${If} $Upgrade = 0
    CreateShortCut "$DESKTOP\${PRODUCT}.lnk" "$INSTDIR\${LAUNCHER_EXE}" "" "$INSTDIR\${LAUNCHER_EXE}" 0
  ${EndIf}

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${LAUNCHER_EXE},0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  SectionGetSize ${SecLauncher} $0 ; KiB, as EstimatedSize counts
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0

  ; The new launcher, in its folder, unless this was a silent (administrator's) installation.
  ${IfNot} ${Silent}
    DetailPrint "Starting ${PRODUCT} ${VERSION}"
    SetOutPath "$INSTDIR"
    Exec '"$INSTDIR\${LAUNCHER_EXE}"'
    SetAutoClose true
  ${EndIf}
SectionEnd

Section "un.${PRODUCT}" UnSecLauncher
  SectionIn RO
  Call un.WaitForLauncher
  Delete "$INSTDIR\${LAUNCHER_EXE}"
  Delete "$INSTDIR\libstdc++-6.dll"
  Delete "$INSTDIR\libgcc_s_seh-1.dll"
  Delete "$INSTDIR\libwinpthread-1.dll"
  Delete "$INSTDIR\zlib1.dll"
  Delete "$INSTDIR\WebView2Loader.dll"
  Delete "$INSTDIR\kestrune-launcher.ico"
  Delete "$INSTDIR\uninstall.exe"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$DESKTOP\${PRODUCT}.lnk"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd

; Off unless the player ticks it: the per-user folder of the user running the uninstaller
; (config.json with the accounts, the local manifest, the last check's result, the log, the lock
; files), what an older version kept in the program folder, and this user's window profile.
; Never the game folder.
Section /o "un.My settings, accounts and log" UnSecPlayerData
  SetShellVarContext current
  ; A link or junction there (any program of the user could make one) is removed itself, never
  ; followed: the uninstaller runs as administrator.
  System::Call 'kernel32::GetFileAttributesW(w "$LOCALAPPDATA\${DATA_FOLDER}") i .r0'
  ${If} $0 <> -1
    IntOp $1 $0 & 0x400 ; FILE_ATTRIBUTE_REPARSE_POINT
    ${If} $1 <> 0
      RMDir "$LOCALAPPDATA\${DATA_FOLDER}"
    ${Else}
      RMDir /r "$LOCALAPPDATA\${DATA_FOLDER}"
    ${EndIf}
    DetailPrint "Removed your launcher settings, accounts and log in $LOCALAPPDATA\${DATA_FOLDER}"
  ${EndIf}
  SetShellVarContext all
  Delete "$INSTDIR\config.json"
  Delete "$INSTDIR\manifest.json"
  Delete "$INSTDIR\last-check.txt"
  Delete "$INSTDIR\launcher.lock"
  Delete "$INSTDIR\launcher-interface.url"
  Delete "$INSTDIR\logs\launcher.log"
  RMDir "$INSTDIR\logs"
  SetShellVarContext current
  RMDir /r "$LOCALAPPDATA\kestrune\app-window"
  RMDir "$LOCALAPPDATA\kestrune"
  SetShellVarContext all
SectionEnd

Section "-un.Folder"
  ; Only when empty: the game (Game\ by default) and the player's data may still be there.
  RMDir "$INSTDIR"
SectionEnd

; After the sections, whose numbers it uses.
Function un.onInit
  SetShellVarContext all
  SetRegView 64
  ; /REMOVEDATA ticks the box for the player's data, for a silent uninstallation.
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/REMOVEDATA" $1
  ${IfNot} ${Errors}
    SectionSetFlags ${UnSecPlayerData} ${SF_SELECTED}
  ${EndIf}
FunctionEnd

!insertmacro MUI_UNFUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${UnSecLauncher} "The program, its shortcuts and its entry in the list of installed programs."
  !insertmacro MUI_DESCRIPTION_TEXT ${UnSecPlayerData} "Your launcher settings and signed-in accounts (config.json) and the launcher's log, in your own folder for the launcher. The game folder stays."
!insertmacro MUI_UNFUNCTION_DESCRIPTION_END
