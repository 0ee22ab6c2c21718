// POST /api/setup: the first-time setup. Checks the form, starts the box, makes the organizer's
// account and the family group, starts the front proxy, applies the switches, starts a first
// backup and saves the settings. One setup runs at a time.
#pragma once

#include <string>

#include "app/state.h"
#include "console/endpoint.h"

namespace kelmot::console {

// The example web address, shown by the page and named in the setup's message.
inline constexpr char kExampleWebAddress[] = "kelmot.example.com";

Result<Json> setupEndpoint(const EndpointRequest& request, const Json& body) EXCLUDES(app::stateLock);

}  // namespace kelmot::console
