#include "console/setup_endpoint.h"

#include <chrono>

#include "app/config.h"
#include "app/log.h"
#include "backup/backup.h"
#include "console/earlier_data.h"
#include "console/organizer.h"
#include "console/setup_form.h"
#include "health/address_changed.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "supervise/box.h"
#include "supervise/caddy.h"
#include "supervise/supervisor.h"

namespace kelmot::console {
namespace {

// `checked` is the data folder that a setup of this run has already made sure of (the
// operations' setupRun).
Status prepareDataFolder(app::Program& program, std::string& checked) {
  const std::string data = platform::joinPath({program.values.dataDir, "data"});
  if (data == checked) return ok();
  auto moved = moveEarlierDataAside(data, std::chrono::system_clock::now());
  if (!moved) {
    return Error(kEarlierDataNotMoved,
                 "the folder " + data + " could not be moved aside: " + moved.error().forLog());
  }
  if (!moved->empty()) app::log("setup: the earlier data folder was kept as " + *moved);
  checked = data;
  return ok();
}

// The family is set up either way: a first copy that cannot start now is made by the schedule.
void startFirstBackup(app::Program& program) {
  // The task keeps a reference to program and may outlast the request; main never destroys the
  // Program.
  Status started =
      program.tasks.start("the first backup", [&program] { (void)backup::backupNow(program); });
  if (!started) app::log(started.error().forLog());
}

}  // namespace

Result<Json> setupEndpoint(app::Program& program, const EndpointRequest& /*request*/,
                           const Json& body) {
  return program.operations.setupRun([&](std::string& checkedFolder) -> Result<Json> {
    app::ProgramState& state = program.state;
    if (state.settings().SetupDone) return Error(kAlreadySetUp);

    SetupForm form = readSetupForm(body);
    if (Status checked = checkSetupForm(form); !checked) return std::move(checked).error();
    if (form.mode != "domain") {
      form.mode = "home";
      form.domain.clear();
    }

    if (Status prepared = prepareDataFolder(program, checkedFolder); !prepared)
      return std::move(prepared).error();

    state.updateSettings([&form](app::Config& c) {
      c.Mode = form.mode;
      c.Domain = form.domain;
      c.Reports = form.reports;
    });

    if (Status box = supervise::startBox(program); !box) return std::move(box).error();

    if (Status made = makeOrganizer(program.values.boxPort, form.name, form.email, form.password);
        !made) {
      supervise::stopProc(program, "box");
      (void)platform::removeAll(platform::joinPath({program.values.dataDir, "data"}));
      return Error(
          "The organizer's account wasn't made (" + made.error().message() + "). Try again.",
          made.error().detail());
    }

    state.updateSettings([&form](app::Config& c) {
      c.SetupDone = true;
      c.Organizer = form.email;
    });

    // A phones' port held by another account keeps Caddy stopped, but the family's account is
    // made and the settings say set up: the setup is finished all the same, and the health check
    // names the port and offers to start Caddy again once it is free. Without this a second try
    // would be refused as already set up, with nothing saved.
    auto caddy = supervise::launchCaddy(program);
    if (!caddy) return std::move(caddy).error();
    if (caddy->heldPort) {
      app::log("setup: finished with Caddy stopped, since port " +
               std::to_string(*caddy->heldPort) + " is held by another account's program");
    }

    // Queued while the settings are read, so that they leave in the order of the settings even
    // when a change from /api/set comes at the same moment.
    state.updateSettings([&program](const app::Config& c) {
      program.keepAwake(c.KeepAwake);
      program.setStartAtLogin(c.StartAtLogin);
    });

    startFirstBackup(program);
    // What the phones are told now; a computer on no network yet is compared from the first
    // health check on.
    (void)health::confirmAddresses(program);

    if (Status saved = app::saveConfig(program); !saved) return std::move(saved).error();
    return Json{{"ok", true}};
  });
}

}  // namespace kelmot::console
