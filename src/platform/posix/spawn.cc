// Fork and exec, for spawn.h (internal to the POSIX platform layer). Between fork and exec the
// child may only make async-signal-safe calls, since other threads of this program may have
// held locks (the allocator's among them) at the moment of the fork; everything it needs is
// prepared before.
#include "platform/posix/spawn.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/system_error.h"
#include "platform/process.h"

namespace kelmot::platform::posix {
namespace {

enum Stage : int { kSetup = 1, kChdir = 2, kExec = 3 };

[[noreturn]] void fail(int reportFd, int stage) {
  const Report report{stage, errno};
  // Nothing more can be done if the parent is not listening.
  [[maybe_unused]] ssize_t n = ::write(reportFd, &report, sizeof report);
  _exit(127);
}

// Closes every descriptor from `first` on except `keep` and `keepToo` (either may be -1).
void closeFrom(int first, int keep, int keepToo, int openMax) {
  const int low = keep < keepToo ? keep : keepToo;
  const int high = keep < keepToo ? keepToo : keep;
  bool done = true;
  int from = first;
  for (const int kept : {low, high}) {
    if (kept < from) continue;
    if (kept > from &&
        close_range(static_cast<unsigned>(from), static_cast<unsigned>(kept - 1), 0) != 0) {
      done = false;
    }
    from = kept + 1;
  }
  if (done && close_range(static_cast<unsigned>(from), ~0U, 0) != 0) done = false;
  if (done) return;
  // A kernel without close_range: close one by one up to the descriptor limit.
  for (int fd = first; fd < openMax; ++fd) {
    if (fd != keep && fd != keepToo) close(fd);
  }
}

[[noreturn]] void runChild(int inFd, int outFd, int reportFd, int releaseFd, int openMax,
                           bool ownGroup, const char* workDir, const char* path, char* const* argv,
                           char* const* envp) {
  // The descriptors come first, before anything else of the set-up: until they are closed,
  // this child holds whatever the program had open (the console's listening socket among
  // them), and a child stopped or held up in that moment would keep the console port from the
  // program's next start. Copies above 2 first, so that no target below is overwritten before
  // it is read. Close-on-exec alone would not do: another thread may have opened a descriptor
  // without it at any moment, and the child must see none of them.
  const int inCopy = fcntl(inFd, F_DUPFD, 3);
  if (inCopy < 0) fail(reportFd, kSetup);
  const int outCopy = fcntl(outFd, F_DUPFD, 3);
  if (outCopy < 0) fail(reportFd, kSetup);
  if (dup2(inCopy, 0) < 0 || dup2(outCopy, 1) < 0 || dup2(outCopy, 2) < 0) {
    fail(reportFd, kSetup);
  }
  closeFrom(3, reportFd, releaseFd, openMax);

  // Done before the program runs, so that whatever it starts is in the group from the first
  // moment and a stop of the group cannot miss it.
  if (ownGroup && setpgid(0, 0) != 0) fail(reportFd, kSetup);

  // The program starts with no blocked signal and default handling of every signal, whatever
  // this program's threads had arranged (SIGPIPE, which this program ignores, among them).
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);

