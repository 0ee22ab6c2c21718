// The whole service: the family server `box` and the front proxy `caddy` started together at
// launch and stopped together on quit, and the problem line the console shows when the start
// failed (held by app::ProgramState).
#pragma once

#include <string>

#include "app/program.h"
#include "base/error.h"
#include "supervise/box.h"

namespace kelmot::supervise {

// Starts the box and waits for it to answer (as `probe` says), then the front proxy, then
// queues the keep-awake setting (also when it is off) and clears the problem line. On error
// nothing after the failed step happens: no keep-awake request, the problem line unchanged,
// and what was started stays under supervision. Called by start-up.
Status startAll(app::Program& program, const BoxProbe& probe = {});

// Start-up's start of a set-up installation: startAll, whose error becomes the problem line
// (setProblem), except when the start was cut by the final stop (a stop during the box's
// probe): the program is then ending, and no problem is set or logged.
void startAtLaunch(app::Program& program, const BoxProbe& probe = {});

// The final stop, before the program exits: from its first line no child can be started any
// more (a start in progress fails with kStopping, or is waited for and stopped), and the
// program's waits end (`ending`). Then stops the front proxy, then the box, then a one-off
// child under way (a backup run, supervise/one_off.h), and queues a release of keep-awake
// (always). Leaves no child running on (see stopProc), and waits a few seconds at most for the
// supervisors to end, so that what the children's trees left behind is ended too
// (platform::endAdoptedProcesses). Any thread; more than one may run it at once.
void stopAll(app::Program& program);

// Sets the problem line and logs "problem: <text>" (the text unquoted; for the empty text the
// line ends with the blank).
void setProblem(app::Program& program, const std::string& text);

}  // namespace kelmot::supervise
