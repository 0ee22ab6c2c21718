// The program's entry: fixes the process-wide values, opens the program log, claims the
// console port (or, as a second copy, shows the first copy's console and leaves), then makes
// the Program, starts the service, the backup loop and the browser, and serves the console for
// the rest of the run.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/config.h"
#include "app/env.h"
#include "app/log.h"
#include "app/program.h"
#include "app/second_copy.h"
#include "app/state.h"
#include "backup/backup.h"
#include "base/port.h"
#include "console/routes.h"
#include "console/server.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/open_files.h"
#include "platform/peer_account.h"
#include "platform/prepare_process.h"
#include "platform/shell.h"
#include "platform/stop_signal.h"
#include "supervise/child_records.h"
#include "supervise/service.h"

namespace kelmot::app {
namespace {

// The time the console server allows for reading a request's header.
constexpr std::chrono::seconds kHeaderLimit{10};

// The program, once made; read by the stop signal's handler, which is installed before it.
std::atomic<Program*> running{nullptr};

// The values this run keeps to its end. Fails only when the system's random source fails: the
// console must never run with a guessable token.
Result<ProcessValues> fixValues() {
  ProcessValues values = valuesFromEnvironment();
  auto token = randHex(16);
  if (!token) return token.error();
  values.token = std::move(*token);
  const std::string exe = platform::executablePath();
  // Absolute from here on: the children run in the data folder, so a relative folder would
  // name another place for them than for this program.
  values.appDir =
      platform::absolutePath(platform::getEnv("KELMOT_APP_DIR").value_or(platform::dirName(exe)));
  values.dataDir =
      platform::absolutePath(platform::getEnv("KELMOT_DATA").value_or(platform::defaultDataDir()));
  return values;
}

int run(const std::vector<std::string>& args) {
  platform::raiseOpenFileLimit();
  auto fixed = fixValues();
  if (!fixed) {
    std::fprintf(stderr, "Kelmot Server cannot start: %s\n", fixed.error().forLog().c_str());
    return 1;
  }
  const ProcessValues& values = *fixed;
  // Before any thread exists, so that every thread inherits the blocked stop signals.
  platform::onStopSignal([] {
    if (Program* program = running.load()) supervise::stopAll(*program);
    // As the console's Stop does: no connection of ours is left in TIME_WAIT on the port.
    console::abortConsoleConnections();
    std::_Exit(0);
  });

  const std::string logs = platform::joinPath({values.dataDir, "logs"});
  (void)platform::makeDirs(logs);
  (void)openProgramLog(platform::joinPath({logs, "kelmot-server.log"}));

  const bool background = args.size() > 1 && args[1] == "--background";
  const std::string consoleAddress = "http://127.0.0.1:" + values.adminPort + "/";

  SystemEnv env;
  auto listener = console::ConsoleListener::claim(values.adminPort);
  if (!listener) {
    const std::optional<std::uint16_t> port = base::parsePort(values.adminPort);
    auto holder =
        port ? platform::loopbackPortUse(*port) : Result<platform::PortUse>(Error("not a port"));
    return leaveAsSecondCopy(env, values.adminPort, background, holder);
  }

  // Never destroyed: the program ends with _Exit, its children and workers still running.
  auto* program = new Program(env, values);
  program->state.setSettings(loadConfig(values.dataDir));
  running.store(program);
  log("Kelmot Server " + values.version + " starting (data " + values.dataDir + ")");
  supervise::endEarlierChildren(*program);

  if (program->state.settings().SetupDone) supervise::startAtLaunch(*program);

  // A task that cannot start is logged and the program goes on: the console matters more.
  auto start = [program](const std::string& what, std::function<void()> task) {
    if (Status started = program->tasks.start(what, std::move(task)); !started) {
      log(started.error().forLog());
    }
  };
  start("the nightly backups", [program] { backup::backups(*program); });
  if (!background && !platform::getEnv("KELMOT_NO_BROWSER")) {
    start("the browser", [program, consoleAddress] {
      // A pause, so that the console is being served when the page asks for it.
      if (!program->ending.waitUntil(std::chrono::steady_clock::now() +
                                     std::chrono::milliseconds(400))) {
        program->env.openBrowser(consoleAddress);
      }
    });
  }

  auto handler = console::routes(*program);
  if (!handler) {
    // Only a broken build gets here; say so wherever someone may be looking.
    std::fprintf(stderr, "%s\n", handler.error().message().c_str());
    log(handler.error().message());
    return 2;
  }
  const Error ended =
      console::serve(std::move(*listener), program->env, std::move(*handler), kHeaderLimit,
                     console::kMaxConnections, console::answersAtOnce);
  log(ended.message());
  // At once: the children keep running and nothing else is cleaned up.
  std::_Exit(1);
}

}  // namespace
}  // namespace kelmot::app

int main(int argc, char** argv) {
  kelmot::platform::prepareProcess(kelmot::app::log);
  return kelmot::app::run(std::vector<std::string>(argv, argv + argc));
}
