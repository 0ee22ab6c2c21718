#include "console/action_endpoints.h"

#include <cstdlib>
#include <thread>

#include "app/config.h"
#include "console/server.h"
#include "platform/platform.h"
#include "supervise/caddy.h"
#include "supervise/keep_awake.h"
#include "supervise/service.h"
#include "supervise/start_at_login.h"

namespace kelmot::console {
namespace {

const Json* BooleanMember(const Json& body, const char* key) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  return it != body.end() && it->is_boolean() ? &*it : nullptr;
}

}  // namespace

ActionServices RealActionServices() {
  ActionServices s;
  s.restartCaddy = supervise::restartCaddy;
  s.keepAwake = supervise::keepAwake;
  s.setStartAtLogin = supervise::setStartAtLogin;
  s.saveConfig = app::saveConfig;
  s.backupNow = backup::backupNow;
  s.openFolder = platform::OpenFolder;
  s.stopAll = supervise::stopAll;
  // The children are already stopped and the settings saved at each change; nothing of this
  // process needs tearing down. The console's connections are reset first, so that none
  // leaves the port in TIME_WAIT for a copy started right after this one.
  s.exit = [](int status) {
    AbortConsoleConnections();
    std::_Exit(status);
  };
  return s;
}

Result<Json> SetSettings(const EndpointRequest& request, const Json& body,
                         const ActionServices& services) {
  if (request.method != "POST") return Error(kPostOnly);
  const Json* reports = BooleanMember(body, "reports");
  const Json* keepAwake = BooleanMember(body, "keepAwake");
  const Json* startAtLogin = BooleanMember(body, "startAtLogin");

  bool changedReports = false;
  {
    MutexLock lock(app::stateLock);
    if (reports != nullptr && reports->get<bool>() != app::cfg.Reports) {
      app::cfg.Reports = reports->get<bool>();
      changedReports = true;
    }
  }
  // The restart runs without stateLock, since stopping and launching take it themselves.
  if (changedReports) {
    if (Status restarted = services.restartCaddy(); !restarted) {
      return std::move(restarted).error();
    }
  }
  {
    MutexLock lock(app::stateLock);
    if (keepAwake != nullptr) {
      const bool on = keepAwake->get<bool>();
      app::cfg.KeepAwake = on;
      std::thread([keep = services.keepAwake, on] { keep(on); }).detach();
    }
    if (startAtLogin != nullptr) {
      const bool on = startAtLogin->get<bool>();
      app::cfg.StartAtLogin = on;
      std::thread([set = services.setStartAtLogin, on] { set(on); }).detach();
    }
  }
  if (Status saved = services.saveConfig(); !saved) return std::move(saved).error();
  return Json{{"ok", true}};
}

Result<Json> BackUpNow(const EndpointRequest& request, const ActionServices& services) {
  if (request.method != "POST") return Error(kPostOnly);
  backup::BackupOutcome outcome = services.backupNow();
  if (!outcome.status) return Error("The backup didn't work: " + outcome.output);
  return Json{{"file", outcome.output}, {"ok", true}};
}

Result<Json> OpenDataFolder(const EndpointRequest& request, const ActionServices& services) {
  if (request.method != "POST") return Error(kPostOnly);
  services.openFolder(app::values.dataDir);
  return Json{{"ok", true}};
}

Result<Json> Quit(const EndpointRequest& request, const ActionServices& services) {
  if (request.method != "POST") return Error(kPostOnly);
  std::thread([delay = services.quitDelay, stopAll = services.stopAll, exit = services.exit] {
    std::this_thread::sleep_for(delay);
    stopAll();
    exit(0);
  }).detach();
  return Json{{"ok", true}};
}

Result<Json> setEndpoint(const EndpointRequest& request, const Json& body) {
  return SetSettings(request, body, RealActionServices());
}

Result<Json> backupEndpoint(const EndpointRequest& request, const Json& /*body*/) {
  return BackUpNow(request, RealActionServices());
}

Result<Json> folderEndpoint(const EndpointRequest& request, const Json& /*body*/) {
  return OpenDataFolder(request, RealActionServices());
}

Result<Json> quitEndpoint(const EndpointRequest& request, const Json& /*body*/) {
  return Quit(request, RealActionServices());
}

}  // namespace kelmot::console
