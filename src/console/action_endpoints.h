// The endpoints that act on a running installation: /api/set (the three switches),
// /api/backup, /api/folder and /api/quit. Each answers any method but POST with "POST only"
// and changes nothing then.
//
// Restarts of the front proxy by /api/set go through supervise::restartCaddy, which puts them
// in order: the Caddyfile that stays is the one for the settings after the last change.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "app/program.h"
#include "app/state.h"
#include "backup/backup.h"
#include "base/error.h"
#include "console/endpoint.h"

namespace kelmot::console {

// The wait between the answer to /api/quit and the stop, so the answer reaches the page.
inline constexpr std::chrono::milliseconds kQuitDelay{300};

// What the action endpoints call on the rest of the program. realActionServices() gives the
// program's own; tests give fakes. keepAwake and setStartAtLogin only queue a request and are
// called with the state lock held, so that requests leave in the order of the settings
// changes; the others are called without it.
struct ActionServices {
  // Stops the front proxy and starts it again with a fresh Caddyfile; the start's error.
  std::function<Status()> restartCaddy;
  std::function<void(bool on)> keepAwake;
  std::function<void(bool on)> setStartAtLogin;
  std::function<Status()> saveConfig;
  std::function<backup::BackupOutcome()> backupNow;
  std::function<void(const std::string& folder)> openFolder;
  std::function<void()> stopAll;
  // Runs `task` after the answer has gone, on a thread the program owns; the error when no
  // thread can be made.
  std::function<Status(std::function<void()> task)> startTask;
  // Ends the process with this status; does not return in the program.
  std::function<void(int status)> exit;
  std::chrono::milliseconds quitDelay = kQuitDelay;
};

ActionServices realActionServices(app::Program& program);

// /api/set: `reports`, `keepAwake` and `startAtLogin`, each used only when it is a boolean, in
// that order. A changed `reports` restarts the front proxy (a failed restart is the answer,
// and the other two are then not applied); `keepAwake` and `startAtLogin` are queued for their
// workers whether or not they changed, in the same critical section that changes them. Then
// the settings are saved; the save's failure is the answer.
Result<Json> setSettings(app::ProgramState& state, const EndpointRequest& request, const Json& body,
                         const ActionServices& services);

// /api/backup: runs the backup and waits for it. {"ok":true,"file":<output>}, or
// "The backup didn't work: <output>".
Result<Json> backUpNow(const EndpointRequest& request, const ActionServices& services);

// /api/folder: opens the data folder in the file manager and answers at once.
Result<Json> openDataFolder(const EndpointRequest& request, const ActionServices& services);

// /api/quit: answers at once and starts a task that waits quitDelay, runs stopAll and ends the
// process with status 0. When no task can be started, the answer is that error and nothing
// stops.
Result<Json> quit(const EndpointRequest& request, const ActionServices& services);

// The four over realActionServices(program), as the console's routes serve them.
Result<Json> setEndpoint(app::Program& program, const EndpointRequest& request, const Json& body);
Result<Json> backupEndpoint(app::Program& program, const EndpointRequest& request,
                            const Json& body);
Result<Json> folderEndpoint(app::Program& program, const EndpointRequest& request,
                            const Json& body);
Result<Json> quitEndpoint(app::Program& program, const EndpointRequest& request, const Json& body);

}  // namespace kelmot::console
