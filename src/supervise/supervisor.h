// The child supervisor: `run` puts a named child under supervision; a supervisor thread starts
// it hidden with its output in logs/<name>.log, waits for its end and starts it again after a
// growing delay (1, 2, 4 … 64 s; back to 1 s after a run of more than ten minutes), until
// `stopProc` takes the name off supervision and ends the process.
//
// The registry `procs` (names under supervision) and each record's command and process are
// guarded by app::stateLock. Registered does not mean running: a child may be between two
// starts, or failing to start at all.
//
//   run("box", {"BOX_PORT=47882"}, {python, "-I", "-X", "utf8", script});
//   ...
//   stopProc("box");  // kills the box; no restart line follows
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/state.h"
#include "platform/mutex.h"
#include "platform/process.h"

namespace kelmot::supervise {

// A one-shot event: set once, never reset. Setting it wakes every thread that waits on it;
// it can also be tested without waiting. Any thread may use it.
class Event {
 public:
  void Set() EXCLUDES(mu_);
  bool IsSet() EXCLUDES(mu_);
  // Waits until the event is set or `deadline` passes on the system's monotonic clock;
  // returns whether it is set.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_);

 private:
  Mutex mu_;
  CondVar cv_;
  bool set_ GUARDED_BY(mu_) = false;
};

// The record of one supervised name. Shared by the registry and the supervisor thread; it
// lives until both have let go of it. A record is never reused: a later `run` of the same
// name makes a new one.
struct child {
  std::string name;
  // The command of the current or latest start; empty until the first start is prepared.
  std::optional<platform::Command> cmd GUARDED_BY(app::stateLock);
  // The process of the current or latest start, published as soon as the start returns.
  std::shared_ptr<platform::Process> process GUARDED_BY(app::stateLock);
  // True from the stop test that begins a start until its process (or its failure) is
  // published, so that a stop can wait for a start in flight instead of missing its process.
  bool starting GUARDED_BY(app::stateLock) = false;
  // Set only by stopProc, after it has taken the record out of `procs`.
  Event stop;
  // Set by the supervisor thread as it ends, after its last process has been reaped.
  Event finished;
};

// The names under supervision.
extern std::map<std::string, std::shared_ptr<child>> procs GUARDED_BY(app::stateLock);

// Registers `name` and starts its supervisor thread; returns at once. A name already
// registered keeps its first command and environment, and this call changes nothing.
// `argv[0]` is the full path of the program. When `name` was stopped a moment ago, the new
// supervisor first waits (at most about 5 s) for the old process to be gone, so that a port
// it held is free again.
void run(const std::string& name, const std::vector<std::string>& extraEnv,
         const std::vector<std::string>& argv) EXCLUDES(app::stateLock);

// Takes `name` off supervision and ends its process by force, with every process of its group
// (POSIX process group, Windows job), and removes it from the records of children.json;
// returns without waiting for the end. No process of a stopped name runs on: a start is marked
// in the same critical section that tests the stop signal, and a stop that finds a start so
// marked waits (at most about 5 s) for it to publish its process and ends it, so that exiting
// right after a stop leaves no child behind. Does nothing for a name that is not registered.
void stopProc(const std::string& name) EXCLUDES(app::stateLock);

// Whether `name` is under supervision.
bool IsRegistered(const std::string& name) REQUIRES(app::stateLock);

// The delay rule, a pure value: Next() gives the wait before the next start given how long
// the ended run lasted, and advances the backoff. Runs of more than 600 s reset it.
class Backoff {
 public:
  std::chrono::seconds Next(std::chrono::steady_clock::duration ran);

 private:
  std::chrono::seconds backoff_{1};
};

// A wait as the restart line prints it: "1s" … "32s", "1m4s", "1h0m0s".
std::string DurationText(std::chrono::seconds d);

// The line logged when a child ended and will be started again, e.g.
// "box stopped (exit status 3); starting it again in 2s".
std::string RestartLine(const std::string& name, const std::string& outcome,
                        std::chrono::seconds wait);

// A log file is emptied before a start only when it is larger than this many bytes.
inline constexpr std::uint64_t kLogLimit = 0x500000;

// What a supervisor thread asks of the world: the monotonic clock, the delay between starts
// and the start of a process. Tests pass fakes so that backoffs are stepped, not slept.
// Called from supervisor threads; implementations must be thread-safe.
class SupervisorHooks {
 public:
  virtual ~SupervisorHooks() = default;
  // The monotonic clock.
  virtual std::chrono::steady_clock::time_point Now();
  // Waits until `wait` has passed or `stop` is set; returns true when `stop` is set.
  virtual bool Delay(Event& stop, std::chrono::steady_clock::duration wait);
  // Called in every start once the start is marked and its command prepared, just before the
  // process is created. Does nothing; tests pause here to land a stop inside a start.
  virtual void Preparing();
  // Starts the process (on Windows suspended; the supervisor resumes it).
  virtual Result<std::shared_ptr<platform::Process>> Start(const platform::Command& command,
                                                           const platform::AppendFile* output);
};

// The hooks that supervisors started from now on use; null restores the system's. The
// object must outlive those supervisors. Tests only.
void SetSupervisorHooksForTesting(SupervisorHooks* hooks);

// Waits at most `timeout` until every supervisor thread of `name`, registered or ending, has
// ended; returns whether they have. Tests use it to leave no thread behind.
bool WaitForSupervisorsToEnd(const std::string& name, std::chrono::milliseconds timeout)
    EXCLUDES(app::stateLock);

}  // namespace kelmot::supervise
