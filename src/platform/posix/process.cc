// Child processes on Linux. Each started child has one reaper thread that waits for its end
// and publishes how it ended; wait, waitFor and kill only look at what the reaper published,
// under one lock, so no caller can signal a pid that has already been given back.
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/mutex.h"
#include "platform/posix/spawn.h"
#include "platform/posix/system_error.h"

namespace kelmot::platform {
namespace {

ExitStatus fromWaitStatus(int raw) {
  ExitStatus status;
  if (WIFSIGNALED(raw)) {
    status.signal = WTERMSIG(raw);
  } else if (WIFEXITED(raw)) {
    status.code = static_cast<unsigned long>(WEXITSTATUS(raw));
  }
  return status;
}

// What the reaper thread and the Process object share; it lives as long as either.
struct ChildState {
  ChildState(pid_t p, int report_fd, Command failed_start)
      : pid(p), report(report_fd), program(std::move(failed_start)) {}
  ~ChildState() {
    if (report >= 0) close(report);
  }
  ChildState(const ChildState&) = delete;
  ChildState& operator=(const ChildState&) = delete;
  const pid_t pid;
  // Where the child says why its program could not run; read by the reaper once it has ended.
  const int report;
  // The program and working folder, for the text of a failed start.
  const Command program;
  Mutex mu;
  CondVar ended;
  bool reaped GUARDED_BY(mu) = false;
  ExitStatus status GUARDED_BY(mu);
};

// Waits for the child's end, then reaps it under the lock. Waiting with WNOWAIT leaves the
// child a zombie until then, so its pid cannot be reused while kill may still send to it.
void reap(const std::shared_ptr<ChildState>& state) {
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(state->pid), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  // The child has ended, so whatever it sent is in the pipe already; a copy of the write end
  // that another child holds for a moment must not make this wait.
  std::string startFailure;
  posix::Report report{};
  if (state->report >= 0) {
    ssize_t n = 0;
    do {
      n = read(state->report, &report, sizeof report);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof report)) {
      startFailure = posix::reportedFailure(state->program, report).message();
    }
  }
  MutexLock lock(state->mu);
  int raw = 0;
  pid_t got = 0;
  do {
    got = waitpid(state->pid, &raw, 0);
  } while (got < 0 && errno == EINTR);
  // Only a program that lets the system discard its children (SIGCHLD ignored) loses the
  // status; the child has ended all the same.
  state->status = got == state->pid ? fromWaitStatus(raw) : ExitStatus{255, 0, {}};
  state->status.startFailure = std::move(startFailure);
  state->reaped = true;
  state->ended.notifyAll();
}

class PosixProcess final : public Process {
 public:
  PosixProcess(std::shared_ptr<ChildState> state, int release)
      : state_(std::move(state)), release_(release) {}
  ~PosixProcess() override {
    // A child never released leaves without running its program.
    MutexLock lock(releaseLock_);
    if (release_ >= 0) close(release_);
  }
  PosixProcess(const PosixProcess&) = delete;
  PosixProcess& operator=(const PosixProcess&) = delete;

  void resume() override {
    MutexLock lock(releaseLock_);
    if (release_ < 0) return;
    const char go = 1;
    // A child already killed does not read it; nothing else can go wrong that matters.
    [[maybe_unused]] const ssize_t n = ::write(release_, &go, 1);
    close(release_);
    release_ = -1;
  }

  ExitStatus wait() override {
    ChildState& s = *state_;
    MutexLock lock(s.mu);
    s.ended.wait(s.mu, [&s]() REQUIRES(s.mu) { return s.reaped; });
    return s.status;
  }

  bool waitFor(std::chrono::milliseconds timeout) override {
    ChildState& s = *state_;
    MutexLock lock(s.mu);
    return s.ended.waitUntil(s.mu, std::chrono::steady_clock::now() + timeout,
                             [&s]() REQUIRES(s.mu) { return s.reaped; });
  }

  // The child leads a group whose id is its pid. While the child is not reaped neither number
  // can go to another process, so the group and the child are signalled under the lock that
  // the reaper takes to reap. The child itself is signalled as well, in case it left the group.
  void kill() override {
    ChildState& s = *state_;
    MutexLock lock(s.mu);
    if (s.reaped) return;
    ::kill(-s.pid, SIGKILL);
    ::kill(s.pid, SIGKILL);
  }

  std::optional<ProcessIdentity> identity() override {
    ChildState& s = *state_;
    MutexLock lock(s.mu);
    if (s.reaped) return std::nullopt;
    return identifyProcess(s.pid);
  }

  long id() const override { return state_->pid; }

 private:
  const std::shared_ptr<ChildState> state_;
  Mutex releaseLock_;
  // The write end of the held child's release pipe, until resume() (or the end of this
  // object) closes it.
  int release_ GUARDED_BY(releaseLock_);
};

}  // namespace

Result<std::shared_ptr<Process>> Process::start(const Command& command, const AppendFile* output) {
  // Held until resume(): the caller records the child before any of its program runs, and a
  // child whose caller dies first never runs at all.
  auto spawned = posix::spawn(command, output != nullptr ? output->native() : -1,
                              /*own_group=*/true, /*held=*/true);
  if (!spawned) return std::move(spawned).error();
  const pid_t pid = spawned->pid;
  // Read by the reaper only once the child has ended; it must not wait for anyone else.
  fcntl(spawned->report, F_SETFL, O_NONBLOCK);
  Command failed_start;
  failed_start.argv = {command.argv[0]};
  failed_start.workDir = command.workDir;
  auto state = std::make_shared<ChildState>(pid, spawned->report, std::move(failed_start));
  auto process = std::make_shared<PosixProcess>(state, spawned->release);
  try {
    // The reaper owns a share of the state, so a child is reaped even when nobody waits.
    std::thread(reap, state).detach();
  } catch (const std::system_error& e) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int raw = 0;
    while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    return Error("fork/exec " + command.argv[0] + ": " + posix::errnoText(e.code().value()));
  }
  return std::shared_ptr<Process>(std::move(process));
}

Captured runAndCapture(const Command& command) {
  Captured captured;
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    captured.status =
        posix::systemError("fork/exec", command.argv.empty() ? "" : command.argv[0], errno);
    return captured;
  }
  auto spawned = posix::spawn(command, pipe_fds[1], /*own_group=*/false, /*held=*/false);
  close(pipe_fds[1]);
  if (!spawned) {
    close(pipe_fds[0]);
    captured.status = std::move(spawned).error();
    return captured;
  }
  const pid_t* pid = &spawned->pid;
  // One pipe for both streams keeps the child's output in the order it wrote it.
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    captured.output.append(buffer, static_cast<std::size_t>(n));
  }
  close(pipe_fds[0]);
  int raw = 0;
  pid_t got = 0;
  do {
    got = waitpid(*pid, &raw, 0);
  } while (got < 0 && errno == EINTR);
  const std::string text = got == *pid ? exitText(fromWaitStatus(raw)) : exitText({255, 0, {}});
  if (text != "<nil>") captured.status = Error(text);
  return captured;
}

void launch(std::string_view program, const std::vector<std::string>& args, bool hidden) {
  auto path = findSystemProgram(program);
  if (!path) return;
  Command command;
  command.argv.push_back(*path);
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.env = environment();
  command.hidden = hidden;
  // The reaper thread started with the process collects it; nobody waits here.
  if (auto started = Process::start(command, nullptr)) (*started)->resume();
}

}  // namespace kelmot::platform
