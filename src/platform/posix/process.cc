// Child processes on Linux. A child is reaped by whoever first finds it ended (wait, waitFor,
// kill, identity or the end of its Process), under the Process's lock; kill signals only under
// that lock and only an unreaped child, so no caller can signal a pid that has been given back.
// No thread waits for a child whose Process lives; the Orphanage reaps those whose Process
// went first.
#include "platform/process.h"
#include "platform/append_file.h"
#include "platform/process_identity.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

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

// Writes one byte of value `value` to the pipe `fd`, whose reader may have gone, without
// letting SIGPIPE reach the process: the signal is blocked in this thread for the write, and
// one that the write raised is taken off before it is unblocked. A pipe has no MSG_NOSIGNAL.
void writeWithoutSigpipe(int fd, char value) {
  sigset_t pipeOnly, before;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &before);
  ssize_t n = 0;
  do {
    n = ::write(fd, &value, 1);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && errno == EPIPE && !sigismember(&before, SIGPIPE)) {
    const timespec now{0, 0};
    while (sigtimedwait(&pipeOnly, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// A descriptor that becomes readable when its process ends (pidfd_open); -1 on a kernel
// without it, where waits fall back to asking now and then.
int openPidFd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// Reaps the children whose Process went while their program still ran, so that none is left
// a zombie. Its one thread is made at the first such child, waits on the children's pidfds
// and on a wake-up descriptor, and is stopped and joined when the process ends normally
// (tests; the program itself ends with _Exit).
class Orphanage {
 public:
  static Orphanage& instance() {
    static Orphanage orphanage;
    return orphanage;
  }

  // Takes `pidfd` (of the unreaped child `pid`) and reaps the child once it has ended. A child
  // that cannot be taken (no thread can be made) is left as it is.
  void adopt(pid_t pid, int pidfd) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (wake_ < 0) {
      close(pidfd);
      return;
    }
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        close(pidfd);
        return;
      }
    }
    children_.emplace_back(pid, pidfd);
    wake();
  }

  ~Orphanage() {
    {
      MutexLock lock(mu_);
      stopping_ = true;
      wake();
    }
    if (thread_.joinable()) thread_.join();
    for (const auto& [pid, pidfd] : children_) close(pidfd);
    if (wake_ >= 0) close(wake_);
  }

  Orphanage(const Orphanage&) = delete;
  Orphanage& operator=(const Orphanage&) = delete;

 private:
  Orphanage() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  void wake() REQUIRES(mu_) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
  }

  void run() EXCLUDES(mu_) {
    std::vector<pollfd> watched;
    for (;;) {
      {
        MutexLock lock(mu_);
        if (stopping_) return;
        watched.assign(1, pollfd{wake_, POLLIN, 0});
        for (const auto& child : children_) watched.push_back(pollfd{child.second, POLLIN, 0});
      }
      if (poll(watched.data(), watched.size(), -1) < 0 && errno != EINTR) return;
      std::uint64_t drained = 0;
      [[maybe_unused]] const ssize_t n = ::read(wake_, &drained, sizeof drained);
      MutexLock lock(mu_);
      std::erase_if(children_, [](const std::pair<pid_t, int>& child) {
        if (waitpid(child.first, nullptr, WNOHANG) == 0) return false;
        posix::forgetChild(child.first);
        close(child.second);
        return true;
      });
    }
  }

  Mutex mu_;
  const int wake_;
  std::vector<std::pair<pid_t, int>> children_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_ GUARDED_BY(mu_);
};

class PosixProcess final : public Process {
 public:
  PosixProcess(pid_t pid, int release, int report, Command failedStart)
      : pid_(pid),
        pidfd_(openPidFd(pid)),
        report_(report),
        failedStart_(std::move(failedStart)),
        release_(release) {}

