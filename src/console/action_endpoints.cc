#include "console/action_endpoints.h"

#include <cstdlib>
#include <thread>

#include "app/config.h"
#include "app/log.h"
#include "console/server.h"
#include "platform/platform.h"
#include "supervise/caddy.h"
#include "supervise/service.h"

namespace kelmot::console {
namespace {

const Json* booleanMember(const Json& body, const char* key) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  return it != body.end() && it->is_boolean() ? &*it : nullptr;
}

}  // namespace

ActionServices realActionServices(app::Program& program) {
  ActionServices s;
  s.restartCaddy = [&program] { return supervise::restartCaddy(program); };
  s.keepAwake = [&program](bool on) { program.keepAwake(on); };
  s.setStartAtLogin = [&program](bool on) { program.setStartAtLogin(on); };
  s.saveConfig = [&program] { return app::saveConfig(program); };
  s.backupNow = [&program] { return backup::backupNow(program); };
  s.openFolder = [&program](const std::string& folder) { program.env.openFolder(folder); };
  s.stopAll = [&program] { supervise::stopAll(program); };
  s.startTask = [&program](std::function<void()> task) {
    return program.tasks.start("the stop", std::move(task));
  };
  // The children are already stopped and the settings saved at each change; nothing of this
  // process needs tearing down. The console's connections are reset first, so that none
  // leaves the port in TIME_WAIT for a copy started right after this one.
  s.exit = [](int status) {
    abortConsoleConnections();
    std::_Exit(status);
  };
  return s;
}

Result<Json> setSettings(app::ProgramState& state, const EndpointRequest& request, const Json& body,
                         const ActionServices& services) {
  if (request.method != "POST") return Error(kPostOnly);
  const Json* reports = booleanMember(body, "reports");
  const Json* keepAwake = booleanMember(body, "keepAwake");
  const Json* startAtLogin = booleanMember(body, "startAtLogin");

  const bool changedReports = state.updateSettings([reports](app::Config& c) {
    if (reports == nullptr || reports->get<bool>() == c.Reports) return false;
    c.Reports = reports->get<bool>();
    return true;
  });
  // The restart runs without the state lock, since stopping and launching take it themselves.
  if (changedReports) {
    if (Status restarted = services.restartCaddy(); !restarted) {
      return std::move(restarted).error();
    }
  }
  // Queued while the change is made, so that of two quick changes the later one's request is
  // also the later one in the queue.
  state.updateSettings([&](app::Config& c) {
    if (keepAwake != nullptr) {
      c.KeepAwake = keepAwake->get<bool>();
      services.keepAwake(c.KeepAwake);
    }
    if (startAtLogin != nullptr) {
      c.StartAtLogin = startAtLogin->get<bool>();
      services.setStartAtLogin(c.StartAtLogin);
    }
  });
  if (Status saved = services.saveConfig(); !saved) return std::move(saved).error();
  return Json{{"ok", true}};
}

Result<Json> backUpNow(const EndpointRequest& request, const ActionServices& services) {
  if (request.method != "POST") return Error(kPostOnly);
  backup::BackupOutcome outcome = services.backupNow();
  if (!outcome.status) {
    return Error("The backup didn't work: " + outcome.output, outcome.status.error().forLog());
  }
  return Json{{"file", outcome.output}, {"ok", true}};
}

Result<Json> openDataFolder(const EndpointRequest& request, const ActionServices& services) {
  if (request.method != "POST") return Error(kPostOnly);
  services.openFolder(app::values.dataDir);
  return Json{{"ok", true}};
}

Result<Json> quit(const EndpointRequest& request, const ActionServices& services) {
  if (request.method != "POST") return Error(kPostOnly);
  Status started = services.startTask(
      [delay = services.quitDelay, stopAll = services.stopAll, exit = services.exit] {
        std::this_thread::sleep_for(delay);
        stopAll();
        exit(0);
      });
  if (!started) {
    app::log(started.error().forLog());
    return Error("Kelmot Server couldn't stop. Try again.");
  }
  return Json{{"ok", true}};
}

Result<Json> setEndpoint(app::Program& program, const EndpointRequest& request, const Json& body) {
  return setSettings(program.state, request, body, realActionServices(program));
}

Result<Json> backupEndpoint(app::Program& program, const EndpointRequest& request,
                            const Json& /*body*/) {
  return backUpNow(request, realActionServices(program));
}

Result<Json> folderEndpoint(app::Program& program, const EndpointRequest& request,
                            const Json& /*body*/) {
  return openDataFolder(request, realActionServices(program));
}

Result<Json> quitEndpoint(app::Program& program, const EndpointRequest& request,
                          const Json& /*body*/) {
  return quit(request, realActionServices(program));
}

}  // namespace kelmot::console
