// The whole service: the family server `box` and the front proxy `caddy` started together at
// launch and stopped together on quit, and the problem line the console shows when the start
// failed.
#pragma once

#include <string>

#include "app/state.h"
#include "platform/error.h"
#include "supervise/box.h"

namespace kelmot::supervise {

// The problem line; empty when there is none. Written only by setProblem.
extern std::string problem GUARDED_BY(app::stateLock);

// Starts the box and waits for it to answer (as `probe` says), then the front proxy, then
// queues the keep-awake setting (also when it is off) and clears the problem line. On error
// nothing after the failed step happens: no keep-awake request, the problem line unchanged,
// and what was started stays under supervision. Called by start-up.
Status startAll(const BoxProbe& probe = {}) EXCLUDES(app::stateLock);

// Stops the front proxy, then the box, and queues a release of keep-awake (always). Does not
// wait for the processes to end, but leaves none running on (see stopProc).
void stopAll() EXCLUDES(app::stateLock);

// Sets the problem line and logs "problem: <text>" (the text unquoted; for the empty text the
// line ends with the blank).
void setProblem(const std::string& text) EXCLUDES(app::stateLock);

}  // namespace kelmot::supervise
