// The running program as every subsystem sees it: the world (`env`), the values fixed at start
// (`values`), the shared state (`state`), the owner of its background threads (`tasks`) and
// the two workers that apply desktop settings in order. Made once by start-up and passed down
// by reference; tests make their own over a fake Env and values of their own.
//
//   app::SystemEnv env;
//   app::Program program(env, valuesFromEnvironment());
//   supervise::startAll(program);
//   program.keepAwake(true);  // queued; applied on the keep-awake worker's thread
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "app/child_record.h"
#include "app/env.h"
#include "app/program_state.h"
#include "app/state.h"
#include "base/event.h"
#include "base/mutex.h"
#include "base/serial_worker.h"
#include "base/task_runner.h"

namespace kelmot::app {

class Program {
 public:
  // Room in the queue of keep-awake requests (`awakeRequests`) and of sign-in entry changes.
  static constexpr std::size_t kQueueRoom = 4;

  // Starts the two workers; `env` must outlive the program.
  Program(Env& environment, ProcessValues processValues);
  // Sets `ending`, waits for every task, then lets the workers apply what is still queued.
  // Supervised children must have been stopped (tests); the real program never gets here.
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Queues a keep-awake request (true holds the computer awake, false releases it) for the
  // worker that owns the system's power request (`awakeWorker`). Never waits, so it may be
  // called holding the state lock; requests are applied in the order they were queued.
  void keepAwake(bool on);
  // Queues a write (on) or removal (off) of the sign-in entry for its worker, which runs them
  // one after another, so the entry ends as the last request asks. A failed write logs
  // "start at sign-in: <failure> <output>"; a failed removal (such as removing an entry that
  // is not there) is silent. Never waits, like keepAwake.
  void setStartAtLogin(bool on);
  // Waits until both workers have applied every request queued so far (tests).
  void drainWorkers();
  // Waits until the sign-in worker has applied every request queued so far: a fix that
  // restores the entry answers once it is written. Never call it holding the state lock.
  void awaitSignInEntry();

  Env& env;
  // Ports, token, folders and version: fixed for the program's life, so read without a lock.
  const ProcessValues values;
  // When the program was made, on the system's monotonic clock (not the Env's, whose fakes
  // count their readings): the health check waits a while into a run before it holds a
  // missing nightly backup against it.
  const std::chrono::steady_clock::time_point startedAt;
  ProgramState state;
  // Set when the program ends; tasks that run for the life of the program wait on it.
  Event ending;

  // Locks that keep one kind of this program's operations from overlapping itself. Each is
  // taken before the state lock, never while holding it; where two nest, the order is
  // setupLock, stopLock, caddyLock, saveLock, recordsLock.
  //
  // A save, from reading what it saves to its rename (saveConfig, writeCaddyfile), so that of
  // two overlapping saves the later one also writes last and no two mix their ".new" file.
  Mutex saveLock;
  // Caddy's starts and restarts (supervise/caddy.h): two settings requests never interleave
  // their stops and starts.
  Mutex caddyLock;
  // A backup run (backup/backup.h): two runs never copy the database at the same moment.
  Mutex backupLock;
  // The first-time setup (console/setup_endpoint.h), for its whole run: two setups that both
  // passed the "already set up" check would otherwise both start the box and make accounts.
  Mutex setupLock;
  // The final stop (supervise::stopAll): of two racing stops (Stop and a stop signal) the
  // second returns, and so ends the process, only once the first has ended every child.
  Mutex stopLock;
  // The data folder that a setup of this run has already made sure held nothing from before.
  // After that, its content is this run's own (a box that a failed start left running may be
  // writing there), so it is neither moved nor checked again.
  std::string setupCheckedDataFolder GUARDED_BY(setupLock);
  // This run's children as children.json holds them (supervise/child_records.h). The lock is
  // held across a change and the save of the file, so the file always holds the last change.
  Mutex recordsLock;
  std::map<std::string, ChildRecord> childRecords GUARDED_BY(recordsLock);

 private:
  SerialWorker<bool> awakeRequests_;
  SerialWorker<bool> signInRequests_;

 public:
  // Declared after the workers so that it is destroyed (every task joined) before them: a task
  // may still queue a request as it ends. Its threads are made by the Env (makeThread).
  TaskRunner tasks;
};

}  // namespace kelmot::app
