; Kelmot Server Setup: puts Kelmot Server into %ProgramFiles%\Kelmot Server for every account
; of the computer, with its Start-menu entry, its uninstall entry and the firewall rule the
; phones need; stops and restarts a running copy around an upgrade; and removes all of it
; again, keeping the family's data.
;
; Built by the CMake target `installer` (installer/CMakeLists.txt), which checks the payload
; and passes these definitions:
;   VERSION             the program's version, "1.0"
;   OUTFILE             the installer to write, KelmotServerSetup-<VERSION>.exe
;   PAYLOAD_NSH         the generated list of the files to install (installer/payload.cmake)
;   HELPER              start-unelevated.exe (installer/start_unelevated.cc)
;   ICON                the program's icon
;   STOP_WINDOW_CLASS   the class of the program's stop window (kStopWindowClass)
;
; A 64-bit Unicode installer: the default x86 stub would not run in a 64-bit-only Windows.
Unicode true
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "WinMessages.nsh"

!define PRODUCT "Kelmot Server"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT}"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define STARTUP_APPROVED_KEY "Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run"
!define FIREWALL_RULE "Kelmot Server (phones)"
; How long a running copy and its children are given to end before files are replaced.
!define STOP_LIMIT_MS 15000

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0.0"
VIFileVersion "${VERSION}.0.0"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "OriginalFilename" "KelmotServerSetup-${VERSION}.exe"
VIAddVersionKey /LANG=0 "CompanyName" "The Kelmot team"
VIAddVersionKey /LANG=0 "LegalCopyright" "The Kelmot team"

!include "${PAYLOAD_NSH}"

Var WasRunning    ; 1 when a running copy was stopped for the upgrade
Var Busy          ; 1 when a file could only be replaced at the next restart
Var FinishText    ; the finish page's text, which reports what went wrong

; ---- pages

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_TEXT "$FinishText"
!define MUI_FINISHPAGE_TEXT_REBOOT "Some files of ${PRODUCT} were in use (perhaps by another \
  account's copy) and are replaced when Windows restarts.$\r$\n$\r$\n$FinishText"
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT}"
!define MUI_FINISHPAGE_RUN_FUNCTION StartForUser
!insertmacro MUI_PAGE_FINISH

!define MUI_UNCONFIRMPAGE_TEXT_TOP "${PRODUCT} will be stopped and removed from this computer. \
  The family's database, its backups and the settings in %LOCALAPPDATA%\${PRODUCT} are kept."
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

; ---- stopping a running copy, for the installer and the uninstaller alike

; Asks every copy of Kelmot Server running in this session to stop as its console's Stop
; does, through its stop window, and waits, all together at most STOP_LIMIT_MS, for each to
; end and then for its children to let go of caddy.exe and python.exe. Copies of other
; accounts are in other sessions, which window messages do not reach; their files stay busy.
; Sets $WasRunning to 1 when a copy was asked to stop.
!macro STOP_RUNNING un
Function ${un}StopRunning
  StrCpy $WasRunning 0
  System::Call "kernel32::GetTickCount() i .r8"
  StrCpy $1 0 ; windows before this one did not end in time and are passed over
  ${Do}
    FindWindow $0 "${STOP_WINDOW_CLASS}" "" 0 $1
    ${If} $0 = 0
      ${Break}
    ${EndIf}
    StrCpy $WasRunning 1
    System::Call "user32::GetWindowThreadProcessId(p r0, *i .r2)"
    ; SYNCHRONIZE: enough to wait for the end.
    System::Call "kernel32::OpenProcess(i 0x00100000, i 0, i r2) p .r3"
    DetailPrint "Stopping ${PRODUCT} (process $2)"
    System::Call "user32::PostMessageW(p r0, i ${WM_CLOSE}, p 0, p 0)"
    System::Call "kernel32::GetTickCount() i .r9"
    IntOp $9 $9 - $8
    IntOp $9 ${STOP_LIMIT_MS} - $9
    ${If} $9 < 0
      StrCpy $9 0
    ${EndIf}
    StrCpy $4 1
    ${If} $3 P<> 0
      System::Call "kernel32::WaitForSingleObject(p r3, i r9) i .r4"
      System::Call "kernel32::CloseHandle(p r3)"
    ${EndIf}
    ${If} $4 <> 0
      DetailPrint "${PRODUCT} (process $2) did not stop in time"
      StrCpy $1 $0
    ${EndIf}
  ${Loop}
  ${If} $WasRunning = 1
    ; The stop ends the children before the program; their files are free once they are gone.
    ${Do}
      ClearErrors
      FileOpen $5 "$INSTDIR\caddy.exe" a
      ${IfNot} ${Errors}
        FileClose $5
        ClearErrors
        FileOpen $5 "$INSTDIR\python\python.exe" a
        ${IfNot} ${Errors}
          FileClose $5
          ${Break}
        ${EndIf}
      ${EndIf}
      System::Call "kernel32::GetTickCount() i .r9"
      IntOp $9 $9 - $8
      ${If} $9 >= ${STOP_LIMIT_MS}
        ${Break}
      ${EndIf}
      Sleep 100
    ${Loop}
  ${EndIf}
FunctionEnd
!macroend
!insertmacro STOP_RUNNING ""
!insertmacro STOP_RUNNING "un."

; ---- installing

