// Starting and stopping the whole service, and the problem line.
#include "supervise/service.h"

#include "app/log.h"
#include "base/mutex.h"
#include "supervise/caddy.h"
#include "supervise/supervisor.h"

namespace kelmot::supervise {

namespace {

// How long the final stop waits for each supervisor to end after its child was killed.
constexpr std::chrono::milliseconds kAdoptedLimit{3000};

}  // namespace

Status startAll(app::Program& program, const BoxProbe& probe) {
  if (Status box = startBox(program, probe); !box) return box;
  if (Status caddy = startCaddy(program); !caddy) return caddy;
  program.keepAwake(program.state.settings().KeepAwake);
  setProblem(program, "");
  return ok();
}

void startAtLaunch(app::Program& program, const BoxProbe& probe) {
  Status started = startAll(program, probe);
  // The final stop's flag, not the error's text: whatever step the stop cut, the failure is
  // the stop's doing and nothing the family must act on.
  if (!started && !program.state.finalStopBegun()) {
    setProblem(program, started.error().message());
  }
}

void stopAll(app::Program& program) {
  program.operations.finalStop([&program] {
    // Final: nothing registers after this line, and whatever registered before it is stopped
    // below. Waits of the program's tasks (the box's first answer, the nightly schedule) end.
    program.state.beginFinalStop();
    program.ending.set();
    stopProc(program, "caddy");
    stopProc(program, "box");
    // A one-off child under way (a backup run) is registered as the two are, and ended too.
    for (const std::string& name : program.state.registeredNames()) stopProc(program, name);
    // The supervisors end what their children's trees left behind once the children have
    // ended (endAdoptedProcesses); the program exits right after this, so they are given the
    // moment.
    for (const char* name : {"caddy", "box"}) {
      (void)waitForSupervisorsToEnd(program, name, kAdoptedLimit);
    }
    program.keepAwake(false);
  });
}

void setProblem(app::Program& program, const std::string& text) {
  program.state.setProblemLine(text);
  app::log("problem: " + text);
}

}  // namespace kelmot::supervise
