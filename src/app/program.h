// The running program as every subsystem sees it: the world (`env`), the shared state
// (`state`), the owner of its background threads (`tasks`) and the two workers that apply
// desktop settings in order. Made once by start-up and passed down by reference; tests make
// their own over a fake Env.
//
//   app::SystemEnv env;
//   app::Program program(env);
//   supervise::startAll(program);
//   program.keepAwake(true);  // queued; applied on the keep-awake worker's thread
#pragma once

#include "app/env.h"
#include "app/program_state.h"
#include "base/event.h"
#include "base/serial_worker.h"
#include "base/task_runner.h"

namespace kelmot::app {

class Program {
 public:
  // Room in the queue of keep-awake requests (`awakeRequests`) and of sign-in entry changes.
  static constexpr std::size_t kQueueRoom = 4;

  // Starts the two workers; `env` must outlive the program.
  explicit Program(Env& environment);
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

  Env& env;
  ProgramState state;
  // Set when the program ends; tasks that run for the life of the program wait on it.
  Event ending;

 private:
  SerialWorker<bool> awakeRequests_;
  SerialWorker<bool> signInRequests_;

 public:
  // Declared after the workers so that it is destroyed (every task joined) before them: a task
  // may still queue a request as it ends. Its threads are made by the Env (makeThread).
  TaskRunner tasks;
};

}  // namespace kelmot::app
