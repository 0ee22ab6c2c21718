// Starting and stopping the whole service, and the problem line.
#include "supervise/service.h"

#include "app/log.h"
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
  stopProc(program, "caddy");
  stopProc(program, "box");
  program.keepAwake(false);
}

void setProblem(app::Program& program, const std::string& text) {
  program.state.setProblemLine(text);
  app::log("problem: " + text);
}

}  // namespace kelmot::supervise
