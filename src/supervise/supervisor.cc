// The child supervisor: registry, supervisor threads, restart delays and stops.
#include "supervise/supervisor.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>

#include "app/log.h"
#include "platform/platform.h"

namespace kelmot::supervise {

std::map<std::string, std::shared_ptr<child>> procs;

namespace {

using std::chrono::steady_clock;

// How long a stop waits for a start in flight, and a new supervisor for the process of the
// one stopped before it.
constexpr auto kHandOverLimit = std::chrono::seconds(5);

// Every record whose supervisor thread still runs, registered or already stopped.
std::vector<std::shared_ptr<child>> alive GUARDED_BY(app::stateLock);

// Signalled under stateLock whenever a start in flight publishes its outcome.
CondVar startPublished;

SupervisorHooks systemHooks;
std::atomic<SupervisorHooks*> testHooks{nullptr};

// Waits, bounded, until the supervisors of earlier records of the same name have ended, so
// that a port the old process held is free before the new one starts.
void AwaitPredecessors(const std::shared_ptr<child>& rec) EXCLUDES(app::stateLock) {
  std::vector<std::shared_ptr<child>> earlier;
  {
    MutexLock lock(app::stateLock);
    for (const auto& other : alive) {
      if (other == rec) break;  // records made after this one wait for it, not it for them
      if (other->name == rec->name) earlier.push_back(other);
    }
  }
  const auto deadline = steady_clock::now() + kHandOverLimit;
  for (const auto& other : earlier) other->finished.WaitUntil(deadline);
}

struct Attempt {
  bool stopped = false;    // the stop signal was seen while the process was being started
  std::string outcome;     // the restart line's outcome text
  steady_clock::duration ran{};
};

// One pass of the loop: open the log, start the child, wait for its end.
Attempt RunOnce(child& rec, const std::vector<std::string>& argv,
                const std::vector<std::string>& extraEnv, SupervisorHooks& hooks)
    EXCLUDES(app::stateLock) {
  Attempt attempt;
  const std::string logPath =
      platform::JoinPath({app::values.dataDir, "logs", rec.name + ".log"});
  auto log = platform::AppendFile::Open(logPath);
  if (!log) {
    // Running the child with its output thrown away would hide why it fails; an unopenable
    // log counts as a failed start, so the reason reaches the program log instead.
    attempt.outcome = log.error().message();
    return attempt;
  }
  if (auto size = log->Size(); size && *size > kLogLimit) {
    (void)log->Truncate();
  }

  platform::Command command;
  command.argv = argv;
  command.env = platform::ChildEnvironment(extraEnv);
  command.work_dir = app::values.dataDir;
  command.hidden = true;
  {
    MutexLock lock(app::stateLock);
    rec.cmd = command;
    rec.starting = true;
  }

  const auto began = hooks.Now();
  auto started = hooks.Start(command, &*log);
  {
    MutexLock lock(app::stateLock);
    rec.starting = false;
    if (started) rec.process = *started;
    startPublished.NotifyAll();
  }
  if (!started) {
    attempt.outcome = started.error().message();
    attempt.ran = hooks.Now() - began;
    return attempt;
  }

  // The process is published now, so a stop from here on finds it; a stop that came before
  // could not, and is honoured here: the process is ended before it has run (on Windows it
  // is still suspended).
  const std::shared_ptr<platform::Process>& process = *started;
  if (rec.stop.IsSet()) {
    process->Kill();
    (void)process->Wait();
    attempt.stopped = true;
    return attempt;
  }
  process->Resume();
  attempt.outcome = platform::ExitText(process->Wait());
  attempt.ran = hooks.Now() - began;
  return attempt;
}

// The body of a supervisor thread: start, wait, log, delay, again, until stopped.
void superviseChild(const std::string& name, const std::vector<std::string>& argv,
                    const std::vector<std::string>& extraEnv, const std::shared_ptr<child>& rec,
                    SupervisorHooks& hooks) EXCLUDES(app::stateLock) {
  AwaitPredecessors(rec);
  Backoff backoff;
  while (!rec->stop.IsSet()) {
    Attempt attempt = RunOnce(*rec, argv, extraEnv, hooks);
    if (attempt.stopped || rec->stop.IsSet()) break;
    const std::chrono::seconds wait = backoff.Next(attempt.ran);
    app::Log(RestartLine(name, attempt.outcome, wait));
    if (hooks.Delay(rec->stop, wait)) break;
  }
  {
    MutexLock lock(app::stateLock);
    alive.erase(std::remove(alive.begin(), alive.end(), rec), alive.end());
  }
  rec->finished.Set();
}

}  // namespace

void Event::Set() {
  MutexLock lock(mu_);
  set_ = true;
  cv_.NotifyAll();
}

bool Event::IsSet() {
  MutexLock lock(mu_);
  return set_;
}

bool Event::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(mu_);
  return cv_.WaitUntil(mu_, deadline, [this]() REQUIRES(mu_) { return set_; });
}

