; Kelmot Server Setup: puts Kelmot Server into %ProgramFiles%\Kelmot Server for every account
; of the computer, with its Start-menu entry, its uninstall entry and the firewall rule the
; phones need; stops every running copy and its children before it replaces a file, and
; restarts the person's own copy after an upgrade; and removes all of it again, keeping the
; family's data. Each run writes its steps to "Kelmot Server Setup.log": in the installation
; folder for an install or upgrade, in %TEMP% for an uninstall.
;
; Exit codes (also of a silent run, /S): 0 done; 3010 done, but some files are replaced only
; when Windows restarts; 4 done, but the firewall rule for the phones could not be added (also
; when a restart is needed too: the log says so); 740 not run as an administrator; 1 and 2 as
; NSIS gives them (cancelled, or stopped by an error).
;
; Built by the CMake target `installer` (installer/CMakeLists.txt), which checks the payload
; and passes these definitions:
;   VERSION             the program's version, "1.0"
;   OUTFILE             the installer to write, KelmotServerSetup-<VERSION>.exe
;   PAYLOAD_NSH         the generated list of the files to install (installer/payload.cmake)
;   HELPER              start-unelevated.exe (installer/start_unelevated.cc)
;   ENDER               end-running.exe (installer/end_running.cc)
;   SIGN                installer/sign-file, which signs the installer and its uninstaller
;                       when the build is given a certificate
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
!include "TextFunc.nsh"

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

; Signed as the last step of the build, when a certificate is given (installer/sign-file).
!finalize '"${SIGN}" "%1"' = 0
!uninstfinalize '"${SIGN}" "%1" uninstall.exe' = 0

!define LOG_NAME "Kelmot Server Setup.log"
; What this version puts into the installation folder, top level, one name a line: the
; record of it, RECORD, lets a later version remove what it no longer ships. The log and the
; record themselves are not in it. RemoveRecorded names the same entries.
!define RECORD "installed.txt"
!define SHIPPED "kelmot-server.exe$\r$\ncaddy.exe$\r$\nbox.py$\r$\nbackup.py$\r$\npython$\r$\n\
  uninstall.exe$\r$\n"
; The exit code of a run whose firewall rule for the phones could not be added.
!define EXIT_NO_FIREWALL_RULE 4

Var WasRunning    ; 1 when a copy of the person's own session was stopped for the upgrade
Var Busy          ; 1 when a file could only be replaced at the next restart
Var FinishText    ; the finish page's text, which reports what went wrong
Var LogPath       ; this run's log
Var NoRule        ; 1 when the firewall rule for the phones could not be added

; ---- pages

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_TEXT "$FinishText"
!define MUI_FINISHPAGE_TEXT_REBOOT "Some files of ${PRODUCT} were still in use (perhaps by \
  another account's copy that was kept running) and are replaced when Windows restarts. \
  Until then ${PRODUCT} is not started again; restart Windows when it suits you and every \
  account has saved its work.$\r$\n$\r$\n$FinishText"
; A click on Finish must never restart Windows under other accounts' feet.
!define MUI_FINISHPAGE_REBOOTLATER_DEFAULT
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT}"
!define MUI_FINISHPAGE_RUN_FUNCTION StartForUser
!insertmacro MUI_PAGE_FINISH

!define MUI_UNCONFIRMPAGE_TEXT_TOP "${PRODUCT} will be stopped and removed from this computer. \
  The family's database, its backups and the settings in %LOCALAPPDATA%\${PRODUCT} are kept."
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"

; ---- the log, for the installer and the uninstaller alike

; Writes one line to this run's log and to the list of details.
!macro LOG TEXT
  DetailPrint "${TEXT}"
  Push "${TEXT}"
  !ifdef __UNINSTALL__
    Call un.LogLine
  !else
    Call LogLine
  !endif
!macroend
!define Log "!insertmacro LOG"

!macro LOG_FUNCTIONS un
; Appends the line on the stack to $LogPath, opened and closed each time, so that
; end-running.exe can append its own lines between ours.
Function ${un}LogLine
  Exch $R0
  Push $R1
  ClearErrors
  FileOpen $R1 "$LogPath" a
  ${IfNot} ${Errors}
    FileSeek $R1 0 END
    FileWriteUTF16LE $R1 "$R0$\r$\n"
    FileClose $R1
  ${EndIf}
  Pop $R1
  Pop $R0
