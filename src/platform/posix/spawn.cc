// Fork and exec. Between fork and exec the child may only make async-signal-safe calls,
// since other threads of this program may have held locks (the allocator's among them) at
// the moment of the fork; everything it needs is prepared before.
#include "platform/posix/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/posix/system_error.h"

namespace kelmot::platform::posix {
namespace {

// What the child sends back through the report pipe when it cannot run the program.
enum class Stage : int { kSetup = 1, kChdir = 2, kExec = 3 };
struct Report {
  Stage stage;
  int err;
};

[[noreturn]] void fail(int report_fd, Stage stage) {
  const Report report{stage, errno};
  // Nothing more can be done if the parent is not listening.
  [[maybe_unused]] ssize_t n = ::write(report_fd, &report, sizeof report);
  _exit(127);
}

// Closes every descriptor from `first` on except `keep`.
void closeFrom(int first, int keep, int open_max) {
  bool done = true;
  if (keep > first &&
      close_range(static_cast<unsigned>(first), static_cast<unsigned>(keep - 1), 0) != 0) {
    done = false;
  }
  if (done && close_range(static_cast<unsigned>(keep + 1), ~0U, 0) != 0) done = false;
  if (done) return;
  // A kernel without close_range: close one by one up to the descriptor limit.
  for (int fd = first; fd < open_max; ++fd) {
    if (fd != keep) close(fd);
  }
}

[[noreturn]] void runChild(int in_fd, int out_fd, int report_fd, int open_max, bool own_group,
                           const char* workDir, const char* path, char* const* argv,
                           char* const* envp) {
  // Done before the program runs, so that whatever it starts is in the group from the first
  // moment and a stop of the group cannot miss it.
  if (own_group && setpgid(0, 0) != 0) fail(report_fd, Stage::kSetup);

  // The program starts with no blocked signal and default handling of every signal, whatever
  // this program's threads had arranged.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);

  // Copies above 2 first, so that no target below is overwritten before it is read.
  const int in_copy = fcntl(in_fd, F_DUPFD, 3);
  if (in_copy < 0) fail(report_fd, Stage::kSetup);
  const int out_copy = fcntl(out_fd, F_DUPFD, 3);
  if (out_copy < 0) fail(report_fd, Stage::kSetup);
  if (dup2(in_copy, 0) < 0 || dup2(out_copy, 1) < 0 || dup2(out_copy, 2) < 0) {
    fail(report_fd, Stage::kSetup);
  }
  // Close-on-exec alone would not do: another thread may have opened a descriptor without
  // it at any moment, and the child must see none of them.
  closeFrom(3, report_fd, open_max);

  if (workDir != nullptr && chdir(workDir) != 0) fail(report_fd, Stage::kChdir);
  execve(path, argv, envp);
  fail(report_fd, Stage::kExec);
}

// Collects pointers into `texts` for an argv- or environ-style array.
std::vector<char*> pointers(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (const std::string& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

void reapNow(pid_t pid) {
  int raw = 0;
  while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Result<pid_t> spawn(const Command& command, int output_fd, bool own_group) {
  if (command.argv.empty() || command.argv[0].empty()) return Error("fork/exec: no program given");
  const std::string& program = command.argv[0];
  const std::vector<char*> argv = pointers(command.argv);
  const std::vector<char*> envp = pointers(command.env);
  const char* workDir = command.workDir.empty() ? nullptr : command.workDir.c_str();

  rlimit limit{};
  int open_max = 1024;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    open_max = static_cast<int>(limit.rlim_cur > 1048576 ? 1048576 : limit.rlim_cur);
  }

  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return systemError("fork/exec", program, errno);
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    const int err = errno;
    close(null_fd);
    return systemError("fork/exec", program, err);
  }
  // The child moves its standard descriptors into 0, 1 and 2, so the report end must lie
  // above them even when this program runs without some of its own.
  if (report[1] < 3) {
    const int moved = fcntl(report[1], F_DUPFD_CLOEXEC, 3);
    const int err = errno;
    close(report[1]);
    if (moved < 0) {
      close(report[0]);
      close(null_fd);
      return systemError("fork/exec", program, err);
    }
    report[1] = moved;
  }

  const pid_t pid = fork();
  if (pid == 0) {
    runChild(null_fd, output_fd >= 0 ? output_fd : null_fd, report[1], open_max, own_group, workDir,
             program.c_str(), argv.data(), envp.data());
  }
  const int fork_err = errno;
  close(report[1]);
  close(null_fd);
  if (pid < 0) {
    close(report[0]);
    return systemError("fork/exec", program, fork_err);
  }

  // The pipe closes on a successful exec and so reads as empty; otherwise it carries why.
  Report failure{};
  ssize_t got = 0;
  do {
    got = read(report[0], &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  close(report[0]);
  if (got <= 0) return pid;

  reapNow(pid);
  if (got != static_cast<ssize_t>(sizeof failure))
    return Error("fork/exec " + program + ": start failed");
  if (failure.stage == Stage::kChdir) return systemError("chdir", command.workDir, failure.err);
  return systemError("fork/exec", program, failure.err);
}

}  // namespace kelmot::platform::posix
