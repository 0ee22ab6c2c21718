// The one step of launch() (shell.h) that each system takes its own way: letting a started
// program go. launch() in launch.cc finds the program, builds its command with this program's
// environment and working folder and the window setting asked for, and hands the command to
// startDetached, which posix/shell.cc and windows/shell.cc implement beside the launches that
// use it (the browser, the file manager). Internal to the platform layer: no other folder
// includes this header.
#pragma once

#include "platform/process.h"

namespace kelmot::platform {

// Starts `command` (argv[0] a full path, as findSystemProgram gives it) with standard input,
// output and error the null device, and lets it go: once this returns nothing of this program
// waits for the program or holds it, and the system reaps it when it ends. POSIX: through
// /bin/sh, which leaves it running in the background, in a process group of its own, so that
// whoever ends this program's group does not take it along. Windows: created with the
// command's window settings, its handles closed at once. Failures are ignored. Any thread.
void startDetached(const Command& command);

}  // namespace kelmot::platform
