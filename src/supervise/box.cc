// Launching the family server and waiting for it to answer.
#include "supervise/box.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>

#include "app/http_client.h"
#include "app/log.h"
#include "base/port.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/peer_account.h"
#include "platform/process.h"
#include "supervise/supervisor.h"

namespace kelmot::supervise {

namespace {

std::string boxDataDir(const app::ProcessValues& v) {
  return platform::joinPath({v.dataDir, "data"});
}

Result<platform::PortHolder> boxPortHolder(const std::string& port) {
  const std::optional<std::uint16_t> number = base::parsePort(port);
  if (!number) return Error("box port " + port + " is not a port number");
  auto holder = platform::loopbackPortHolder(*number);
  // The system's reason is for the log: this sentence can reach the user inside setup's.
  if (!holder) return Error("cannot tell who holds box port " + port, holder.error().forLog());
  return *holder;
}

// What `holder` means for trusting the box's port `port`: no error only when it is ours.
Status judge(const std::string& port, const Result<platform::PortHolder>& holder) {
  if (!holder) return holder.error();
  switch (*holder) {
    case platform::PortHolder::kUs: return ok();
    case platform::PortHolder::kOther:
      return Error("box port " + port + " is held by another account's program");
    case platform::PortHolder::kNobody: break;
  }
  return Error("nothing listens on box port " + port);
}

// How long the probe waits for the box's first start to be published.
constexpr std::chrono::seconds kFirstStartLimit{5};

// Who, of this account, listens on the box's port: the box (every listener is of the tree of
// the box this program started), nobody yet, or another program, named by its id.
struct OurListeners {
  bool box = false;
  long stranger = 0;
};

Result<OurListeners> ourListeners(app::Program& program, std::uint16_t port) {
  const std::shared_ptr<platform::Process> box = program.state.process("box");
  auto pids = platform::listeningProcesses(port, box ? box->id() : 0);
  if (!pids) return std::move(pids).error();
  OurListeners found;
  for (const long pid : *pids) {
    // A listener whose owner the system does not name (Wine's table names none) cannot be
    // told apart; the account check has already passed, and no alarm is raised on a guess.
    if (pid == 0) continue;
    if (!box || !box->holds(pid)) {
      found.stranger = pid;
      return found;
    }
  }
  found.box = !pids->empty();
  return found;
}

}  // namespace

Status boxPortIsOurs(const std::string& port) { return judge(port, boxPortHolder(port)); }

std::vector<std::string> boxEnvironment(const app::ProcessValues& v) {
  return {"BOX_DATA=" + boxDataDir(v), "BOX_PORT=" + v.boxPort, "BOX_HOST=127.0.0.1",
          "PYTHONUTF8=1"};
}

std::vector<std::string> boxCommand(const app::ProcessValues& v) {
  // "-I" makes the interpreter ignore every PYTHON* variable, PYTHONUTF8 included; "-X utf8"
  // survives it, so the box's output and file names are UTF-8 whatever the system's code page.
  return {platform::joinPath({v.appDir, "python", "python.exe"}), "-I", "-X", "utf8",
          platform::joinPath({v.appDir, "box.py"})};
}

Status startBox(app::Program& program, const BoxProbe& probe) {
  const app::ProcessValues& v = program.values;
  (void)platform::makeDirs(boxDataDir(v));
  if (Status supervised = run(program, "box", boxEnvironment(v), boxCommand(v)); !supervised) {
    return supervised;
  }
  // A status line and headers are the whole sign of life; the body, whatever it says or
  // however it ends, is left unread.
  const app::BodyChoice unread = [](int) { return app::BodyReading::kUnread; };
  bool told = false;
  // Which processes are the box is known once its first start is published: a listener seen
  // before could only be somebody else's (nothing of the box runs before it is released).
  (void)program.state.awaitFirstStart("box", std::chrono::steady_clock::now() + kFirstStartLimit);
  const int tries = std::min(probe.tries, v.boxProbeTries);
  for (int i = 0; i < tries; ++i) {
    // Only a listener of this account is the box. Nothing listening is the usual wait for a
    // box that is still starting, not worth a line; anything else is, once per start.
    auto holder = boxPortHolder(v.boxPort);
    if (holder && *holder == platform::PortHolder::kUs) {
      // Of this account is not enough: an earlier run's box, or any program of ours that took
      // the port, would answer in the box's place, and Stop would never end it.
      const std::optional<std::uint16_t> number = base::parsePort(v.boxPort);
      auto listeners =
          number ? ourListeners(program, *number) : Result<OurListeners>(OurListeners{});
      if (listeners && listeners->box) {
        auto answer = app::sendHttpRequest("GET", "127.0.0.1", v.boxPort, "/api/server", {}, {},
                                           probe.limit, unread);
        if (answer) return ok();
      } else if (!told && (!listeners || listeners->stranger != 0)) {
        app::log(listeners ? "box port " + v.boxPort + " is held by another program (process " +
                                 std::to_string(listeners->stranger) + "), not by Kelmot's server"
                           : "cannot tell who holds box port " + v.boxPort + ": " +
                                 listeners.error().forLog());
        told = true;
      }
    } else if (!told && !(holder && *holder == platform::PortHolder::kNobody)) {
      app::log(judge(v.boxPort, holder).error().forLog());
      told = true;
    }
    // On the Env's clock, like every wait of the program; a program that is ending stops
    // waiting for its box.
    // A start cut so is no failure to show: the program is stopping.
    if (program.env.waitOrStop(program.ending, probe.pause)) return Error(kStopping);
  }
  return Error(kBoxDidNotStart);
}

}  // namespace kelmot::supervise
