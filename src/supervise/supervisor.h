// The child supervisor: `run` puts a named child under supervision; a supervisor thread starts
// it hidden with its output in logs/<name>.log, waits for its end and starts it again after a
// growing delay (1, 2, 4 … 64 s; back to 1 s after a run of more than ten minutes), until
// `stopProc` takes the name off supervision and ends the process.
//
// The registry `procs` (names under supervision) is guarded by app::stateLock. Registered
// does not mean running: a child may be between two starts.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "app/state.h"

namespace kelmot::supervise {

// Registers `name` and starts its supervisor thread; returns at once. A name already
// registered keeps its first command and environment, and this call changes nothing.
// When `name` was stopped a moment ago, the new supervisor first waits (at most about 5 s)
// for the old process to be gone, so that a port it held is free again.
void run(const std::string& name, const std::vector<std::string>& extraEnv,
         const std::vector<std::string>& argv) EXCLUDES(app::stateLock);

// Takes `name` off supervision and ends its process by force; returns without waiting for
// the end. No process of a stopped name runs on, also when the stop lands during a start.
// Does nothing for a name that is not registered.
void stopProc(const std::string& name) EXCLUDES(app::stateLock);

// Whether `name` is under supervision.
bool IsRegistered(const std::string& name) REQUIRES(app::stateLock);

// The delay rule, a pure value: Next() gives the wait before the next start given how long
// the ended run lasted, and advances the backoff.
class Backoff {
 public:
  std::chrono::seconds Next(std::chrono::steady_clock::duration ran);

 private:
  std::chrono::seconds backoff_{1};
};

// A wait as the restart line prints it: "1s" … "32s", "1m4s".
std::string DurationText(std::chrono::seconds d);

}  // namespace kelmot::supervise