FunctionEnd

; Starts this run's log at $LogPath, replacing the last run's; $0: what this run does.
Function ${un}StartLog
  ClearErrors
  FileOpen $R1 "$LogPath" w
  ${IfNot} ${Errors}
    ${GetTime} "" "L" $R2 $R3 $R4 $R5 $R6 $R7 $R8
    FileWriteUTF16LE /BOM $R1 "${PRODUCT} Setup ${VERSION}: $0, $R4-$R3-$R2 $R6:$R7:$R8$\r$\n"
    FileClose $R1
  ${EndIf}
  ${If} ${Silent}
    StrCpy $R1 "silent"
  ${Else}
    StrCpy $R1 "with its pages"
  ${EndIf}
  Push "Folder: $INSTDIR; run $R1"
  Call ${un}LogLine
FunctionEnd
!macroend
!insertmacro LOG_FUNCTIONS ""
!insertmacro LOG_FUNCTIONS "un."

; ---- stopping every running copy, for the installer and the uninstaller alike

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
    ${Log} "Stopping ${PRODUCT} (process $2) through its stop window"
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
      ${Log} "${PRODUCT} (process $2) did not stop in time"
      StrCpy $1 $0
    ${Else}
      ${Log} "${PRODUCT} (process $2) stopped"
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

  ; What is left: a copy whose stop window did not answer, what a crashed copy left running,
  ; and the copies of other accounts, which sit in sessions of their own (end-running.exe
  ; asks the person before it ends one of those; a silent run ends them and logs it).
  InitPluginsDir
  File "/oname=$PLUGINSDIR\end-running.exe" "${ENDER}"
  ${If} ${Silent}
    ExecWait '"$PLUGINSDIR\end-running.exe" "$INSTDIR" "$LogPath" --silent' $5
  ${Else}
    ExecWait '"$PLUGINSDIR\end-running.exe" "$INSTDIR" "$LogPath"' $5
  ${EndIf}
  ${If} $5 == ""
  ${OrIf} $5 >= 64
    ${Log} "end-running.exe could not look for what still runs ($5): what does keeps its \
      files busy"
  ${Else}
    IntOp $6 $5 & 2
    ${If} $6 <> 0
      StrCpy $WasRunning 1
    ${EndIf}
    IntOp $6 $5 & 1
    ${If} $6 <> 0
      ${Log} "Some programs of ${PRODUCT} still run: their files are replaced when Windows \
        restarts"
    ${Else}
      ${Log} "No program of ${PRODUCT} runs any more"
    ${EndIf}
  ${EndIf}
FunctionEnd
!macroend
!insertmacro STOP_RUNNING ""
!insertmacro STOP_RUNNING "un."

; Removes what an earlier version recorded that it installed (the record, one top-level name
; a line), the interpreter's byte-code caches and python\ as a whole, so that nothing of an
; older version stays mixed in. Only plain names are taken from the record: nothing outside
; the installation folder is ever removed.
;
; $R9 = 1 (the installer): what this version ships is left to be overwritten, and python\ is
; removed only as far as its files are free. Neither may be queued for removal at the
; restart: a file that is free again a moment later is written afresh, and the queued removal
; would take the new file. A busy file of python\ is then replaced at the restart instead.
; $R9 = 0 (the uninstaller): everything goes, a file still in use when Windows restarts.
!macro REMOVE_RECORDED un
; $2 is 1 when $1 is a plain name: no separator, drive or wildcard, so it names an entry of
; the installation folder and nothing else.
Function ${un}IsPlainName
  StrCpy $2 1
  StrCpy $3 0
  ${Do}
    StrCpy $4 $1 1 $3
    ${If} $4 == ""
      ${Break}
    ${EndIf}
    ${If} $4 == "\"
    ${OrIf} $4 == "/"
    ${OrIf} $4 == ":"
    ${OrIf} $4 == "*"
    ${OrIf} $4 == "?"
      StrCpy $2 0
      ${Break}
    ${EndIf}
    IntOp $3 $3 + 1
  ${Loop}
