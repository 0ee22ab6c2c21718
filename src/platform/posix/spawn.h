// Starting a child on Linux: the one place that forks. The child gets the null device as
// standard input, one descriptor as standard output and error, the command's environment
// and working folder, and no other descriptor of this program, whoever opened it. An internal
// helper of the POSIX platform layer, under Process::start, runAndCapture and the shell
// launches (Windows' counterpart is windows/child_creation.h); no file outside platform/posix/
// includes it.
#pragma once

#include <sys/types.h>

#include <functional>

#include "base/error.h"
#include "platform/process.h"

namespace kelmot::platform::posix {

// A child made by spawn. Without holding, only `pid` is set. A held child has set itself up
// (group, descriptors, working folder) and waits before its program runs: one byte written to
// `release` lets it run; the end of `release` without a byte (closed, or this program gone)
// makes it exit without running anything. `report` then tells why the program could not run,
// if it could not: once the child has ended, a `Report` can be read from it (exec failed) or
// nothing (the program ran). The caller owns both descriptors (close-on-exec).
struct Spawned {
  pid_t pid = -1;
  int release = -1;
  int report = -1;
};

// Why a child could not run its program, as it sends it back through the report pipe.
struct Report {
  int stage;  // 1 setting up, 2 changing to the working folder, 3 exec, 4 held (no failure)
  int err;
};
inline constexpr int kStageHeld = 4;

// The failure a Report describes, in the supervisor's words ("fork/exec /x/python.exe: no such
// file or directory", "chdir /data: no such file or directory").
Error reportedFailure(const Command& command, const Report& report);

// The children spawn made that nobody has reaped yet. Whoever reaps one says so right after
// its waitpid (forgetChild). Any other child of this program is one it adopted as the child
// subreaper: a process whose parent ended while it ran, anywhere in the tree of a child.
void forgetChild(pid_t pid);

// Calls `visit` with the id and state letter (/proc's: 'Z' ended but not reaped) of each child
// of this program that spawn did not make, under the lock that spawn holds across its fork, so
// that none of its own can be taken for one (not even one that ended at once). `visit` may
// signal or reap the child it is given, nothing more.
void forEachAdoptedChild(const std::function<void(pid_t pid, char state)>& visit);

// Reaps every adopted child that has ended (from the stop-signal watcher, on SIGCHLD).
void reapAdoptedChildren();

// Starts `command` with standard output and error both `outputFd` (the null device when
// negative). With `ownGroup` the child leads a new process group of its own (its id is the
// child's pid) before the program runs, so the group can be ended as a whole. Without `held`
// it returns once the program runs; with `held` once the child waits to be released (see
// Spawned). A failure before that point is reported from the child before it ends and comes
// back as an Error such as "fork/exec /x/python.exe: no such file or directory" (the child is
// then already reaped). The caller must reap the pid. Any thread may call it.
Result<Spawned> spawn(const Command& command, int outputFd, bool ownGroup, bool held);

}  // namespace kelmot::platform::posix
