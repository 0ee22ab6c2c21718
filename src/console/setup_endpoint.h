// POST /api/setup: the first-time setup. Checks the form, settles home or domain mode, starts
// the box, makes the organizer's account and the family group, marks the installation set up,
// starts the front proxy, applies the two switches, starts a first backup and saves the
// settings. The first failing step ends the request with its sentence.
//
// One setup runs at a time: a second request waits for the first to end and then sees what it
// left (usually "Kelmot Server is already set up"). A data folder that held anything before
// setup began is moved aside, never removed (see earlier_data.h).
#pragma once

#include <functional>
#include <string>

#include "app/program.h"
#include "app/state.h"
#include "base/error.h"
#include "console/endpoint.h"

namespace kelmot::console {

inline constexpr char kAlreadySetUp[] = "Kelmot Server is already set up";
inline constexpr char kEarlierDataNotMoved[] =
    "The family data already in the data folder couldn't be moved aside, so setup didn't start "
    "(see the logs folder).";

// What setup calls on the rest of the program. realSetupServices() gives the program's own;
// tests give fakes. keepAwake and setStartAtLogin only queue a request and are called with the
// state lock held, so that they leave in the order of the settings; the others are called
// without it.
struct SetupServices {
  std::function<Status()> startBox;
  std::function<void(const std::string& name)> stopProc;
  std::function<Status(const std::string& name, const std::string& email,
                       const std::string& password)>
      makeOrganizer;
  std::function<Status()> startCaddy;
  std::function<void(bool on)> keepAwake;
  std::function<void(bool on)> setStartAtLogin;
  // Starts a backup on a task of its own and returns at once.
  std::function<void()> startFirstBackup;
  std::function<Status()> saveConfig;
};

SetupServices realSetupServices(app::Program& program);

// The setup over `services`. Reads and writes the settings for short moments only.
Result<Json> runSetup(app::ProgramState& state, const EndpointRequest& request, const Json& body,
                      const SetupServices& services);

// runSetup over realSetupServices().
Result<Json> setupEndpoint(app::Program& program, const EndpointRequest& request, const Json& body);

}  // namespace kelmot::console