  // Reaps the child if it has ended. A child never released, or killed, ends at once and is
  // waited for (briefly); one that still runs its program runs on, and the Orphanage reaps it
  // when it ends.
  ~PosixProcess() override {
    bool ending = false;
    {
      MutexLock lock(mu_);
      // A child never released leaves without running its program.
      if (release_ >= 0) {
        close(release_);
        release_ = -1;
        ending = true;
      }
      ending = ending || killed_;
    }
    if (ending) (void)waitFor(std::chrono::seconds(2));
    bool reaped = false;
    {
      MutexLock lock(mu_);
      reaped = reapIfEnded();
    }
    if (!reaped && pidfd_ >= 0) {
      Orphanage::instance().adopt(pid_, pidfd_);
    } else if (pidfd_ >= 0) {
      close(pidfd_);
    }
    if (report_ >= 0) close(report_);
  }
  PosixProcess(const PosixProcess&) = delete;
  PosixProcess& operator=(const PosixProcess&) = delete;

  void resume() override {
    MutexLock lock(mu_);
    if (release_ < 0) return;
    // A child already ended (killed from outside, or by a stop) has closed the other end:
    // the write then fails, and must not end this program with SIGPIPE, whatever the
    // program's own handling of that signal (see writeWithoutSigpipe).
    writeWithoutSigpipe(release_, 1);
    close(release_);
    release_ = -1;
  }

  ExitStatus wait() override {
    for (;;) {
      awaitEnd(std::chrono::steady_clock::time_point::max());
      MutexLock lock(mu_);
      if (reapIfEnded()) return status_;
    }
  }

  bool waitFor(std::chrono::milliseconds timeout) override {
    awaitEnd(std::chrono::steady_clock::now() + timeout);
    MutexLock lock(mu_);
    return reapIfEnded();
  }

  // The child leads a group whose id is its pid. While the child is not reaped neither number
  // can go to another process, so the group and the child are signalled under the lock that
  // reaping takes. The child itself is signalled as well, in case it left the group.
  void kill() override {
    MutexLock lock(mu_);
    if (reapIfEnded()) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    killed_ = true;
  }

  std::optional<ProcessIdentity> identity() override {
    MutexLock lock(mu_);
    if (reapIfEnded()) return std::nullopt;
    return identifyProcess(pid_);
  }

  long id() const override { return pid_; }

  bool holds(long pid) override {
    MutexLock lock(mu_);
    if (pid <= 0 || reapIfEnded()) return false;
    return pid == pid_ || getpgid(static_cast<pid_t>(pid)) == pid_;
  }

 private:
  // Returns once the child has ended or `deadline` has passed, without reaping it: every
  // thread that waits is woken by the end, and the reaping is done under the lock.
  void awaitEnd(std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_) {
    using std::chrono::steady_clock;
    for (;;) {
      const auto now = steady_clock::now();
      int timeout = -1;
      if (deadline != steady_clock::time_point::max()) {
        if (now >= deadline) return;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        timeout = left > 60000 ? 60000 : static_cast<int>(left);
      }
      if (pidfd_ >= 0) {
        pollfd ended{pidfd_, POLLIN, 0};
        const int n = poll(&ended, 1, timeout);
        if (n > 0) return;
        if (n < 0 && errno != EINTR) return;
        continue;
      }
      // Without a pidfd: ask every 10 ms.
      siginfo_t info{};
      if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
          info.si_pid != 0) {
        return;
      }
      poll(nullptr, 0, timeout < 0 || timeout > 10 ? 10 : timeout);
    }
  }

  // Reaps the child if it has ended and returns whether it has (been reaped). Never waits.
  bool reapIfEnded() REQUIRES(mu_) {
    if (reaped_) return true;
    siginfo_t info{};
    int asked = 0;
    do {
      asked = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (asked != 0 && errno == EINTR);
    if (asked == 0 && info.si_pid == 0) return false;  // still running
    // Ended, and not yet reaped: what it left running in its group (a family server's worker
    // holding the port, say) goes with it, so that the next start finds the ports free. The
    // unreaped child keeps the group's id from going to anyone else until then.
    if (asked == 0) ::kill(-pid_, SIGKILL);
    int raw = 0;
    pid_t got = 0;
    do {
      got = waitpid(pid_, &raw, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == 0) return false;
    posix::forgetChild(pid_);
    // Only a program that lets the system discard its children (SIGCHLD ignored) loses the
    // status; the child has ended all the same.
    status_ = got == pid_ ? fromWaitStatus(raw) : ExitStatus{255, 0, {}};
    // The child has ended, so whatever it sent is in the pipe already (which is non-blocking:
    // a copy of the write end that another child holds for a moment must not make this wait).
    posix::Report report{};
    if (report_ >= 0) {
      ssize_t n = 0;
      do {
        n = read(report_, &report, sizeof report);
      } while (n < 0 && errno == EINTR);
      if (n == static_cast<ssize_t>(sizeof report)) {
        status_.startFailure = posix::reportedFailure(failedStart_, report).message();
      }
    }
    reaped_ = true;
    return true;
  }

  const pid_t pid_;
  const int pidfd_;
  // Where the held child says why its program could not run; read once it has ended.
  const int report_;
  // The program and working folder, for the text of a failed start.
  const Command failedStart_;
  Mutex mu_;
  // Until the child is reaped, its pid (and its group's id) cannot go to another process, so
  // whoever holds the lock and finds it unreaped may signal it.
  bool reaped_ GUARDED_BY(mu_) = false;
  bool killed_ GUARDED_BY(mu_) = false;
  ExitStatus status_ GUARDED_BY(mu_);
  // The write end of the held child's release pipe, until resume() (or the end of this
  // object) closes it.
  int release_ GUARDED_BY(mu_);
};

}  // namespace

