// Starting a child on Linux: the one place that forks. The child gets the null device as
// standard input, one descriptor as standard output and error, the command's environment
// and working folder, and no other descriptor of this program, whoever opened it.
#pragma once

#include <sys/types.h>

#include "base/error.h"
#include "platform/process.h"

namespace kelmot::platform::posix {

// Starts `command` with standard output and error both `output_fd` (the null device when
// negative). With `own_group` the child leads a new process group of its own (its id is the
// child's pid) before the program runs, so the group can be ended as a whole. Returns the child's
// pid once the program runs; a failed start is reported from the child before it ends and comes
// back as an Error such as "fork/exec /x/python.exe: no such file or directory" (the child is then
// already reaped). The caller must reap the pid. Any thread may call it.
Result<pid_t> spawn(const Command& command, int output_fd, bool own_group);

}  // namespace kelmot::platform::posix
