#include "console/setup_endpoint.h"

#include <chrono>

#include "app/config.h"
#include "app/log.h"
#include "backup/backup.h"
#include "console/earlier_data.h"
#include "console/organizer.h"
#include "console/setup_form.h"
#include "platform/platform.h"
#include "supervise/box.h"
#include "supervise/caddy.h"
#include "supervise/supervisor.h"

namespace kelmot::console {
namespace {

// Held by setup for its whole run. Two setups that both passed the "already set up" check
// would otherwise both start the box, make accounts and remove the data folder.
Mutex setupLock;

// The data folder that a setup of this run has already made sure held nothing from before.
// After that, the folder's content is this run's own (a box that a failed start left running
// may be writing there), so it is neither moved nor checked again.
std::string checkedDataFolder GUARDED_BY(setupLock);

Status prepareDataFolder() REQUIRES(setupLock) {
  const std::string data = platform::joinPath({app::values.dataDir, "data"});
  if (data == checkedDataFolder) return ok();
  auto moved = moveEarlierDataAside(data, std::chrono::system_clock::now());
  if (!moved) {
    return Error(kEarlierDataNotMoved,
                 "the folder " + data + " could not be moved aside: " + moved.error().forLog());
  }
  if (!moved->empty()) app::log("setup: the earlier data folder was kept as " + *moved);
  checkedDataFolder = data;
  return ok();
}

}  // namespace

SetupServices realSetupServices(app::Program& program) {
  SetupServices s;
  s.startBox = [&program] { return supervise::startBox(program); };
  s.stopProc = [&program](const std::string& name) { supervise::stopProc(program, name); };
  s.makeOrganizer = makeOrganizer;
  s.startCaddy = [&program] { return supervise::startCaddy(program); };
  s.keepAwake = [&program](bool on) { program.keepAwake(on); };
  s.setStartAtLogin = [&program](bool on) { program.setStartAtLogin(on); };
  s.startFirstBackup = [&program] {
    // The family is set up either way; a copy that cannot start now is made by the schedule.
    Status started =
        program.tasks.start("the first backup", [&program] { (void)backup::backupNow(program); });
    if (!started) app::log(started.error().forLog());
  };
  s.saveConfig = [&program] { return app::saveConfig(program); };
  return s;
}

Result<Json> runSetup(app::ProgramState& state, const EndpointRequest& request, const Json& body,
                      const SetupServices& services) {
  if (request.method != "POST") return Error(kPostOnly);
  MutexLock setup(setupLock);
  if (state.settings().SetupDone) return Error(kAlreadySetUp);

  SetupForm form = readSetupForm(body);
  if (Status checked = checkSetupForm(form); !checked) return std::move(checked).error();
  if (form.mode != "domain") {
    form.mode = "home";
    form.domain.clear();
  }

  if (Status prepared = prepareDataFolder(); !prepared) return std::move(prepared).error();

  state.updateSettings([&form](app::Config& c) {
    c.Mode = form.mode;
    c.Domain = form.domain;
    c.Reports = form.reports;
  });

  if (Status box = services.startBox(); !box) return std::move(box).error();

  if (Status made = services.makeOrganizer(form.name, form.email, form.password); !made) {
    services.stopProc("box");
    (void)platform::removeAll(platform::joinPath({app::values.dataDir, "data"}));
    return Error("The organizer's account wasn't made (" + made.error().message() + "). Try again.",
                 made.error().detail());
  }

  state.updateSettings([&form](app::Config& c) {
    c.SetupDone = true;
    c.Organizer = form.email;
  });

  if (Status caddy = services.startCaddy(); !caddy) return std::move(caddy).error();

  state.updateSettings([&services](const app::Config& c) {
    services.keepAwake(c.KeepAwake);
    services.setStartAtLogin(c.StartAtLogin);
  });

  services.startFirstBackup();

  if (Status saved = services.saveConfig(); !saved) return std::move(saved).error();
  return Json{{"ok", true}};
}

Result<Json> setupEndpoint(app::Program& program, const EndpointRequest& request,
                           const Json& body) {
  return runSetup(program.state, request, body, realSetupServices(program));
}

}  // namespace kelmot::console