  if (workDir != nullptr && chdir(workDir) != 0) fail(reportFd, kChdir);
  if (releaseFd >= 0) {
    // Held: say so, then wait for the byte that lets the program run. Without it (the parent
    // closed its end, or died) the child leaves before anything of its program has run.
    const Report held{kStageHeld, 0};
    if (::write(reportFd, &held, sizeof held) != static_cast<ssize_t>(sizeof held)) _exit(127);
    char go = 0;
    ssize_t n = 0;
    do {
      n = ::read(releaseFd, &go, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) _exit(127);
    close(releaseFd);
  }
  execve(path, argv, envp);
  fail(reportFd, kExec);
}

// Collects pointers into `texts` for an argv- or environ-style array.
std::vector<char*> pointers(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (const std::string& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// The children spawn made and nobody has reaped yet, each with the number of times its id
// was handed out (an id reaped and given again before it was forgotten counts twice).
class OwnChildren {
 public:
  static OwnChildren& instance() {
    // Never destroyed: a child may be reaped while the program ends.
    static auto* children = new OwnChildren;
    return *children;
  }
  Mutex mu;
  std::map<pid_t, int> pids GUARDED_BY(mu);
};

// The parent and state of process `pid` from /proc/<pid>/stat; false when it is gone.
bool parentAndState(const char* pid, pid_t& parent, char& state) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%s/stat", pid);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[1024];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  // The program's name in parentheses may hold anything; the fields after the last ')' are
  // plain: state, then the parent's id.
  const char* closeParen = std::strrchr(text, ')');
  int parentId = 0;
  if (closeParen == nullptr || std::sscanf(closeParen + 1, " %c %d", &state, &parentId) != 2) {
    return false;
  }
  parent = static_cast<pid_t>(parentId);
  return true;
}

void reapNow(pid_t pid) {
  int raw = 0;
  while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  forgetChild(pid);
}

bool makePipe(Descriptor& readEnd, Descriptor& writeEnd) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  return true;
}

bool moveAboveStandard(Descriptor& fd) {
  if (fd.get() >= 3) return true;
  const int moved = fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  fd.reset(moved);
  return true;
}

}  // namespace

void forgetChild(pid_t pid) {
  OwnChildren& own = OwnChildren::instance();
  MutexLock lock(own.mu);
  const auto found = own.pids.find(pid);
  if (found != own.pids.end() && --found->second <= 0) own.pids.erase(found);
}

void forEachAdoptedChild(const std::function<void(pid_t pid, char state)>& visit) {
  OwnChildren& own = OwnChildren::instance();
  MutexLock lock(own.mu);
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return;
  const pid_t self = getpid();
  while (const dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    pid_t parent = 0;
    char state = '?';
    if (!parentAndState(entry->d_name, parent, state) || parent != self) continue;
    const auto pid = static_cast<pid_t>(std::strtol(entry->d_name, nullptr, 10));
    if (own.pids.count(pid) == 0) visit(pid, state);
  }
  closedir(proc);
}

void reapAdoptedChildren() {
  forEachAdoptedChild([](pid_t pid, char state) {
    if (state == 'Z') (void)waitpid(pid, nullptr, WNOHANG);
  });
}

Error reportedFailure(const Command& command, const Report& report) {
  if (report.stage == kChdir) return systemError("chdir", command.workDir, report.err);
  return systemError("fork/exec", command.argv.empty() ? "" : command.argv[0], report.err);
}

Result<Spawned> spawn(const Command& command, int outputFd, bool ownGroup, bool held) {
  if (command.argv.empty() || command.argv[0].empty()) return Error("fork/exec: no program given");
  const std::string& program = command.argv[0];
  const std::vector<char*> argv = pointers(command.argv);
  const std::vector<char*> envp = pointers(command.env);
  const char* workDir = command.workDir.empty() ? nullptr : command.workDir.c_str();

  rlimit limit{};
  int openMax = 1024;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    openMax = static_cast<int>(limit.rlim_cur > 1048576 ? 1048576 : limit.rlim_cur);
  }

  Descriptor nullFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!nullFd.valid()) return systemError("fork/exec", program, errno);
  Descriptor reportRead, reportWrite, releaseRead, releaseWrite;
  if (!makePipe(reportRead, reportWrite)) return systemError("fork/exec", program, errno);
  if (held && !makePipe(releaseRead, releaseWrite)) {
    return systemError("fork/exec", program, errno);
  }
  // The child moves its standard descriptors into 0, 1 and 2, so the ends it keeps must lie
  // above them even when this program runs without some of its own.
  if (!moveAboveStandard(reportWrite) || (held && !moveAboveStandard(releaseRead))) {
    return systemError("fork/exec", program, errno);
  }

  // The fork and the note of the child share one critical section with the search for
  // adopted children, so that this child is never taken for one.
  OwnChildren& own = OwnChildren::instance();
  own.mu.lock();
  const pid_t pid = fork();
  if (pid == 0) {
    runChild(nullFd.get(), outputFd >= 0 ? outputFd : nullFd.get(), reportWrite.get(),
             releaseRead.get(), openMax, ownGroup, workDir, program.c_str(), argv.data(),
             envp.data());
  }
  const int forkErr = errno;
  if (pid > 0) ++own.pids[pid];
  own.mu.unlock();
  reportWrite.reset();
  releaseRead.reset();
  nullFd.reset();
  if (pid < 0) return systemError("fork/exec", program, forkErr);

  // Without holding, the pipe closes on a successful exec and so reads as empty; otherwise it
  // carries why. A held child first says that it waits.
  Report report{};
  ssize_t got = 0;
  do {
    got = read(reportRead.get(), &report, sizeof report);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof report) && held && report.stage == kStageHeld) {
    return Spawned{pid, releaseWrite.release(), reportRead.release()};
  }
  if (got <= 0 && !held) return Spawned{pid, -1, -1};

  reapNow(pid);
  if (got != static_cast<ssize_t>(sizeof report))
    return Error("fork/exec " + program + ": start failed");
  return reportedFailure(command, report);
}

}  // namespace kelmot::platform::posix
