// Telling processes apart: a process's identity, which a later process of the same id does not
// share, what it runs, and the careful end of a child an earlier run of this program left
// behind, decided by a pure function that is tested everywhere.
//
// Part of the one door to the operating system: `posix/` and `windows/` implement it, and no
// other folder includes a system header. Paths are UTF-8 text. Unless a contract says
// otherwise these functions may be called from any thread and touch no shared state of the
// program.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kelmot::platform {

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

}  // namespace kelmot::platform
