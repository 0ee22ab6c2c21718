// The `phones-port` check: each port the phones use answers through our Caddy. In home mode a
// GET of "/" on 127.0.0.1 at the home port (and at 8096 beside 8082) must give Caddy's front
// text; for a web address our Caddy must be the program that listens on 80 and 443. When a
// port fails, the sentence says why as exactly as the program can know: the program that holds
// the port (named, for our own account too), Caddy's last error line, or that Caddy is
// stopped and why.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/program.h"
#include "app/program_state.h"
#include "health/check.h"
#include "platform/peer_account.h"

namespace kelmot::health {

// What the probe found on one of the phones' ports.
struct PhonesPortProbe {
  std::uint16_t port = 0;
  // Home mode: the GET gave the front text. Web address: our Caddy listens there.
  bool serves = false;
  // Who listens there; nullopt when the system's table cannot be read.
  std::optional<std::vector<platform::PortListener>> listeners;
};

struct PhonesPortState {
  bool domain = false;
  std::string httpPort;
  bool caddyRegistered = false;
  long caddyPid = 0;                   // our Caddy's process, 0 when none runs
  std::string caddyNotStarted;         // why the last start did not start Caddy
  std::vector<std::uint16_t> leftOut;  // ports the Caddyfile left out
  std::string caddyError;              // Caddy's last error line since it last served
  int caddyRecentEnds = 0;             // Caddy's ends in the last ten minutes
  std::vector<PhonesPortProbe> ports;
};

// Decides `phones-port` (pure). The first port that does not serve decides the sentence.
Check decidePhonesPort(const PhonesPortState& state);

// The ports the phones use with these settings: 80 and 443 for a web address, else the home
// port, with 8096 beside 8082.
std::vector<std::uint16_t> phonesPorts(const app::Config& settings, const std::string& httpPort);

// Whether `body` is Caddy's front text (pure).
bool isFrontText(const std::string& body);

// What the probe of the phones' ports found.
struct PhonesPortOutcome {
  Check check;
  // Home mode: the home port gave Caddy's front text, so the box can be asked through it.
  bool homePortServes = false;
};

// Probes every phones' port and decides.
PhonesPortOutcome checkPhonesPort(app::Program& program, const app::HealthSnapshot& now);

}  // namespace kelmot::health
