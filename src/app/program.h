// The running program as every subsystem sees it: the world (`env`), the values fixed at start
// (`values`), the shared state (`state`), the operations that must not overlap themselves
// (`operations`), this run's child records (`childRecords`), the owner of its background
// threads (`tasks`) and the two workers that apply desktop settings in order. It holds no lock
// of its own: each lock is private to the object whose operations take it. Made once by
// start-up and passed down by reference; tests make their own over a fake Env and values of
// their own.
//
//   app::SystemEnv env;
//   app::Program program(env, valuesFromEnvironment());
//   supervise::startAll(program);
//   program.keepAwake(true);  // queued; applied on the keep-awake worker's thread
#pragma once

#include <chrono>
#include <string>

#include "app/child_records_file.h"
#include "app/env.h"
#include "app/operations.h"
#include "app/program_state.h"
#include "app/state.h"
#include "base/error.h"
#include "base/event.h"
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

  // The operations that must not overlap themselves, each behind its own lock.
  Operations operations;
  // This run's children as children.json in the data folder holds them
  // (supervise/child_records.h).
  ChildRecordsFile childRecords;

 private:
  SerialWorker<bool> awakeRequests_;
  SerialWorker<bool> signInRequests_;

 public:
  // Declared after the workers so that it is destroyed (every task joined) before them: a task
  // may still queue a request as it ends. Its threads are made by the Env (makeThread).
  TaskRunner tasks;
};

// Writes a copy of the program's settings to config.json through config.json.new, flushed and
// renamed in one step (app/durable_file.h). Overlapping saves are serialized (the
// operations' save), and the file that stays holds the settings as the last save found them.
// Must not be called with the state lock held. The error names the operation, the file and
// the system's reason; once the rename has replaced config.json the save has succeeded (a
// folder that cannot be flushed afterwards is logged). The program's settings are read from
// `program.state` and the file is written through `program.env`.
Status saveConfig(Program& program);

}  // namespace kelmot::app
