// The records of the children this run started, kept in `children.json` in the data folder so
// that the next run can end what this one left behind: when the program ends without stopping
// its service (the console server failed, a crash, the task manager), the old box and Caddy
// would otherwise keep the ports, and a new start could neither supervise nor stop them.
//
// Each entry names a child and its process by id, creation time and executable, so that a
// process that merely got the same id later is never taken for it, and the group the child's
// tree runs in.
//
//   {"box": {"pid": 1234, "started": "8812345", "executable": "/usr/bin/python3.11",
//            "group": "kelmot-3f9a…-box"}}
#pragma once

#include <string>
#include <vector>

#include "app/state.h"
#include "platform/process.h"

namespace kelmot::supervise {

struct ChildRecord {
  std::string name;
  platform::ProcessIdentity process;
  std::string group;
};

// The name of the group (on Windows the job object) that the child `name` of the installation
// in `dataDir` runs in: "kelmot-" followed by 16 hex digits made from `dataDir`, "-" and the
// name. Stable from run to run; two installations on one computer get different names.
std::string childGroupName(const std::string& dataDir, const std::string& name);

// Records that `record.name` now runs as `record.process`, replacing an earlier entry of the
// name, and saves the records at once with the same durable replace as the settings. A failed
// save is logged. Any thread; never with the state lock held.
void recordChild(const ChildRecord& record);

// Removes the entry of `name` and saves the records. Any thread; never with the state lock held.
void forgetChild(const std::string& name);

// The records saved in the data folder `dataDir`; empty when there are none or the file cannot
// be read as records.
std::vector<ChildRecord> readChildRecords(const std::string& dataDir);

// Ends every child recorded in `dataDir` that still runs and is the same process, with its
// group, and waits for each to be gone (a few seconds at most). Returns those it ended.
std::vector<ChildRecord> endRecordedChildren(const std::string& dataDir);

// For start-up, in the first copy and before anything can start a child: ends what an earlier
// run left (endRecordedChildren over app::values.dataDir), logs one line per child ended,
// "box from an earlier run ended (process 1234)", and starts this run's records afresh.
void endEarlierChildren();

}  // namespace kelmot::supervise
