// The state that more than one thread reads and writes, with its one lock (`mu_`): the settings
// (`settings_`), the registry of supervised children (`procs_`) with each child's command and
// process, the problem line (`problem_`) and the last backup (`lastBackup_`). Nothing else holds
// these values; modules ask this object for a copy or an update.
//
// The lock is held only inside this object's operations, for short reads and writes. It is
// never held while a process starts, a request is sent, a thread is made or anything waits,
// with one exception: `updateSettings` runs the caller's change under it, and a change may send
// into a SerialWorker (whose sends never wait), so that requests leave in the order in which
// the settings changed.
//
//   app::Config now = state.settings();
//   state.updateSettings([&](app::Config& c) { c.Reports = false; });
//   app::StatusSnapshot s = state.snapshot();
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/config.h"
#include "base/event.h"
#include "base/mutex.h"
#include "platform/process.h"

namespace kelmot::app {

// The time of the last successful backup in this run; unset until then. Never stored.
struct BackupTime {
  bool set = false;
  std::chrono::system_clock::time_point wall;       // shown to the user
  std::chrono::steady_clock::time_point monotonic;  // measures the age for the schedule
};

// The record of one supervised name. A record is never reused: a later start of the same name
// makes a new one. Its command, process and start mark are guarded by the ProgramState that
// made it and are reached only through that object.
class Child {
 public:
  explicit Child(std::string childName) : name(std::move(childName)) {}

  const std::string name;
  // Set only by the supervisor's stop, after the record has left the registry.
  Event stop;
  // Set by the supervisor thread as it ends, after its last process has been reaped.
  Event finished;

 private:
  friend class ProgramState;
  // The command of the current or latest start; empty until the first start is prepared.
  std::optional<platform::Command> cmd_;
  // The process of the current or latest start, published as soon as the start returns.
  std::shared_ptr<platform::Process> process_;
  // True from the stop test that begins a start until its process (or its failure) is
  // published, so that a stop can wait for a start in flight instead of missing its process.
  bool starting_ = false;
};

// What the health check needs to know of the service's past, read in one critical section.
struct HealthSnapshot {
  Config settings;
  bool boxRegistered = false;
  bool caddyRegistered = false;
  // When each child ended of itself (not by a stop), on the monotonic clock, oldest first; at
  // most kEndsKept of them.
  std::vector<std::chrono::steady_clock::time_point> boxEnds;
  std::vector<std::chrono::steady_clock::time_point> caddyEnds;
  // Why Caddy is not under supervision since its last start was asked for (a refused start, a
  // Caddyfile that could not be written); empty when that start succeeded.
  std::string caddyNotStarted;
  // The phones' ports that the last Caddyfile left out because another program held them.
  std::vector<std::uint16_t> portsLeftOut;
  // The reason of the last failed scheduled backup, empty after a success.
  std::string backupFailure;
  BackupTime lastBackup;
};

// What the status shows, read in one critical section.
struct StatusSnapshot {
  Config settings;
  std::string problem;
  BackupTime lastBackup;
  bool running = false;  // both the box and Caddy are under supervision
};

class ProgramState {
 public:
  ProgramState() = default;
  ProgramState(const ProgramState&) = delete;
  ProgramState& operator=(const ProgramState&) = delete;

  // --- Settings ---
  Config settings() EXCLUDES(mu_);
  // Replaces the settings whole (start-up's load, tests).
  void setSettings(const Config& c) EXCLUDES(mu_);
  // Runs `change(settings)` under the lock and returns what it returns. The change is short: it may
  // read and write the settings and send into a SerialWorker, nothing more.
  template <class Change>
  auto updateSettings(Change&& change) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return std::forward<Change>(change)(settings_);
  }

  // --- The problem line and the last backup ---
  std::string problem() EXCLUDES(mu_);
  void setProblemLine(std::string text) EXCLUDES(mu_);
  BackupTime lastBackup() EXCLUDES(mu_);
  void recordBackup(const BackupTime& when) EXCLUDES(mu_);

  // The settings, the problem line, the last backup and whether the service runs, together.
  StatusSnapshot snapshot() EXCLUDES(mu_);