FunctionEnd

Function ${un}RemoveRecorded
  ClearErrors
  FileOpen $0 "$INSTDIR\${RECORD}" r
  ${IfNot} ${Errors}
    ${Do}
      ClearErrors
      FileReadUTF16LE $0 $1
      ${If} ${Errors}
        ${Break}
      ${EndIf}
      ${TrimNewLines} $1 $1
      ${If} $1 == ""
      ${OrIf} $1 == "."
      ${OrIf} $1 == ".."
        ${Continue}
      ${EndIf}
      Call ${un}IsPlainName
      ${If} $2 = 0
        ${Continue}
      ${EndIf}
      ${If} $R9 = 1
        ${If} $1 == "kelmot-server.exe"
        ${OrIf} $1 == "caddy.exe"
        ${OrIf} $1 == "box.py"
        ${OrIf} $1 == "backup.py"
        ${OrIf} $1 == "python"
        ${OrIf} $1 == "uninstall.exe"
          ${Continue}
        ${EndIf}
      ${EndIf}
      ${If} ${FileExists} "$INSTDIR\$1\*.*"
        RMDir /r /REBOOTOK "$INSTDIR\$1"
      ${Else}
        Delete /REBOOTOK "$INSTDIR\$1"
      ${EndIf}
    ${Loop}
    FileClose $0
  ${EndIf}
  ${If} $R9 = 1
    RMDir /r "$INSTDIR\python"
  ${Else}
    RMDir /r /REBOOTOK "$INSTDIR\python"
  ${EndIf}
  RMDir /r /REBOOTOK "$INSTDIR\__pycache__"
FunctionEnd
!macroend
!insertmacro REMOVE_RECORDED ""
!insertmacro REMOVE_RECORDED "un."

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
    ${Log} "${TARGET} is in use: it is replaced when Windows restarts"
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
; $0: the arguments after the program. $1: 0 when it was started.
Function StartUnelevated
  nsExec::ExecToLog '"$PLUGINSDIR\start-unelevated.exe" "$INSTDIR\kelmot-server.exe" $0'
  Pop $1
  ${If} $1 == 0
    ${Log} "${PRODUCT} was started for the signed-in user"
  ${Else}
    ${Log} "${PRODUCT} could not be started for you ($1): start it from the Start menu."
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
  ${Log} "netsh: the earlier firewall rule ${FIREWALL_RULE} deleted ($0; none yet is no failure)"
  nsExec::Exec '"$SYSDIR\netsh.exe" advfirewall firewall add rule name="${FIREWALL_RULE}" \
    dir=in action=allow program="$INSTDIR\caddy.exe" enable=yes profile=private,domain \
    protocol=TCP'
  Pop $0
  ; Only an exit code of 0 is success: nsExec gives "error" or "timeout" when netsh did not
  ; run to its end.
  ${If} $0 S== "0"
    ${Log} "Windows Firewall lets the phones reach caddy.exe on private and domain networks"
  ${Else}
    StrCpy $NoRule 1
    StrCpy $FinishText "The firewall rule for the phones could not be added (netsh: $0), so \
      Windows Firewall may block them. To allow them, open Windows Security, Firewall & \
      network protection, Allow an app through firewall, and allow $INSTDIR\caddy.exe on \
      private networks.$\r$\n$\r$\n$FinishText"
    ${Log} "The firewall rule for the phones could not be added (netsh: $0): the phones \
      may be blocked. Allow $INSTDIR\caddy.exe in Windows Security, Firewall & network \
      protection, Allow an app through firewall."
  ${EndIf}
FunctionEnd

