// The child supervisor: `run` puts a named child under supervision; a supervisor thread (a task
// of the Program) starts it hidden with its output in logs/<name>.log, waits for its end and
// starts it again after a growing delay (1, 2, 4 … 64 s; back to 1 s after a run of more than
// ten minutes), until `stopProc` takes the name off supervision and ends the process.
//
// The registry of supervised names and each record's command and process belong to
// app::ProgramState (`registerChild`, `takeChild`, `command`, `process`).
// Registered does not mean running: a child may be between two starts, or failing to start.
//
//   run(program, "box", {"BOX_PORT=47882"}, {python, "-I", "-X", "utf8", script});
//   ...
//   stopProc(program, "box");  // kills the box; no restart line follows
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "app/program.h"
#include "base/error.h"

namespace kelmot::supervise {

// Registers `name` and starts its supervisor thread; returns at once. A name already
// registered keeps its first command and environment, and this call changes nothing.
// `argv[0]` is the full path of the program. When `name` was stopped a moment ago, the new
// supervisor first waits (at most about 5 s) for the old process to be gone, so that a port
// it held is free again.
// Fails, registering nothing, when no thread can be made for the supervisor, and with
// kStopping once the final stop has begun (see stopAll).
Status run(app::Program& program, const std::string& name, const std::vector<std::string>& extraEnv,
           const std::vector<std::string>& argv);

// Takes `name` off supervision and ends its process by force, with every process of its group
// (POSIX process group, Windows job), and removes it from the records of children.json;
// returns without waiting for the end. No process of a stopped name runs on: a start is marked
// in the same critical section that tests the stop signal, and a stop that finds a start so
// marked waits (at most about 5 s) for it to publish its process and ends it, so that exiting
// right after a stop leaves no child behind. Does nothing for a name that is not registered.
void stopProc(app::Program& program, const std::string& name);

// What a start answers once the program is stopping.
inline constexpr char kStopping[] = "Kelmot Server is stopping.";

// The delay rule, a pure value: next() gives the wait before the next start given how long
// the ended run lasted, and advances the backoff. Runs of more than 600 s reset it.
class Backoff {
 public:
  std::chrono::seconds next(std::chrono::steady_clock::duration ran);

 private:
  std::chrono::seconds backoff_{1};
};

// A wait as the restart line prints it: "1s" … "32s", "1m4s", "1h0m0s".
std::string durationText(std::chrono::seconds d);

// The line logged when a child ended and will be started again, e.g.
// "box stopped (exit status 3); starting it again in 2s".
std::string restartLine(const std::string& name, const std::string& outcome,
                        std::chrono::seconds wait);

// A log file is emptied before a start only when it is larger than this many bytes.
inline constexpr std::uint64_t kLogLimit = 0x500000;

// Waits at most `timeout` until every supervisor thread of `name`, registered or ending, has
// ended; returns whether they have. The final stop uses it so that the supervisors end what
// their children left behind before the program exits; tests, to leave no thread behind.
bool waitForSupervisorsToEnd(app::Program& program, const std::string& name,
                             std::chrono::milliseconds timeout);

}  // namespace kelmot::supervise
