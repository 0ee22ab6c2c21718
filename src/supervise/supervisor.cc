// The child supervisor: registry, supervisor threads, restart delays and stops.
#include "supervise/supervisor.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>

#include "app/log.h"
#include "platform/platform.h"
#include "supervise/child_records.h"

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
  bool stopped = false;  // the stop signal was seen while the process was being started
  std::string outcome;   // the restart line's outcome text
  steady_clock::duration ran{};
};

// Opens the child's log for a start: the `logs` folder is made again when it has gone (a
// family tidying up), and a log that still cannot be opened costs the child its output, not
// its run: the service matters more than its log. The reason reaches the program log once
// per start.
std::optional<platform::AppendFile> OpenChildLog(const std::string& name) {
  const std::string logs = platform::JoinPath({app::values.dataDir, "logs"});
  (void)platform::MakeDirs(logs);
  auto log = platform::AppendFile::Open(platform::JoinPath({logs, name + ".log"}));
  if (!log) {
    app::Log(name + " runs with its output discarded: " + log.error().message());
    return std::nullopt;
  }
  if (auto size = log->Size(); size && *size > kLogLimit) {
    (void)log->Truncate();
  }
  return std::move(*log);
}

// One pass of the loop: open the log, start the child, wait for its end.
Attempt RunOnce(child& rec, const std::vector<std::string>& argv,
                const std::vector<std::string>& extraEnv, SupervisorHooks& hooks)
    EXCLUDES(app::stateLock) {
  Attempt attempt;
  {
    // The stop test and the mark share one critical section: a stop either is seen here, or
    // comes after the mark and waits for this start to publish its process, which it then
    // ends. No stop can slip in between and return while a process is still to come.
    MutexLock lock(app::stateLock);
    if (rec.stop.IsSet()) {
      attempt.stopped = true;
      return attempt;
    }
    rec.starting = true;
  }

  std::optional<platform::AppendFile> log = OpenChildLog(rec.name);
  platform::Command command;
  command.argv = argv;
  command.env = platform::ChildEnvironment(extraEnv);
  command.work_dir = app::values.dataDir;
  command.hidden = true;
  command.group = ChildGroupName(app::values.dataDir, rec.name);
  {
    MutexLock lock(app::stateLock);
    rec.cmd = command;
  }
  hooks.Preparing();

  const auto began = hooks.Now();
  auto started = hooks.Start(command, log ? &*log : nullptr);
  if (started) {
    // Recorded before the stop can see the process, so that the stop's removal of the entry
    // comes after it.
    if (auto identity = (*started)->Identity()) {
      recordChild(ChildRecord{rec.name, *identity, command.group});
    }
  }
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

  // A stop that came during the start waited for the process above and has ended it; it is
  // not let run (on Windows it is still suspended).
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

void SupervisorHooks::Preparing() {}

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
  forgetChild(name);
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
