// One-off children: held, recorded, registered for the final stop, ended at their limit.
#include "supervise/one_off.h"

#include <memory>
#include <utility>

#include "platform/append_file.h"
#include "platform/process.h"
#include "supervise/child_records.h"
#include "supervise/supervisor.h"

namespace kelmot::supervise {

namespace {

OneOffOutcome stoppedOutcome() {
  OneOffOutcome outcome;
  outcome.status = Error(kStopping);
  outcome.stopped = true;
  return outcome;
}

}  // namespace

OneOffOutcome runOneOff(app::Program& program, const std::string& name, platform::Command command,
                        const platform::AppendFile* output, std::chrono::milliseconds limit) {
  // Registered, as a supervised child is, so that the final stop finds it: the stop either
  // refuses the registration or the start below, or comes after the start's mark and ends
  // the process it waits to be published (stopProc).
  std::shared_ptr<app::Child> rec = program.state.registerChild(name);
  if (!rec) {
    if (program.state.finalStopBegun()) return stoppedOutcome();
    // Callers serialize their runs, so this is a caller's fault: no second run is started.
    OneOffOutcome outcome;
    outcome.status = Error(name + " is already running");
    return outcome;
  }
  // Whatever happens below, the name is free again at the end and its record is gone.
  struct Done {
    app::Program& program;
    const std::shared_ptr<app::Child>& rec;
    ~Done() {
      if (std::shared_ptr<app::Child> taken = program.state.takeChild(rec->name)) {
        forgetChild(program, taken->name);
      }
      program.state.childEnded(rec);
      rec->finished.set();
    }
  } done{program, rec};
  if (!program.state.beginStart(*rec)) return stoppedOutcome();

  command.group = childGroupName(program.values.dataDir, name);
  program.state.setCommand(*rec, command);
  auto started = program.env.startProcess(command, output);
  if (started) {
    // Recorded before any of its program runs, so that a program killed from now on leaves a
    // record by which the next start ends it.
    if (auto identity = (*started)->identity()) {
      recordChild(program, ChildRecord{name, *identity, command.group});
    }
  }
  program.state.publishStart(*rec, started ? *started : nullptr);
  OneOffOutcome outcome;
  if (!started) {
    outcome.status = std::move(started).error();
    return outcome;
  }

  const std::shared_ptr<platform::Process>& process = *started;
  // A stop that came during the start has ended the process; it is not let run.
  if (rec->stop.isSet()) {
    process->kill();
    (void)process->wait();
    return stoppedOutcome();
  }
  process->resume();
  const bool inTime = process->waitFor(limit);
  if (!inTime) process->kill();
  const std::string text = platform::exitText(process->wait());
  // A run that ended well counts, also one that did so just as its time ran out.
  if (text == "<nil>") return outcome;
  if (rec->stop.isSet()) return stoppedOutcome();
  outcome.tooLong = !inTime;
  outcome.status = Error(text);
  return outcome;
}

}  // namespace kelmot::supervise