Section "Kelmot Server"
  SetShellVarContext all
  StrCpy $Busy 0
  StrCpy $NoRule 0
  StrCpy $FinishText "${PRODUCT} is installed. It opens its console in the browser when it \
    starts; the first time, the console sets up the family's server."
  CreateDirectory "$INSTDIR"
  StrCpy $LogPath "$INSTDIR\${LOG_NAME}"
  ${If} ${FileExists} "$INSTDIR\kelmot-server.exe"
    StrCpy $0 "upgrade"
  ${Else}
    StrCpy $0 "install"
  ${EndIf}
  Call StartLog
  InitPluginsDir
  File "/oname=$PLUGINSDIR\start-unelevated.exe" "${HELPER}"

  Call StopRunning
  StrCpy $R9 1
  Call RemoveRecorded

  SetOutPath "$INSTDIR"
  !insertmacro PAYLOAD_DIRECTORIES
  !insertmacro PAYLOAD_FILES PUT_FILE
  WriteUninstaller "$INSTDIR\uninstall.exe"
  ; The record of what this version installed, for the next version and the uninstaller.
  FileOpen $0 "$INSTDIR\${RECORD}" w
  FileWriteUTF16LE $0 "${SHIPPED}"
  FileClose $0
  ${Log} "The files of ${PRODUCT} ${VERSION} are in place"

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
    ${Log} "A restart of Windows is needed to replace the files in use; ${PRODUCT} is not \
      started again until then"
  ${ElseIf} $WasRunning = 1
    ; As the sign-in entry starts it: quietly, without opening the browser.
    StrCpy $0 "--background"
    Call StartUnelevated
    ${If} $1 != 0
      StrCpy $FinishText "${PRODUCT} was running before the upgrade and could not be \
        started again for you: start it from the Start menu.$\r$\n$\r$\n$FinishText"
    ${EndIf}
  ${EndIf}
  ${If} $NoRule = 1
    SetErrorLevel ${EXIT_NO_FIREWALL_RULE}
    ${Log} "Done, but the phones may be blocked by Windows Firewall (exit code \
      ${EXIT_NO_FIREWALL_RULE})"
  ${ElseIf} $Busy = 1
    ${Log} "Done; Windows must restart to finish (exit code 3010)"
  ${Else}
    ${Log} "Done"
  ${EndIf}
SectionEnd

; ---- uninstalling

!macro UN_REMOVE_FILE SOURCE TARGET
  Delete /REBOOTOK "$INSTDIR\${TARGET}"
!macroend

Section "Uninstall"
  SetShellVarContext all
  ; The installation folder goes, so this run's log is kept in %TEMP%.
  StrCpy $LogPath "$TEMP\${LOG_NAME}"
  StrCpy $0 "uninstall"
  Call un.StartLog
  Call un.StopRunning

  ; What this version and the one before it installed, and what the interpreter may have
  ; added (its byte-code caches): nothing of ours stays, so the folder itself can go.
  StrCpy $R9 0
  Call un.RemoveRecorded
  !insertmacro PAYLOAD_FILES UN_REMOVE_FILE
  !insertmacro PAYLOAD_DIRECTORIES_REMOVE
  Delete /REBOOTOK "$INSTDIR\${RECORD}"
  Delete /REBOOTOK "$INSTDIR\${LOG_NAME}"
  Delete "$INSTDIR\uninstall.exe"
  RMDir /REBOOTOK "$INSTDIR"
  ${If} ${FileExists} "$INSTDIR\*.*"
    ${Log} "Some files of ${PRODUCT} are still in use: they and the folder $INSTDIR are \
      removed when Windows restarts"
  ${Else}
    ${Log} "The folder $INSTDIR is removed"
  ${EndIf}

  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"

  nsExec::Exec '"$SYSDIR\netsh.exe" advfirewall firewall delete rule name="${FIREWALL_RULE}"'
  Pop $0
  ${If} $0 S== "0"
    ${Log} "The firewall rule ${FIREWALL_RULE} is deleted"
  ${Else}
    ${Log} "The firewall rule ${FIREWALL_RULE} could not be deleted (netsh: $0)"
  ${EndIf}

  ; The sign-in entry of the account that uninstalls, and Windows' note on whether the user
  ; turned it off in the Task Manager.
  DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT}"
  DeleteRegValue HKCU "${STARTUP_APPROVED_KEY}" "${PRODUCT}"

  ${Log} "The family's database, backups and settings in %LOCALAPPDATA%\${PRODUCT} are kept."
  ${Log} "Done"
SectionEnd

