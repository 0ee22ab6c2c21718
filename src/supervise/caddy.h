// The front proxy: Caddy, supervised as `caddy`, configured by the Caddyfile written from the
// settings (home ports or the family's web address; bug reports forwarded or refused). The
// file is written whole each time Caddy is started; Caddy runs without its admin endpoint,
// so a changed setting takes effect only through restartCaddy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/config.h"
#include "app/program.h"
#include "app/state.h"
#include "base/error.h"

namespace kelmot::supervise {

// The Caddyfile's text for these settings and values (pure): tab-indented, line feeds only,
// ending with a line feed. A port in `leftOut` has no site (only 8096, beside 8082, is ever
// left out: see startCaddy).
std::string caddyfileText(const app::Config& c, const app::ProcessValues& v,
                          const std::vector<std::uint16_t>& leftOut = {});

// Caddy's extra environment: XDG_DATA_HOME, XDG_CONFIG_HOME and HOME, each its own folder.
std::vector<std::string> caddyEnvironment(const app::ProcessValues& v);

// Caddy's command: the program, "run", "--config", the Caddyfile, "--adapter", "caddyfile".
std::vector<std::string> caddyCommand(const app::ProcessValues& v);

// Writes <dataDir>/Caddyfile from the program's settings (without the sites of `leftOut`),
// replacing the file whole through Caddyfile.new (app/durable_file.h, by `program.env`'s
// steps), never through a link. Returns the error of the write or the rename; the old file
// then stays.
Status writeCaddyfile(app::Program& program, const std::vector<std::uint16_t>& leftOut = {});

// The sentence for the family when another account's program listens on `port`, one of the
// phones' ports: "Another program on this computer uses port 8082, which the phones need.
// Close that program, then try again."
std::string portTakenSentence(std::uint16_t port);

// The ports Caddy listens on for the phones, as the Caddyfile's sites say: 80 and 443 for the
// family's web address, else the home port (with 8096 beside the default 8082).
std::vector<std::uint16_t> phonePorts(const app::Config& c, const app::ProcessValues& v);
// What a start of Caddy came to when it was not an error.
struct CaddyStart {
  // The phones' port that another account's program holds, for which Caddy was not started;
  // nullopt when Caddy is under supervision.
  std::optional<std::uint16_t> heldPort;
};

// Writes the Caddyfile and puts `caddy` under supervision; does not wait for it to serve.
//
// Caddy serves all its sites or none, so a program of any account that holds 8096 (beside the
// home port 8082; a port home media servers use) would keep the phones off 8082 too: then the
// Caddyfile leaves the 8096 site out, the log says so, and the next start that finds 8096
// free writes both sites again. A listener that is our own running Caddy does not count.
//
// When another account's program listens on one of the phones' other ports (the home port;
// 80 and 443 for a web address), starts nothing, logs the port and the account, and answers
// `heldPort`. When the file cannot be written, returns that error and starts nothing
// (likewise when no thread can be made for its supervisor, or the program is stopping). Every
// outcome is noted for the health check (ProgramState::recordCaddyStart). A `caddy` already
// under supervision keeps running with the file it read at its start.
Result<CaddyStart> launchCaddy(app::Program& program);

// As launchCaddy, with a held port as the error portTakenSentence(port).
Status startCaddy(app::Program& program);

// Stops `caddy` and starts it again with a freshly written Caddyfile, so that changed
// settings take effect. Restarts (and starts) from overlapping requests run one after
// another; the new Caddy starts once the old one is gone (bounded wait), so the ports are
// free for it (and the old Caddy is not taken for a holder of 8096). Returns startCaddy's
// error.
Status restartCaddy(app::Program& program);

}  // namespace kelmot::supervise
