// Child processes: starting a program hidden with a given environment and output, waiting
// for its end, ending it by force, running a command to capture its output, and the Windows
// command line that carries its arguments.
//
// A child receives exactly its standard input (the null device) and its output handle;
// nothing else of this program is inherited.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/append_file.h"
#include "platform/process_identity.h"

namespace kelmot::platform {

struct Command {
  // argv[0] is the full path of the program; the rest are its arguments, each passed as one.
  std::vector<std::string> argv;
  // The child's complete environment as NAME=value entries (see mergeEnvironment).
  std::vector<std::string> env;
  // The working folder; empty means this program's own.
  std::string workDir;
  // Windows: window hidden and CREATE_NO_WINDOW. False gives the default window settings.
  bool hidden = true;
  // Windows, for Process::start: the name of the job object that the child and every process
  // it starts run in, so that a later run can still find the tree; empty gives an unnamed job.
  // Elsewhere ignored: there a child started by Process::start leads a process group of its
  // own.
  std::string group;
};

// How a process ended.
struct ExitStatus {
  unsigned long code = 0;  // the exit code when `signal` is 0
  int signal = 0;          // POSIX only: the signal that ended it
  // POSIX: why the program never ran, when it was released (resume) and could not be run,
  // e.g. "fork/exec /x/python.exe: no such file or directory"; empty when it ran.
  std::string startFailure;
};

// The outcome in the supervisor's words: "<nil>" for status 0, "exit status 3",
// "exit status 0xc0000005" for codes of 65536 or more, "signal: killed" for a signal, and the
// start failure's text for a program that could not be run.
std::string exitText(const ExitStatus& status);

// A started child. wait() is for one thread (the owner); kill() and waitFor() may be called
// from any thread at any time, also after the end. Shared through shared_ptr.
class Process {
 public:
  // Starts `command` with standard input the null device and standard output and error both
  // `output` (the null device when null), in a group of its own: a process group it leads
  // (POSIX) or a job object (Windows, named `command.group`, without kill-on-close, so the
  // tree runs on when this program ends). The process is held before its program runs: call
  // resume() to let it run. Until then nothing of the program has run, so the caller can
  // record the child first; a held child whose starter dies never runs (POSIX: it waits on a
  // pipe and leaves when the pipe closes, also when its Process goes unresumed; Windows: it
  // is created suspended, and what a killed starter leaves is ended with its job by the next
  // start). The error's message is the system's reason, e.g. "fork/exec /x/python.exe: no
  // such file or directory"; on POSIX a program that cannot be run is found only at resume(),
  // and its reason comes back from wait() as ExitStatus::startFailure.
  static Result<std::shared_ptr<Process>> start(const Command& command, const AppendFile* output);

  virtual ~Process() = default;
  virtual void resume() = 0;
  // Blocks until the process has ended and returns how. Reaps it.
  virtual ExitStatus wait() = 0;
  // Waits at most `timeout` for the end; true when the process has ended (and been reaped).
  virtual bool waitFor(std::chrono::milliseconds timeout) = 0;
  // Ends the process and every process of its group by force (TerminateJobObject and
  // TerminateProcess; SIGKILL to the group). Ignored once the process has ended.
  virtual void kill() = 0;
  // The process's identity while it runs; nullopt once it has ended.
  virtual std::optional<ProcessIdentity> identity() = 0;
  // The system's process id.
  virtual long id() const = 0;
  // Whether the process `pid` is this child or one of its tree: in its process group (POSIX,
  // while the child is not reaped, which keeps the group's id its own) or in its job (Windows).
  // False once the child has ended. Any thread.
  virtual bool holds(long pid) = 0;
};

// What a supervised child leaves behind. Linux: this program is the child subreaper
// (prepareProcess), so a process of a child's tree whose parent ended (a family server's worker
// that made a session of its own, out of reach of the group's end) becomes this program's
// child. This ends every such adopted process whose environment holds every entry of `marks`
// (the extra entries the child was given, which its tree inherits), with the group it leads;
// they are reaped as every adopted child is, when it has ended. Never a process this program
// started itself, nor an adopted one without the marks (what a browser launch left, say).
// Windows: nothing; the child's job holds its whole tree. Any thread.
void endAdoptedProcesses(const std::vector<std::string>& marks);

// The result of runAndCapture: `output` holds standard output and standard error together
// in the order written; `status` fails with the start failure's text or exitText.
struct Captured {
  std::string output;
  Status status;
};

// Runs `command` (standard input the null device) and waits for its end.
Captured runAndCapture(const Command& command);

// Windows command-line quoting, compiled everywhere so it is tested on Linux too: an argument
// that is empty or holds a blank, tab or double quote is enclosed in double quotes; a double
// quote inside is preceded by a backslash; backslashes right before a double quote (or the
// closing quote) are doubled.
std::string quoteWindowsArgument(std::string_view arg);
std::string buildWindowsCommandLine(const std::vector<std::string>& argv);

}  // namespace kelmot::platform
