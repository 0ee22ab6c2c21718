// Starting and stopping the whole service, and the problem line.
#include "supervise/service.h"

#include "app/log.h"
#include "base/mutex.h"
#include "supervise/caddy.h"
#include "supervise/supervisor.h"

namespace kelmot::supervise {

Status startAll(app::Program& program, const BoxProbe& probe) {
  if (Status box = startBox(program, probe); !box) return box;
  if (Status caddy = startCaddy(program); !caddy) return caddy;
  program.keepAwake(program.state.settings().KeepAwake);
  setProblem(program, "");
  return ok();
}

void stopAll(app::Program& program) {
  MutexLock lock(program.stopLock);
  // Final: nothing registers after this line, and whatever registered before it is stopped
  // below. Waits of the program's tasks (the box's first answer, the nightly schedule) end.
  program.state.beginFinalStop();
  program.ending.set();
  stopProc(program, "caddy");
  stopProc(program, "box");
  // A one-off child under way (a backup run) is registered as the two are, and ended too.
  for (const std::string& name : program.state.registeredNames()) stopProc(program, name);
  program.keepAwake(false);
}

void setProblem(app::Program& program, const std::string& text) {
  program.state.setProblemLine(text);
  app::log("problem: " + text);
}

}  // namespace kelmot::supervise
