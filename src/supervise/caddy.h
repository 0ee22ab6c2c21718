// The front proxy: Caddy, supervised as `caddy`, configured by the Caddyfile written from the
// settings (home ports or the family's web address; bug reports forwarded or refused). The
// file is written whole each time Caddy is started; Caddy runs without its admin endpoint,
// so a changed setting takes effect only through restartCaddy.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/config.h"
#include "app/program.h"
#include "app/state.h"
#include "base/error.h"

namespace kelmot::supervise {

// The Caddyfile's text for these settings and values (pure): tab-indented, line feeds only,
// ending with a line feed.
std::string caddyfileText(const app::Config& c, const app::ProcessValues& v);

// Caddy's extra environment: XDG_DATA_HOME, XDG_CONFIG_HOME and HOME, each its own folder.
std::vector<std::string> caddyEnvironment(const app::ProcessValues& v);

// Caddy's command: the program, "run", "--config", the Caddyfile, "--adapter", "caddyfile".
std::vector<std::string> caddyCommand(const app::ProcessValues& v);

// Writes <dataDir>/Caddyfile from the program's settings, replacing the file whole through
// Caddyfile.new (app/durable_file.h, by `program.env`'s steps), never through a link. Returns
// the error of the write or the rename; the old file then stays.
Status writeCaddyfile(app::Program& program);

// The sentence for the family when another account's program listens on `port`, one of the
// phones' ports: "Another program on this computer uses port 8082, which the phones need.
// Close that program, then try again."
std::string portTakenSentence(std::uint16_t port);

// The ports Caddy listens on for the phones, as the Caddyfile's sites say: 80 and 443 for the
// family's web address, else the home port (with 8096 beside the default 8082).
std::vector<std::uint16_t> phonePorts(const app::Config& c, const app::ProcessValues& v);

// Writes the Caddyfile and puts `caddy` under supervision; does not wait for it to serve.
// When the file cannot be written, returns that error and starts nothing (likewise when no
// thread can be made for its supervisor, or the program is stopping). When another account's
// program listens on one of the phones' ports (the home port, and 8096 beside 8082; 80 and
// 443 for a web address), starts nothing, logs the port and the account, and returns
// portTakenSentence. A `caddy` already under supervision keeps running with the file it read
// at its start.
Status startCaddy(app::Program& program);

// Stops `caddy` and starts it again with a freshly written Caddyfile, so that changed
// settings take effect. Restarts (and starts) from overlapping requests run one after
// another; the new Caddy starts once the old one is gone (bounded wait), so the ports are
// free for it. Returns startCaddy's error.
Status restartCaddy(app::Program& program);

}  // namespace kelmot::supervise
