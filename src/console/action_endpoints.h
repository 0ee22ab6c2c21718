// The endpoints that act on a running installation: /api/set (the three switches),
// /api/backup, /api/folder and /api/quit. Their rows in the route table (routes.cc) take POST
// only: any other method is answered "POST only" before an endpoint runs.
//
// Restarts of the front proxy by /api/set go through supervise::restartCaddy, which puts them
// in order: the Caddyfile that stays is the one for the settings after the last change.
//
// Each endpoint calls the program's own operations; a test replaces only the world below them,
// through the Program's Env.
#pragma once

#include <chrono>

#include "app/program.h"
#include "app/state.h"
#include "base/error.h"
#include "console/endpoint.h"

namespace kelmot::console {

// The wait between the answer to /api/quit and the stop, so the answer reaches the page.
inline constexpr std::chrono::milliseconds kQuitDelay{300};

// /api/set: `reports`, `keepAwake` and `startAtLogin`, each used only when it is a boolean, in
// that order. A changed `reports` restarts the front proxy through supervise::restartCaddy (a
// failed restart is the answer, and the other two are then not applied); `keepAwake` and
// `startAtLogin` are queued for the program's workers whether or not they changed, in the same
// critical section that changes them; the keep-awake request holds the computer only while the
// service runs (the box and Caddy under supervision) and releases it otherwise. Then the
// settings are saved (app::saveConfig); the save's failure is the answer.
Result<Json> setEndpoint(app::Program& program, const EndpointRequest& request, const Json& body);

// /api/backup: runs backup::backupNow and waits for it. {"ok":true,"file":<output>}, or
// "The backup didn't work: <output>"; a run ended at its time limit answers
// backup::tooLongSentence, and one ended by the final stop "Kelmot Server is stopping.".
Result<Json> backupEndpoint(app::Program& program, const EndpointRequest& request,
                            const Json& body);

// /api/folder: opens the data folder through the Env's file manager and answers at once.
Result<Json> folderEndpoint(app::Program& program, const EndpointRequest& request,
                            const Json& body);

// /api/quit: answers at once and starts a task of the program that waits kQuitDelay (an Env
// wait), runs supervise::stopAll, resets the console's connections and ends the process with
// status 0 (Env::endProcess). When no task can be started, the answer is "Kelmot Server
// couldn't stop. Try again." and nothing stops.
Result<Json> quitEndpoint(app::Program& program, const EndpointRequest& request, const Json& body);

}  // namespace kelmot::console
