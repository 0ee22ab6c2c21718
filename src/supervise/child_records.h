// The records of the children this run started, kept in `children.json` in the data folder so
// that the next run can end what this one left behind: when the program ends without stopping
// its service (the console server failed, a crash, the task manager), the old box and Caddy
// would otherwise keep the ports, and a new start could neither supervise nor stop them.
//
// Each entry names a child and its process by what cannot change while it lives: its id, its
// creation time and (Linux) the boot it runs in, so that a process that merely got the same id
// later is never taken for it; and the group the child's tree runs in. A child is recorded
// before any of its program runs (it is started held), so no child of ours can outlive a
// crash unrecorded.
//
//   {"box": {"pid": 1234, "started": "8812345", "boot": "5f1c…", "group": "kelmot-3f9a…-box"}}
//
// The file is input like any other: whoever can write the data folder can write it. It is
// read only as a small regular file, and what it names is ended only after the checks of
// platform::endEarlierChild.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "app/child_record.h"
#include "app/program.h"
#include "app/state.h"
#include "base/error.h"

namespace kelmot::supervise {

using app::ChildRecord;

// The name of the group (on Windows the job object) that the child `name` of the installation
// in `dataDir` runs in: "kelmot-" followed by 16 hex digits made from `dataDir`, "-" and the
// name. Stable from run to run; two installations on one computer get different names.
std::string childGroupName(const std::string& dataDir, const std::string& name);

// Records that `record.name` now runs as `record.process`, replacing an earlier entry of the
// name, in `program.childRecords` (app::ChildRecordsFile), which saves the records at once with
// the same durable replace as the settings. A failed save is logged. Any thread; never with the
// state lock held.
void recordChild(app::Program& program, const ChildRecord& record);

// Removes the entry of `name` and saves the records. Any thread; never with the state lock held.
void forgetChild(app::Program& program, const std::string& name);

// The largest children.json that is read; a real one holds two short entries.
inline constexpr std::size_t kRecordsLimit = 64 * 1024;

// The records saved in the data folder `dataDir`. Fails when the file cannot be read as
// records: missing, not a regular file (see platform::readSmallRegularFile), larger than
// kRecordsLimit, or not JSON of the shape above. Entries that lack a field are skipped.
Result<std::vector<ChildRecord>> loadChildRecords(const std::string& dataDir);

// loadChildRecords, empty on any failure.
std::vector<ChildRecord> readChildRecords(const std::string& dataDir);

// Ends every child recorded in `dataDir` that still runs and is the same process, with its
// group, and waits for each to be gone (a few seconds at most). Returns those it ended. A
// children.json that is there but cannot be read as records is ignored with one log line.
std::vector<ChildRecord> endRecordedChildren(const std::string& dataDir);

// What a process that listens on one of this installation's ports is, as the system tells it:
// the questions by which an earlier run's child is known by what it is, when no record names it
// (children.json could not be saved, or is of an older format).
struct ListenerFacts {
  bool ours = false;             // it runs as this account
  bool runsInterpreter = false;  // its program is the bundled interpreter (python\python.exe)
  bool runsCaddy = false;        // its program is the bundled caddy.exe
  // Linux: its arguments and environment; empty on Windows.
  std::vector<std::string> args;
  std::vector<std::string> env;
  // Windows: it runs in the job of this installation's box, or of its Caddy.
  bool inBoxJob = false;
  bool inCaddyJob = false;
};

// The facts of process `pid`, read from the system.
ListenerFacts listenerFacts(long pid, const app::ProcessValues& v);

// Which child of the installation `v` the process is: "box" for our interpreter running our
// box.py for this data folder (Linux: the script among its arguments and this data folder's
// BOX_DATA in its environment; Windows: in the box's job), "caddy" for our caddy.exe running
// this data folder's Caddyfile (Linux: among its arguments; Windows: in Caddy's job); empty for
// anything else, and for every process of another account. A pure decision.
std::string earlierChildName(const ListenerFacts& facts, const app::ProcessValues& v);

// For start-up, in the first copy and before anything can start a child: ends what an earlier
// run left (endRecordedChildren over the program's data folder), then every process that
// listens on the box's port or a phones' port and is, by earlierChildName, an earlier run's
// child of this installation although no record named it; logs one line per child ended,
// "box from an earlier run ended (process 1234)", and names any other program of this account
// found there ("box port 47882 is held by another program of this account (process 77, …)").
// Then starts this run's records afresh.
void endEarlierChildren(app::Program& program);

}  // namespace kelmot::supervise
