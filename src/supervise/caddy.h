// The front proxy: Caddy, supervised as `caddy`, configured by the Caddyfile written from the
// settings (home ports or the family's web address; bug reports forwarded or refused).
#pragma once

#include <string>

#include "app/config.h"
#include "platform/error.h"

namespace kelmot::supervise {

// The Caddyfile's text for these settings and values (pure).
std::string CaddyfileText(const app::config& c, const app::ProcessValues& v);

// Writes <dataDir>/Caddyfile from `cfg` (read under the lock, written outside it).
Status writeCaddyfile() EXCLUDES(app::stateLock);

// Writes the Caddyfile and puts `caddy` under supervision; does not wait for it to serve.
Status startCaddy() EXCLUDES(app::stateLock);

}  // namespace kelmot::supervise