  // --- What the health check reads (health/health.h) ---
  // How many ends of each child are kept: enough to tell a child that keeps ending.
  static constexpr std::size_t kEndsKept = 8;
  // Notes that the child `name` ended of itself at `when` (the supervisor, after each end).
  void recordEnd(const std::string& name, std::chrono::steady_clock::time_point when) EXCLUDES(mu_);
  // Notes how Caddy's last start went: `notStarted` is why it was not started (empty when it
  // was), `leftOut` the phones' ports its Caddyfile left out.
  void recordCaddyStart(std::string notStarted, std::vector<std::uint16_t> leftOut) EXCLUDES(mu_);
  // Notes the outcome of a scheduled backup: the reason it failed, or empty for a success.
  void recordBackupFailure(std::string reason) EXCLUDES(mu_);
  HealthSnapshot healthSnapshot() EXCLUDES(mu_);

  // --- The supervisor's registry (supervise/supervisor.h) ---
  // Registers a new record for `name` and returns it; null when the name is registered or the
  // final stop has begun.
  std::shared_ptr<Child> registerChild(const std::string& name) EXCLUDES(mu_);
  // Begins the final stop (Stop in the console, a stop signal, the end of the session): from
  // now on no name can be registered. Since the flag and the registry share the lock, a name
  // registered before it is in the registry for the stop to find, and none comes after.
  // Never undone; calling it again changes nothing.
  void beginFinalStop() EXCLUDES(mu_);
  // Whether the final stop has begun.
  bool finalStopBegun() EXCLUDES(mu_);
  // Whether `name` is under supervision.
  bool isRegistered(const std::string& name) EXCLUDES(mu_);
  // The names under supervision.
  std::vector<std::string> registeredNames() EXCLUDES(mu_);
  // Takes `name`'s record off the registry and returns it; null when it was not registered.
  // Its supervisor thread stays listed as alive until `childEnded`.
  std::shared_ptr<Child> takeChild(const std::string& name) EXCLUDES(mu_);
  // The records of `name` whose supervisor threads still run; with `before`, only those
  // registered before it.
  std::vector<std::shared_ptr<Child>> aliveRecords(const std::string& name,
                                                   const Child* before = nullptr) EXCLUDES(mu_);
  // Called by a supervisor thread as it ends.
  void childEnded(const std::shared_ptr<Child>& child) EXCLUDES(mu_);
  // Begins a start of `child` unless its stop is set; returns false when it is. The stop test
  // and the mark share one critical section, so a stop either is seen here or comes after the
  // mark and waits (`awaitStart`) for the start to publish its process.
  bool beginStart(Child& child) EXCLUDES(mu_);
  // Records the command a start is about to run.
  void setCommand(Child& child, const platform::Command& command) EXCLUDES(mu_);
  // Ends a start begun by beginStart with its process (null when it failed).
  void publishStart(Child& child, std::shared_ptr<platform::Process> process) EXCLUDES(mu_);
  // Waits at most until `deadline` for a start of `child` in flight to be published, then
  // returns the process of its current or latest start (null when none was made).
  std::shared_ptr<platform::Process> awaitStart(Child& child,
                                                std::chrono::steady_clock::time_point deadline)
      EXCLUDES(mu_);
  // Whether a start of `child` is in flight: begun by beginStart and not yet published.
  bool startInFlight(const Child& child) EXCLUDES(mu_);
  // Waits at most until `deadline` for the first start of the registered `name` to be
  // published (its process made, or its failure), or for `name` to leave the registry; returns
  // the process of its latest start then (null when none was made).
  std::shared_ptr<platform::Process> awaitFirstStart(const std::string& name,
                                                     std::chrono::steady_clock::time_point deadline)
      EXCLUDES(mu_);
  // The command of the latest start of the registered `name`, if one was prepared.
  std::optional<platform::Command> command(const std::string& name) EXCLUDES(mu_);
  // The process of the latest start of the registered `name`; null before one was made.
  std::shared_ptr<platform::Process> process(const std::string& name) EXCLUDES(mu_);

 private:
  Mutex mu_;
  // Signalled whenever a start in flight publishes its outcome.
  CondVar startPublished_;
  Config settings_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<Child>> procs_ GUARDED_BY(mu_);
  // Every record whose supervisor thread still runs, registered or already stopped, in the
  // order they were registered.
  std::vector<std::shared_ptr<Child>> alive_ GUARDED_BY(mu_);
  std::string problem_ GUARDED_BY(mu_);
  BackupTime lastBackup_ GUARDED_BY(mu_);
  bool finalStop_ GUARDED_BY(mu_) = false;
  std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> ends_ GUARDED_BY(mu_);
  std::string caddyNotStarted_ GUARDED_BY(mu_);
  std::vector<std::uint16_t> portsLeftOut_ GUARDED_BY(mu_);
  std::string backupFailure_ GUARDED_BY(mu_);
};

}  // namespace kelmot::app
