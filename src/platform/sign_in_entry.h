// The entry that starts the program at sign-in: written or removed, and the arguments of the
// Windows `reg` command that do it (compiled everywhere, so they are tested on Linux too).
//
// Part of the one door to the operating system: `posix/` and `windows/` implement it, and no
// other folder includes a system header. Paths are UTF-8 text. Unless a contract says
// otherwise these functions may be called from any thread and touch no shared state of the
// program.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace kelmot::platform {

// What writing or removing the sign-in entry gave: `status` fails with the failure's text
// ("exit status 1", or why the command did not start); `output` is what the command printed.
struct SignInOutcome {
  Status status;
  std::string output;
};

// Writes (on) or removes (off) the entry that starts "<exe>" --background at sign-in.
// Windows: the `reg` command on HKCU\...\Run, value "Kelmot Server"; both ways, the value of
// that name under HKCU\...\Explorer\StartupApproved\Run, by which Task Manager or Settings
// switch the entry off, is removed too (its failure fails the outcome). Linux: the XDG autostart
// file $XDG_CONFIG_HOME/autostart/kelmot-server.desktop (or ~/.config/...). Blocks until done.
SignInOutcome writeSignInEntry(bool on);

// The arguments of `reg` that write (on) or remove (off) the sign-in entry for `exePath`.
std::vector<std::string> regArguments(bool on, const std::string& exePath);

}  // namespace kelmot::platform
