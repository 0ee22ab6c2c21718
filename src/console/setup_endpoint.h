// POST /api/setup: the first-time setup. Checks the form, settles home or domain mode, starts
// the box, makes the organizer's account and the family group, marks the installation set up,
// starts the front proxy, applies the two switches, starts a first backup and saves the
// settings. The first failing step ends the request with its sentence.
//
// One setup runs at a time: a second request waits for the first to end and then sees what it
// left (usually "Kelmot Server is already set up"). A data folder that held anything before
// setup began is moved aside, never removed (see earlier_data.h).
//
// The endpoint calls the program's own operations; a test replaces only the world below them,
// through the Program's Env.
#pragma once

#include "app/program.h"
#include "app/state.h"
#include "base/error.h"
#include "console/endpoint.h"

namespace kelmot::console {

inline constexpr char kAlreadySetUp[] = "Kelmot Server is already set up";
inline constexpr char kEarlierDataNotMoved[] =
    "The family data already in the data folder couldn't be moved aside, so setup didn't start "
    "(see the logs folder).";

// The setup, over the program's own operations: supervise::startBox, makeOrganizer (and
// supervise::stopProc of the box when that fails), supervise::launchCaddy, the two switches
// queued through program.keepAwake and program.setStartAtLogin inside the critical section
// that reads them, backup::backupNow on a task of the program, the phones' addresses kept as
// confirmed (health::confirmAddresses), and app::saveConfig. A Caddy start refused because
// another account holds a phones' port does not fail the setup: the account is made, so the
// setup finishes as after a success and answers ok, with Caddy stopped (the health check
// names the port). A Caddyfile that cannot be written fails it, as before. Reads and writes
// the settings for short moments only; holds no state lock while a step runs.
Result<Json> setupEndpoint(app::Program& program, const EndpointRequest& request, const Json& body);

}  // namespace kelmot::console
