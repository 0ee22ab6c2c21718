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

#include "app/state.h"
#include "backup/backup.h"
#include "console/endpoint.h"
#include "platform/error.h"

namespace kelmot::console {

// The wait between the answer to /api/quit and the stop, so the answer reaches the page.
inline constexpr std::chrono::milliseconds kQuitDelay{300};

// What the action endpoints call on the rest of the program. RealActionServices() gives the
// program's own; tests give fakes. Each is called without stateLock held.
struct ActionServices {
  // Stops the front proxy and starts it again with a fresh Caddyfile; the start's error.
  std::function<Status()> restartCaddy;
  std::function<void(bool on)> keepAwake;
  std::function<void(bool on)> setStartAtLogin;
  std::function<Status()> saveConfig;
  std::function<backup::BackupOutcome()> backupNow;
  std::function<void(const std::string& folder)> openFolder;
  std::function<void()> stopAll;
  // Ends the process with this status; does not return in the program.
  std::function<void(int status)> exit;
  std::chrono::milliseconds quitDelay = kQuitDelay;
};

ActionServices RealActionServices();

// /api/set: `reports`, `keepAwake` and `startAtLogin`, each used only when it is a boolean, in
// that order. A changed `reports` restarts the front proxy (a failed restart is the answer,
// and the other two are then not applied); `keepAwake` and `startAtLogin` are applied by tasks
// of their own whether or not they changed. Then the settings are saved; the save's failure
// is the answer.
Result<Json> SetSettings(const EndpointRequest& request, const Json& body,
                         const ActionServices& services) EXCLUDES(app::stateLock);

// /api/backup: runs the backup and waits for it. {"ok":true,"file":<output>}, or
// "The backup didn't work: <output>".
Result<Json> BackUpNow(const EndpointRequest& request, const ActionServices& services)
    EXCLUDES(app::stateLock);

// /api/folder: opens the data folder in the file manager and answers at once.
Result<Json> OpenDataFolder(const EndpointRequest& request, const ActionServices& services);

// /api/quit: answers at once and starts a task that waits quitDelay, runs stopAll and ends the
// process with status 0.
Result<Json> Quit(const EndpointRequest& request, const ActionServices& services);

// The four over RealActionServices(), as the console's routes serve them.
Result<Json> setEndpoint(const EndpointRequest& request, const Json& body) EXCLUDES(app::stateLock);
Result<Json> backupEndpoint(const EndpointRequest& request, const Json& body) EXCLUDES(app::stateLock);
Result<Json> folderEndpoint(const EndpointRequest& request, const Json& body);
Result<Json> quitEndpoint(const EndpointRequest& request, const Json& body);

}  // namespace kelmot::console
