// Child processes: starting a program hidden with a given environment and output, waiting
// for its end, ending it by force, and running a command to capture its output.
//
// A child receives exactly its standard input (the null device) and its output handle;
// nothing else of this program is inherited.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/platform.h"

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

// What tells a process apart from a later one that the system gave the same id: what cannot
// change while it lives. Its program is no part of it: a launcher (a shell script, a shim, an
// interpreter that starts itself again) changes that at exec, and a held child runs ours.
struct ProcessIdentity {
  long id = 0;
  std::string started;  // its creation time in the system's own units, as decimal text
  std::string boot;     // Linux: the boot it runs in (boot_id); empty on Windows
  bool operator==(const ProcessIdentity&) const = default;
};

// The identity of the process with id `id` as it runs now; nullopt when no process of that id
// runs (one that has ended but was not yet reaped counts as gone) or the system will not say.
std::optional<ProcessIdentity> identifyProcess(long id);

// Ends what an earlier run of this program left behind: when the process `who` still runs,
// is the same process (its identity matches whole) and passes every check of
// planEarlierChildEnd, ends it together with every process of its group (POSIX: its process
// group, only while `who` still leads it and it is not this program's group; Windows: the job
// named `group`, only when `who` runs in it) and waits at most `timeout` for it to be gone.
// Nothing is ended when a check fails: neither the process nor a group. Returns true when it
// ended the process `who`. `group` is the name the caller computed for the child (on Windows,
// from the data folder and the child's name), never a name read from a record.
//
// `who` comes from a file anyone with access to the data folder could have written, so it
// is treated as a claim to check, never as an order.
bool endEarlierChild(const ProcessIdentity& who, const std::string& group,
                     std::chrono::milliseconds timeout);

// What a process is, for telling an earlier run's child by what it runs rather than by its
// record (supervise/child_records.h). Each answers false or empty when the system will not say.
//
// Whether the process `pid` runs the program file `program`: on Linux the same file (links
// followed, so a link in the application folder counts as what it points at); on Windows the
// same full image path, letters compared without regard to case.
bool runsProgramFile(long pid, const std::string& program);
// Linux: the process's arguments and environment as they were given at its start (its /proc
// files). Empty on Windows, where another process's are not documented to be read.
std::vector<std::string> processArguments(long pid);
std::vector<std::string> processEnvironment(long pid);
// Windows: whether the process `pid` runs in the job named `job` (IsProcessInJob). False
// elsewhere.
bool runsInNamedJob(long pid, const std::string& job);

// What the system says about the process that a record names, gathered by endEarlierChild for
// the decision below.
struct RecordedProcessFacts {
  long self = 0;    // this program's id
  long parent = 0;  // the id of this program's parent
  // The process that has the recorded id now; nullopt when none runs.
  std::optional<ProcessIdentity> now;
  // It runs in this session and as this account (Windows); true elsewhere.
  bool ours = false;
  // POSIX: it leads its process group, and whether that group is this program's own.
  bool leadsItsGroup = false;
  bool inOurGroup = false;
  // Windows: it runs in the job of the name the caller computed.
  bool inNamedJob = false;
};

// What endEarlierChild may end.
struct EarlierChildEnd {
  bool process = false;  // the process itself
  bool group = false;    // its group (POSIX process group) or its job (Windows), with it
  bool operator==(const EarlierChildEnd&) const = default;
};

// The "may this be signalled?" decision, a pure function compiled everywhere. The process may
// be ended only when its id is above `systemIds` (POSIX 1: init, and no id that kill() reads
// as "every process"; Windows 4: the idle and System processes), is neither this program nor
// its parent, runs now with the very identity recorded, and is ours. Its group goes with it
// only then, and only when it leads a group that is not ours (POSIX) or runs in the named job
// (Windows).
EarlierChildEnd planEarlierChildEnd(const ProcessIdentity& who, const RecordedProcessFacts& facts,
                                    long systemIds);

// POSIX: blocks SIGTERM, SIGINT and SIGHUP in the calling thread (threads started afterwards
// inherit the mask; children get an empty mask and default handling) and starts a thread that
// waits for them and, at the first, runs `stop`, which is expected to end the process. Call it
// first in main, before any other thread exists. SIGCHLD is blocked and taken by the same
// thread, which reaps the children adopted as the child subreaper (Linux).
// Windows: a windowed program receives no such signal; instead a thread of the platform layer
// keeps a hidden top-level window of the class kStopWindowClass (never shown, no taskbar
// button) with its own message loop. WM_CLOSE, and WM_ENDSESSION with wParam TRUE, run `stop`
// on that thread; WM_QUERYENDSESSION is answered TRUE. The installer, the uninstaller, the
// Restart Manager, sign-out and shutdown reach the program so; window messages do not cross
// sessions, so another signed-in account cannot. The window exists when this returns (unless
// the system refused to make it: the program then runs on without it). Call it once, early.
// On both, `stop` runs at most once.
void onStopSignal(std::function<void()> stop);

// The class of the stop window on Windows, by which the installer and the tests find a running
// copy. Fixed for every version, so that a newer installer can stop an older program.
inline constexpr char kStopWindowClass[] = "KelmotServerStopWindow";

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

// Starts a system program found through findSystemProgram, with standard input, output and
// error the null device, the environment and working folder of this program, not waited for
// but reaped. `hidden` false gives the default window settings. Failures are ignored.
void launch(std::string_view program, const std::vector<std::string>& args, bool hidden);

// The environment rule for children: `base` followed by `extra`; where a name occurs more
// than once the last entry wins, keeping the place of the first. Names are compared without
// regard to case when `foldCase` (Windows), exactly otherwise. Entries whose name begins
// with '=' (Windows drive variables) are kept as they are.
std::vector<std::string> mergeEnvironment(const std::vector<std::string>& base,
                                          const std::vector<std::string>& extra, bool foldCase);

// mergeEnvironment with the native rule, over this program's environment at this moment.
std::vector<std::string> childEnvironment(const std::vector<std::string>& extra);

// Windows command-line quoting, compiled everywhere so it is tested on Linux too: an argument
// that is empty or holds a blank, tab or double quote is enclosed in double quotes; a double
// quote inside is preceded by a backslash; backslashes right before a double quote (or the
// closing quote) are doubled.
std::string quoteWindowsArgument(std::string_view arg);
std::string buildWindowsCommandLine(const std::vector<std::string>& argv);

// The arguments of `reg` that write (on) or remove (off) the sign-in entry for `exe_path`.
std::vector<std::string> regArguments(bool on, const std::string& exe_path);

}  // namespace kelmot::platform
