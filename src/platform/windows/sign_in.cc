// Keep-awake and the sign-in entry: the two settings that reach into Windows itself.
#include <windows.h>

#include <string>
#include <vector>

#include "platform/code_page.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace kelmot::platform {

void setThreadKeepAwake(bool on) {
  SetThreadExecutionState(on ? (ES_CONTINUOUS | ES_SYSTEM_REQUIRED) : ES_CONTINUOUS);
}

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
  return {std::move(captured.status), systemProgramText(captured.output)};
}

}  // namespace kelmot::platform