void endAdoptedProcesses(const std::vector<std::string>& marks) {
  if (marks.empty()) return;
  posix::forEachAdoptedChild([&marks](pid_t pid, char state) {
    if (state == 'Z') return;
    const std::vector<std::string> env = processEnvironment(pid);
    for (const std::string& mark : marks) {
      if (std::find(env.begin(), env.end(), mark) == env.end()) return;
    }
    // An unreaped child of ours: neither its id nor the group it leads can be anyone else's.
    if (getpgid(pid) == pid) ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  });
}

Result<std::shared_ptr<Process>> Process::start(const Command& command, const AppendFile* output) {
  // Held until resume(): the caller records the child before any of its program runs, and a
  // child whose caller dies first never runs at all.
  auto spawned = posix::spawn(command, output != nullptr ? output->native() : -1,
                              /*ownGroup=*/true, /*held=*/true);
  if (!spawned) return std::move(spawned).error();
  fcntl(spawned->report, F_SETFL, O_NONBLOCK);
  Command failedStart;
  failedStart.argv = {command.argv[0]};
  failedStart.workDir = command.workDir;
  return std::shared_ptr<Process>(std::make_shared<PosixProcess>(
      spawned->pid, spawned->release, spawned->report, std::move(failedStart)));
}

Captured runAndCapture(const Command& command) {
  Captured captured;
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    captured.status =
        posix::systemError("fork/exec", command.argv.empty() ? "" : command.argv[0], errno);
    return captured;
  }
  auto spawned = posix::spawn(command, pipeFds[1], /*ownGroup=*/false, /*held=*/false);
  close(pipeFds[1]);
  if (!spawned) {
    close(pipeFds[0]);
    captured.status = std::move(spawned).error();
    return captured;
  }
  const pid_t* pid = &spawned->pid;
  // One pipe for both streams keeps the child's output in the order it wrote it.
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    captured.output.append(buffer, static_cast<std::size_t>(n));
  }
  close(pipeFds[0]);
  int raw = 0;
  pid_t got = 0;
  do {
    got = waitpid(*pid, &raw, 0);
  } while (got < 0 && errno == EINTR);
  posix::forgetChild(*pid);
  const std::string text = got == *pid ? exitText(fromWaitStatus(raw)) : exitText({255, 0, {}});
  if (text != "<nil>") captured.status = Error(text);
  return captured;
}

}  // namespace kelmot::platform
