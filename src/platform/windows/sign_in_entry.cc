// The sign-in entry on Windows: a value of the user's Run key that starts this program with
// --background at sign-in, written and removed by the system's `reg` command.
#include <windows.h>

#include <string>
#include <vector>

#include "platform/code_page.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "platform/sign_in_entry.h"
#include "platform/windows/system_error.h"

namespace kelmot::platform {
namespace {

// Where Task Manager and Settings mark an entry of the Run key that the user switched off: a
// value of the same name whose data says "disabled". While it is there, Windows skips the Run
// value at sign-in, and the console's switch would say on while nothing starts.
constexpr wchar_t kApprovedKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
constexpr wchar_t kValueName[] = L"Kelmot Server";

// Removes that mark; done also when there is none (nor the key).
Status removeSwitchedOffMark() {
  const LSTATUS result = RegDeleteKeyValueW(HKEY_CURRENT_USER, kApprovedKey, kValueName);
  if (result == ERROR_SUCCESS || result == ERROR_FILE_NOT_FOUND) return ok();
  return windows::systemError("remove the mark by which the sign-in entry was switched off",
                              static_cast<DWORD>(result));
}

}  // namespace

SignInOutcome writeSignInEntry(bool on) {
  const std::string exe = executablePath();
  // Without the program's own path the entry would start nothing at sign-in.
  if (on && exe.empty()) return {Error("the path of the running program is unknown"), {}};
  auto reg = findSystemProgram("reg");
  if (!reg) return {std::move(reg).error(), {}};
  Command command;
  command.argv.push_back(*reg);
  for (std::string& arg : regArguments(on, exe)) command.argv.push_back(std::move(arg));
  command.env = environment();
  command.hidden = true;
  Captured captured = runAndCapture(command);
  // reg prints in the OEM code page ("Zugriff verweigert" with its umlaut in code page 850).
  SignInOutcome outcome{std::move(captured.status), systemProgramText(captured.output)};
  // Turned on, the entry must also not stay switched off; turned off, it leaves no mark
  // behind either.
  Status unmarked = removeSwitchedOffMark();
  if (outcome.status && !unmarked) outcome.status = std::move(unmarked);
  return outcome;
}

}  // namespace kelmot::platform
