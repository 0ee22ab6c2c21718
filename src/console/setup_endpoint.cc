#include "console/setup_endpoint.h"

#include <chrono>
#include <thread>

#include "app/config.h"
#include "app/log.h"
#include "backup/backup.h"
#include "console/earlier_data.h"
#include "console/organizer.h"
#include "console/setup_form.h"
#include "platform/platform.h"
#include "supervise/box.h"
#include "supervise/caddy.h"
#include "supervise/keep_awake.h"
#include "supervise/start_at_login.h"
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

Status PrepareDataFolder() REQUIRES(setupLock) {
  const std::string data = platform::JoinPath({app::values.dataDir, "data"});
  if (data == checkedDataFolder) return Ok();
  auto moved = MoveEarlierDataAside(data, std::chrono::system_clock::now());
  if (!moved) {
    app::Log("setup: the folder " + data + " could not be moved aside: " +
             moved.error().message());
    return Error(kEarlierDataNotMoved);
  }
  if (!moved->empty()) app::Log("setup: the earlier data folder was kept as " + *moved);
  checkedDataFolder = data;
  return Ok();
}

}  // namespace

SetupServices RealSetupServices() {
  SetupServices s;
  s.startBox = [] { return supervise::startBox(); };
  s.stopProc = supervise::stopProc;
  s.makeOrganizer = makeOrganizer;
  s.startCaddy = supervise::startCaddy;
  s.keepAwake = supervise::keepAwake;
  s.setStartAtLogin = supervise::setStartAtLogin;
  s.startFirstBackup = [] { std::thread([] { (void)backup::backupNow(); }).detach(); };
  s.saveConfig = app::saveConfig;
  return s;
}

Result<Json> RunSetup(const EndpointRequest& request, const Json& body,
                      const SetupServices& services) {
  if (request.method != "POST") return Error(kPostOnly);
  MutexLock setup(setupLock);
  {
    MutexLock lock(app::stateLock);
    if (app::cfg.SetupDone) return Error(kAlreadySetUp);
  }

  SetupForm form = ReadSetupForm(body);
  if (Status checked = CheckSetupForm(form); !checked) return std::move(checked).error();
  if (form.mode != "domain") {
    form.mode = "home";
    form.domain.clear();
  }

  if (Status prepared = PrepareDataFolder(); !prepared) return std::move(prepared).error();

  {
    MutexLock lock(app::stateLock);
    app::cfg.Mode = form.mode;
    app::cfg.Domain = form.domain;
    app::cfg.Reports = form.reports;
  }

  if (Status box = services.startBox(); !box) return std::move(box).error();

  if (Status made = services.makeOrganizer(form.name, form.email, form.password); !made) {
    services.stopProc("box");
    (void)platform::RemoveAll(platform::JoinPath({app::values.dataDir, "data"}));
    return Error("The organizer's account wasn't made (" + made.error().message() +
                 "). Try again.");
  }

  {
    MutexLock lock(app::stateLock);
    app::cfg.SetupDone = true;
    app::cfg.Organizer = form.email;
  }

  if (Status caddy = services.startCaddy(); !caddy) return std::move(caddy).error();

  bool keepAwake;
  {
    MutexLock lock(app::stateLock);
    keepAwake = app::cfg.KeepAwake;
  }
  services.keepAwake(keepAwake);

  bool startAtLogin;
  {
    MutexLock lock(app::stateLock);
    startAtLogin = app::cfg.StartAtLogin;
  }
  services.setStartAtLogin(startAtLogin);

  services.startFirstBackup();

  if (Status saved = services.saveConfig(); !saved) return std::move(saved).error();
  return Json{{"ok", true}};
}

Result<Json> setupEndpoint(const EndpointRequest& request, const Json& body) {
  return RunSetup(request, body, RealSetupServices());
}

}  // namespace kelmot::console