; Puts one file in place. A file that is busy (a copy of another account still runs) is
; written beside it and takes its place when Windows restarts.
!macro PUT_FILE SOURCE TARGET
  SetOverwrite try
  ClearErrors
  File "/oname=$INSTDIR\${TARGET}" "${SOURCE}"
  ${If} ${Errors}
    SetOverwrite on
    File "/oname=$INSTDIR\${TARGET}.new" "${SOURCE}"
    Rename /REBOOTOK "$INSTDIR\${TARGET}.new" "$INSTDIR\${TARGET}"
    DetailPrint "${TARGET} is in use: it is replaced when Windows restarts"
    StrCpy $Busy 1
  ${EndIf}
!macroend

Function .onInit
  SetShellVarContext all
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 != "Admin"
    MessageBox MB_ICONSTOP "${PRODUCT} is installed for every account of this computer, which \
      needs an administrator." /SD IDOK
    SetErrorLevel 740 ; ERROR_ELEVATION_REQUIRED
    Quit
  ${EndIf}
FunctionEnd

; Starts the program as the signed-in user, never with this installer's elevated rights.
; $0: the arguments after the program.
Function StartUnelevated
  nsExec::ExecToLog '"$PLUGINSDIR\start-unelevated.exe" "$INSTDIR\kelmot-server.exe" $0'
  Pop $1
  ${If} $1 != 0
    DetailPrint "${PRODUCT} could not be started for you ($1): start it from the Start menu."
  ${EndIf}
FunctionEnd

; The finish page's "Start Kelmot Server": the console opens for the first-time setup.
Function StartForUser
  StrCpy $0 ""
  Call StartUnelevated
  ${If} $1 != 0
    MessageBox MB_ICONEXCLAMATION "${PRODUCT} could not be started for you. Start it from the \
      Start menu." /SD IDOK
  ${EndIf}
FunctionEnd

; The rule that lets the phones reach Caddy: deleted by name first, so that upgrades never pile
; rules up. Not for the public profile: a laptop on a café's network stays closed.
Function AddFirewallRule
  nsExec::Exec '"$SYSDIR\netsh.exe" advfirewall firewall delete rule name="${FIREWALL_RULE}"'
  Pop $0 ; no rule yet is no failure
  nsExec::Exec '"$SYSDIR\netsh.exe" advfirewall firewall add rule name="${FIREWALL_RULE}" \
    dir=in action=allow program="$INSTDIR\caddy.exe" enable=yes profile=private,domain \
    protocol=TCP'
  Pop $0
  ${If} $0 == 0
    DetailPrint "Windows Firewall lets the phones reach caddy.exe on private and domain networks"
  ${Else}
    StrCpy $FinishText "The firewall rule for the phones could not be added (netsh: $0), so \
      Windows Firewall may block them. To allow them, open Windows Security, Firewall & \
      network protection, Allow an app through firewall, and allow $INSTDIR\caddy.exe on \
      private networks.$\r$\n$\r$\n$FinishText"
    DetailPrint "The firewall rule for the phones could not be added (netsh: $0): the phones \
      may be blocked. Allow $INSTDIR\caddy.exe in Windows Security, Firewall & network \
      protection, Allow an app through firewall."
  ${EndIf}
FunctionEnd

Section "Kelmot Server"
  SetShellVarContext all
  StrCpy $Busy 0
  StrCpy $FinishText "${PRODUCT} is installed. It opens its console in the browser when it \
    starts; the first time, the console sets up the family's server."
  InitPluginsDir
  File "/oname=$PLUGINSDIR\start-unelevated.exe" "${HELPER}"

  Call StopRunning

  SetOutPath "$INSTDIR"
  !insertmacro PAYLOAD_DIRECTORIES
  !insertmacro PAYLOAD_FILES PUT_FILE
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\kelmot-server.exe" "" \
    "$INSTDIR\kelmot-server.exe" 0

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\kelmot-server.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1

  Call AddFirewallRule

  ${If} $Busy = 1
    SetRebootFlag true
    SetErrorLevel 3010 ; ERROR_SUCCESS_REBOOT_REQUIRED
  ${ElseIf} $WasRunning = 1
    ; As the sign-in entry starts it: quietly, without opening the browser.
    StrCpy $0 "--background"
    Call StartUnelevated
  ${EndIf}
SectionEnd

; ---- uninstalling

!macro UN_REMOVE_FILE SOURCE TARGET
  Delete /REBOOTOK "$INSTDIR\${TARGET}"
!macroend

Section "Uninstall"
  SetShellVarContext all
  Call un.StopRunning

  !insertmacro PAYLOAD_FILES UN_REMOVE_FILE
  ; What the interpreter may have added: its byte-code caches.
  RMDir /r /REBOOTOK "$INSTDIR\__pycache__"
  RMDir /r /REBOOTOK "$INSTDIR\python"
  !insertmacro PAYLOAD_DIRECTORIES_REMOVE
  Delete "$INSTDIR\uninstall.exe"
  RMDir /REBOOTOK "$INSTDIR"

  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"

  nsExec::Exec '"$SYSDIR\netsh.exe" advfirewall firewall delete rule name="${FIREWALL_RULE}"'
  Pop $0
  ${If} $0 != 0
    DetailPrint "The firewall rule ${FIREWALL_RULE} could not be deleted (netsh: $0)"
  ${EndIf}

  ; The sign-in entry of the account that uninstalls, and Windows' note on whether the user
  ; turned it off in the Task Manager.
  DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT}"
  DeleteRegValue HKCU "${STARTUP_APPROVED_KEY}" "${PRODUCT}"

  DetailPrint "The family's database, backups and settings in %LOCALAPPDATA%\${PRODUCT} are kept."
SectionEnd

