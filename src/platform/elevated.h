// Running a system program with an administrator's rights that the family grants there and
// then: the shell's "runas" verb, so that Windows shows its own consent prompt. This program
// never runs elevated itself and keeps no password; a refused prompt changes nothing. Also the
// opening of Windows' own settings pages (ms-settings:...), where the family changes what only
// they may change.
#pragma once

#include <string>

#include "base/error.h"

namespace kelmot::platform {

// Runs the system program `program` (a name found as findSystemProgram finds it, e.g.
// "netsh") elevated with the command-line text `parameters`, hidden, and waits for it to end
// (ShellExecuteExW with "runas"). Fails with:
//   - a sentence saying that the family chose No, when the prompt was refused
//     (ERROR_CANCELLED);
//   - "<program> ended with exit status N" when it ran and failed;
//   - the system's reason when it could not be started.
// Linux: fails, there being no such prompt. Blocks until the program ends, the prompt's time
// included; call it from a thread that may wait.
Status runElevated(const std::string& program, const std::string& parameters);

// Opens one of Windows' own pages, e.g. "ms-settings:network-status" (ShellExecuteExW with
// "open"). Returns once the shell has taken it; fails when the shell cannot open it. Linux:
// fails.
Status openSystemPage(const std::string& uri);

}  // namespace kelmot::platform
