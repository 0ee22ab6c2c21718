// The whole service: the family server `box` and the front proxy `caddy` started together at
// launch and stopped together on quit, and the problem line the console shows when the start
// failed.
#pragma once

#include <string>

#include "app/state.h"
#include "platform/error.h"

namespace kelmot::supervise {

// The problem line; empty when there is none.
extern std::string problem GUARDED_BY(app::stateLock);

// Starts the box and waits for it to answer, then the front proxy, then queues the keep-awake
// setting and clears the problem line. On error nothing after the failed step happens.
Status startAll() EXCLUDES(app::stateLock);

// Stops the front proxy, then the box, and releases keep-awake. Does not wait for the ends.
void stopAll() EXCLUDES(app::stateLock);

// Sets the problem line and logs "problem: <text>".
void setProblem(const std::string& text) EXCLUDES(app::stateLock);

}  // namespace kelmot::supervise
