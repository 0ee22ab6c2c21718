// The operations of this program that must not overlap themselves, each behind its own lock,
// which only the operation below takes: a save of a whole file, a change of Caddy, a backup
// run, the first-time setup and the final stop. Each runs the caller's body with its lock
// held and returns what the body returns.
//
// Every one of these locks is taken before the state lock (ProgramState), never while
// holding it, and before the lock of this run's child records (ChildRecordsFile), which
// nests none. Where two of them nest, they are taken in the order setup, stop, caddy, save;
// the declarations below say so to clang's thread-safety analysis, so a body that takes them
// the other way round is refused where the analysis can follow it.
//
//   Status saved = program.operations.save([&] { return app::saveFile(env, path, text); });
//   program.operations.caddyChange([&] { stopProc(program, "caddy"); ... });
#pragma once

#include <string>
#include <utility>

#include "base/mutex.h"

namespace kelmot::app {

class Operations {
 public:
  // A save, from reading what it saves to its rename (saveConfig, writeCaddyfile, the
  // confirmed addresses), so that of two overlapping saves the later one also writes last
  // and no two mix their ".new" file.
  template <class Body>
  decltype(auto) save(Body&& body) EXCLUDES(save_) {
    MutexLock lock(save_);
    return std::forward<Body>(body)();
  }

  // Caddy's starts and restarts (supervise/caddy.h): two settings requests never interleave
  // their stops and starts.
  template <class Body>
  decltype(auto) caddyChange(Body&& body) EXCLUDES(caddy_) {
    MutexLock lock(caddy_);
    return std::forward<Body>(body)();
  }

  // A backup run (backup/backup.h): two runs never copy the database at the same moment.
  template <class Body>
  decltype(auto) backupRun(Body&& body) EXCLUDES(backup_) {
    MutexLock lock(backup_);
    return std::forward<Body>(body)();
  }

  // The first-time setup (console/setup_endpoint.h), for its whole run: two setups that both
  // passed the "already set up" check would otherwise both start the box and make accounts.
  // The body is given the data folder that a setup of this run has already made sure held
  // nothing from before (empty until then), to read and to set. After that, its content is
  // this run's own (a box that a failed start left running may be writing there), so it is
  // neither moved nor checked again.
  template <class Body>
  decltype(auto) setupRun(Body&& body) EXCLUDES(setup_) {
    MutexLock lock(setup_);
    return std::forward<Body>(body)(checkedDataFolder_);
  }

  // The final stop (supervise::stopAll): of two racing stops (Stop and a stop signal) the
  // second returns, and so ends the process, only once the first has ended every child.
  template <class Body>
  decltype(auto) finalStop(Body&& body) EXCLUDES(stop_) {
    MutexLock lock(stop_);
    return std::forward<Body>(body)();
  }

 private:
  Mutex setup_ ACQUIRED_BEFORE(stop_, caddy_, save_);
  Mutex stop_ ACQUIRED_BEFORE(caddy_, save_);
  Mutex caddy_ ACQUIRED_BEFORE(save_);
  Mutex save_;
  // Nests none of the others, and none is taken around it.
  Mutex backup_;
  std::string checkedDataFolder_ GUARDED_BY(setup_);
};

}  // namespace kelmot::app
