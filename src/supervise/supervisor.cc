// The child supervisor: registry, supervisor threads, restart delays and stops.
#include "supervise/supervisor.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "app/log.h"
#include "platform/append_file.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/process.h"
#include "supervise/child_records.h"

namespace kelmot::supervise {

namespace {

using app::Child;
using std::chrono::steady_clock;

// How long a stop waits for a start in flight, and a new supervisor for the process of the
// one stopped before it.
constexpr auto kHandOverLimit = std::chrono::seconds(5);

// How long one step of a hand-over wait lasts at most before it reads the Env's clock again.
constexpr auto kClockStep = std::chrono::milliseconds(50);

// Waits until `done` holds or `deadline` has passed on the Env's clock, like every other
// timer of the program, so that a test that steps that clock ends the wait. `done(until)`
// waits itself, at most until `until` on the system's clock (on which the waits of Event and
// CondVar block), and says whether what it waits for has come; it is asked again in steps of
// at most kClockStep, and once more after the deadline. Returns the last answer.
template <class Done>
bool waitOnEnvClock(app::Env& env, steady_clock::time_point deadline, Done done) {
  for (;;) {
    const steady_clock::duration left = deadline - env.now();
    if (left <= steady_clock::duration::zero()) return done(steady_clock::now());
    if (done(steady_clock::now() + std::min<steady_clock::duration>(left, kClockStep))) {
      return true;
    }
  }
}

// Waits until `event` is set, at most until `deadline` on the Env's clock; returns whether it
// is set.
bool waitForEvent(app::Env& env, Event& event, steady_clock::time_point deadline) {
  return waitOnEnvClock(
      env, deadline, [&event](steady_clock::time_point until) { return event.waitUntil(until); });
}

// Waits, bounded, until the supervisors of earlier records of the same name have ended, so
// that a port the old process held is free before the new one starts.
void awaitPredecessors(app::Program& program, const Child& rec) {
  const auto deadline = program.env.now() + kHandOverLimit;
  for (const auto& other : program.state.aliveRecords(rec.name, &rec)) {
    (void)waitForEvent(program.env, other->finished, deadline);
  }
}

struct Attempt {
  bool stopped = false;  // the stop signal was seen while the process was being started
  std::string outcome;   // the restart line's outcome text
  steady_clock::duration ran{};
  steady_clock::time_point ended{};  // on the Env's clock
};

// Opens the child's log for a start: the `logs` folder is made again when it has gone (a
// family tidying up), and a log that still cannot be opened costs the child its output, not
// its run: the service matters more than its log. The reason reaches the program log once
// per start.
std::optional<platform::AppendFile> openChildLog(const std::string& dataDir,
                                                 const std::string& name) {
  const std::string logs = platform::joinPath({dataDir, "logs"});
  (void)platform::makeDirs(logs);
  auto log = platform::AppendFile::open(platform::joinPath({logs, name + ".log"}));
  if (!log) {
    app::log(name + " runs with its output discarded: " + log.error().message());
    return std::nullopt;
  }
  if (auto size = log->size(); size && *size > kLogLimit) {
    (void)log->truncate();
  }
  return std::move(*log);
}

// One pass of the loop: open the log, start the child, wait for its end.
Attempt runOnce(app::Program& program, Child& rec, const std::vector<std::string>& argv,
                const std::vector<std::string>& extraEnv) {
  Attempt attempt;
  app::Env& env = program.env;
  // A stop either is seen here, or comes after the mark and waits for this start to publish
  // its process, which it then ends. No stop can slip in between and return while a process
  // is still to come.
  if (!program.state.beginStart(rec)) {
    attempt.stopped = true;
    return attempt;
  }

  const std::string& dataDir = program.values.dataDir;
  std::optional<platform::AppendFile> log = openChildLog(dataDir, rec.name);
  platform::Command command;
  command.argv = argv;
  command.env = platform::childEnvironment(extraEnv);
  command.workDir = dataDir;
  command.hidden = true;
  command.group = childGroupName(dataDir, rec.name);
  program.state.setCommand(rec, command);
  env.beforeStart();

  const auto began = env.now();
  auto started = env.startProcess(command, log ? &*log : nullptr);
  if (started) {
    // Recorded before the stop can see the process, so that the stop's removal of the entry
    // comes after it.
    if (auto identity = (*started)->identity()) {
      recordChild(program, ChildRecord{rec.name, *identity, command.group});
    }
  }
  program.state.publishStart(rec, started ? *started : nullptr);
  if (!started) {
    attempt.outcome = started.error().message();
    attempt.ended = env.now();
    attempt.ran = attempt.ended - began;
    return attempt;
  }

  // A stop that came during the start waited for the process above and has ended it; it is
  // not let run (on Windows it is still suspended).
  const std::shared_ptr<platform::Process>& process = *started;
  if (rec.stop.isSet()) {
    process->kill();
    (void)process->wait();
    attempt.stopped = true;
    return attempt;
  }
  process->resume();
  attempt.outcome = platform::exitText(process->wait());
  attempt.ended = env.now();
  attempt.ran = attempt.ended - began;
  // The child and its group have ended; what of its tree escaped the group (a worker in a
  // session of its own) is ended too, before a new start needs the port it may hold.
  platform::endAdoptedProcesses(extraEnv);
  return attempt;
}

// The body of a supervisor thread: start, wait, log, delay, again, until stopped.
void superviseChild(app::Program& program, const std::shared_ptr<Child>& rec,
                    const std::vector<std::string>& argv,
                    const std::vector<std::string>& extraEnv) {
  awaitPredecessors(program, *rec);
  Backoff backoff;
  while (!rec->stop.isSet()) {
    Attempt attempt = runOnce(program, *rec, argv, extraEnv);
    if (attempt.stopped || rec->stop.isSet()) break;
    program.state.recordEnd(rec->name, attempt.ended);
    const std::chrono::seconds wait = backoff.next(attempt.ran);
    app::log(restartLine(rec->name, attempt.outcome, wait));
    if (program.env.waitOrStop(rec->stop, wait)) break;
  }
  program.state.childEnded(rec);
  rec->finished.set();
}

}  // namespace

Status run(app::Program& program, const std::string& name, const std::vector<std::string>& extraEnv,
           const std::vector<std::string>& argv) {
  std::shared_ptr<Child> rec = program.state.registerChild(name);
  if (!rec) {
    // Once the program is stopping, a start of any kind is refused, so that the stop, which
    // ends what is registered, cannot miss a child started behind it.
    if (program.state.finalStopBegun()) return Error(kStopping);
    return ok();
  }
  Status started = program.tasks.start(
      "the supervisor of " + name,
      [&program, rec, extraEnv, argv] { superviseChild(program, rec, argv, extraEnv); });
  if (!started) {
    // Nothing will ever start this record: take it back, so that a later start can succeed.
    (void)program.state.takeChild(name);
    program.state.childEnded(rec);
    rec->finished.set();
  }
  return started;
}

void stopProc(app::Program& program, const std::string& name) {
  std::shared_ptr<Child> rec = program.state.takeChild(name);
  if (!rec) return;
  rec->stop.set();
  // A start in flight has not yet published its process. The supervisor ends that process
  // itself once it sees the stop, but the caller may exit the program right after this
  // returns, so the process is waited for here and ended by this call.
  app::ProgramState& state = program.state;
  (void)waitOnEnvClock(program.env, program.env.now() + kHandOverLimit,
                       [&state, &rec](steady_clock::time_point until) {
                         (void)state.awaitStart(*rec, until);
                         return !state.startInFlight(*rec);
                       });
  std::shared_ptr<platform::Process> process = state.awaitStart(*rec, steady_clock::now());
  if (process) process->kill();
  forgetChild(program, name);
}

bool waitForSupervisorsToEnd(app::Program& program, const std::string& name,
                             std::chrono::milliseconds timeout) {
  const auto deadline = program.env.now() + timeout;
  bool all = true;
  for (const auto& rec : program.state.aliveRecords(name)) {
    all = waitForEvent(program.env, rec->finished, deadline) && all;
  }
  return all;
}

std::chrono::seconds Backoff::next(std::chrono::steady_clock::duration ran) {
  using std::chrono::seconds;
  const seconds wait = ran > seconds(600) ? seconds(1) : backoff_;
  backoff_ = wait < seconds(60) ? wait * 2 : wait;
  return wait;
}

std::string durationText(std::chrono::seconds d) {
  long long total = d.count();
  if (total == 0) return "0s";
  std::string sign;
  if (total < 0) {
    sign = "-";
    total = -total;
  }
  const long long hours = total / 3600;
  const long long minutes = total / 60 % 60;
  const long long secs = total % 60;
  if (hours > 0) {
    return sign + std::to_string(hours) + "h" + std::to_string(minutes) + "m" +
           std::to_string(secs) + "s";
  }
  if (minutes > 0) return sign + std::to_string(minutes) + "m" + std::to_string(secs) + "s";
  return sign + std::to_string(secs) + "s";
}

std::string restartLine(const std::string& name, const std::string& outcome,
                        std::chrono::seconds wait) {
  return name + " stopped (" + outcome + "); starting it again in " + durationText(wait);
}

}  // namespace kelmot::supervise