std::chrono::steady_clock::time_point SupervisorHooks::Now() { return steady_clock::now(); }

bool SupervisorHooks::Delay(Event& stop, std::chrono::steady_clock::duration wait) {
  return stop.WaitUntil(steady_clock::now() + wait);
}

Result<std::shared_ptr<platform::Process>> SupervisorHooks::Start(
    const platform::Command& command, const platform::AppendFile* output) {
  return platform::Process::Start(command, output);
}

void SetSupervisorHooksForTesting(SupervisorHooks* hooks) { testHooks.store(hooks); }

void run(const std::string& name, const std::vector<std::string>& extraEnv,
         const std::vector<std::string>& argv) {
  auto rec = std::make_shared<child>();
  rec->name = name;
  {
    MutexLock lock(app::stateLock);
    if (procs.count(name) != 0) return;
    procs[name] = rec;
    alive.push_back(rec);
  }
  SupervisorHooks* hooks = testHooks.load();
  if (hooks == nullptr) hooks = &systemHooks;
  std::thread([name, extraEnv, argv, rec, hooks] {
    superviseChild(name, argv, extraEnv, rec, *hooks);
  }).detach();
}

void stopProc(const std::string& name) {
  std::shared_ptr<child> rec;
  {
    MutexLock lock(app::stateLock);
    auto it = procs.find(name);
    if (it == procs.end()) return;
    rec = it->second;
    procs.erase(it);
  }
  rec->stop.Set();

  std::shared_ptr<platform::Process> process;
  {
    MutexLock lock(app::stateLock);
    // A start in flight has not yet published its process. The supervisor ends that process
    // itself once it sees the stop, but the caller may exit the program right after this
    // returns, so the process is waited for here and ended by this call.
    startPublished.WaitUntil(app::stateLock, steady_clock::now() + kHandOverLimit,
                             [&rec]() REQUIRES(app::stateLock) { return !rec->starting; });
    if (rec->cmd) process = rec->process;
  }
  if (process) process->Kill();
}

bool IsRegistered(const std::string& name) { return procs.count(name) != 0; }

bool WaitForSupervisorsToEnd(const std::string& name, std::chrono::milliseconds timeout) {
  std::vector<std::shared_ptr<child>> running;
  {
    MutexLock lock(app::stateLock);
    for (const auto& rec : alive) {
      if (rec->name == name) running.push_back(rec);
    }
  }
  const auto deadline = steady_clock::now() + timeout;
  bool all = true;
  for (const auto& rec : running) all = rec->finished.WaitUntil(deadline) && all;
  return all;
}

std::chrono::seconds Backoff::Next(std::chrono::steady_clock::duration ran) {
  using std::chrono::seconds;
  const seconds wait = ran > seconds(600) ? seconds(1) : backoff_;
  backoff_ = wait < seconds(60) ? wait * 2 : wait;
  return wait;
}

std::string DurationText(std::chrono::seconds d) {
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

std::string RestartLine(const std::string& name, const std::string& outcome,
                        std::chrono::seconds wait) {
  return name + " stopped (" + outcome + "); starting it again in " + DurationText(wait);
}

}  // namespace kelmot::supervise
