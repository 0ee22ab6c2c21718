// Starting and stopping the whole service, and the problem line.
#include "supervise/service.h"

#include "app/config.h"
#include "app/log.h"
#include "supervise/caddy.h"
#include "supervise/keep_awake.h"
#include "supervise/supervisor.h"

namespace kelmot::supervise {

std::string problem;

Status startAll(const BoxProbe& probe) {
  if (Status box = startBox(probe); !box) return box;
  if (Status caddy = startCaddy(); !caddy) return caddy;
  bool awake = true;
  {
    MutexLock lock(app::stateLock);
    awake = app::cfg.KeepAwake;
  }
  keepAwake(awake);
  setProblem("");
  return Ok();
}

void stopAll() {
  stopProc("caddy");
  stopProc("box");
  keepAwake(false);
}

void setProblem(const std::string& text) {
  {
    MutexLock lock(app::stateLock);
    problem = text;
  }
  app::Log("problem: " + text);
}

}  // namespace kelmot::supervise
