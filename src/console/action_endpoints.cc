#include "console/action_endpoints.h"

#include "app/config.h"
#include "app/log.h"
#include "backup/backup.h"
#include "console/server.h"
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

Result<Json> setEndpoint(app::Program& program, const EndpointRequest& /*request*/,
                         const Json& body) {
  const Json* reports = booleanMember(body, "reports");
  const Json* keepAwake = booleanMember(body, "keepAwake");
  const Json* startAtLogin = booleanMember(body, "startAtLogin");

  app::ProgramState& state = program.state;
  const bool changedReports = state.updateSettings([reports](app::Config& c) {
    if (reports == nullptr || reports->get<bool>() == c.Reports) return false;
    c.Reports = reports->get<bool>();
    return true;
  });
  // The restart runs without the state lock, since stopping and launching take it themselves.
  if (changedReports) {
    if (Status restarted = supervise::restartCaddy(program); !restarted) {
      return std::move(restarted).error();
    }
  }
  // The computer is held awake only while the service runs and the setting is on: switched on
  // before setup, or while a failed start left the service down, the setting waits for the
  // next start (startAll), and Stop releases it.
  const bool serving =
      keepAwake != nullptr && state.isRegistered("box") && state.isRegistered("caddy");
  // Queued while the change is made, so that of two quick changes the later one's request is
  // also the later one in the queue.
  state.updateSettings([&](app::Config& c) {
    if (keepAwake != nullptr) {
      c.KeepAwake = keepAwake->get<bool>();
      program.keepAwake(c.KeepAwake && serving);
    }
    if (startAtLogin != nullptr) {
      c.StartAtLogin = startAtLogin->get<bool>();
      program.setStartAtLogin(c.StartAtLogin);
    }
  });
  if (Status saved = app::saveConfig(program); !saved) return std::move(saved).error();
  return Json{{"ok", true}};
}

Result<Json> backupEndpoint(app::Program& program, const EndpointRequest& /*request*/,
                            const Json& /*body*/) {
  backup::BackupOutcome outcome = backup::backupNow(program);
  if (outcome.tooLong) {
    return Error(backup::tooLongSentence(backup::backupTimeLimit(program.values)),
                 outcome.status.error().forLog());
  }
  if (outcome.stopped) return std::move(outcome.status).error();
  if (!outcome.status) {
    return Error("The backup didn't work: " + outcome.output, outcome.status.error().forLog());
  }
  return Json{{"file", outcome.output}, {"ok", true}};
}

Result<Json> folderEndpoint(app::Program& program, const EndpointRequest& /*request*/,
                            const Json& /*body*/) {
  program.env.openFolder(program.values.dataDir);
  return Json{{"ok", true}};
}

Result<Json> quitEndpoint(app::Program& program, const EndpointRequest& /*request*/,
                          const Json& /*body*/) {
  Status started = program.tasks.start("the stop", [&program] {
    // The pause lets the answer reach the page. A program that ends meanwhile still quits.
    (void)program.env.waitOrStop(program.ending, kQuitDelay);
    supervise::stopAll(program);
    // The children are already stopped and the settings saved at each change; nothing of this
    // process needs tearing down. The console's connections are reset first, so that none
    // leaves the port in TIME_WAIT for a copy started right after this one.
    abortConsoleConnections();
    program.env.endProcess(0);
  });
  if (!started) {
    app::log(started.error().forLog());
    return Error("Kelmot Server couldn't stop. Try again.");
  }
  // From the moment Stop is accepted nothing starts a child any more, so that a settings
  // change racing it cannot leave a Caddy behind the stop.
  program.state.beginFinalStop();
  return Json{{"ok", true}};
}

}  // namespace kelmot::console
