// A child run once to its end, as the backup tool is, and held to the same rules as the
// supervised children: it is started held in a group (on Windows a job) of its own, recorded in
// children.json before any of its program runs, and registered under its name while it runs,
// so that the final stop (stopAll) ends it and the next start ends what a killed run left of
// it. A run that passes its time limit is ended with its whole group.
//
//   OneOffOutcome run = runOneOff(program, "backup", command, &log, std::chrono::minutes(10));
//   if (run.tooLong) ...  // ended at the limit
#pragma once

#include <chrono>
#include <string>

#include "app/program.h"
#include "base/error.h"
#include "platform/append_file.h"
#include "platform/process.h"

namespace kelmot::supervise {

struct OneOffOutcome {
  // Ok for exit status 0; otherwise the start failure's text or the end in the supervisor's
  // words (platform::exitText), or kStopping when the final stop refused or ended the run.
  Status status;
  bool tooLong = false;  // the run passed its limit and was ended
  bool stopped = false;  // the final stop refused the run or ended it
};

// Runs `command` under `name` (in the group childGroupName(dataDir, name)) with standard output
// and error both `output` (discarded when null) and waits for it, at most `limit`; a run still
// going then is ended with its group and waited for. Runs of one name must not overlap (the
// caller serializes them); the name must be none that the supervisor runs. Any thread; never
// with the state lock held.
OneOffOutcome runOneOff(app::Program& program, const std::string& name, platform::Command command,
                        const platform::AppendFile* output, std::chrono::milliseconds limit);

}  // namespace kelmot::supervise
