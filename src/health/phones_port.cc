/*
 * Finds out whether the phones' ports are served by our Caddy and turns a failure into one
 * sentence with its cause. checkPhonesPort gathers everything first: the snapshot's facts, one
 * probe for each port from phonesPorts and, after a failure, the end of Caddy's log. It then hands
 * the filled state to decidePhonesPort, which touches neither network nor files. Home mode judges
 * a port by an HTTP answer, domain mode by the system's table of listeners.
 */
#include "health/phones_port.h"

#include <algorithm>
#include <chrono>

#include "app/http_client.h"
#include "base/port.h"
#include "health/box_check.h"
#include "health/log_tail.h"
#include "platform/environment.h"

namespace kelmot::health {
namespace {

constexpr char kFrontText[] =
    "This is a Kelmot family server. In the Kelmot app, choose My own server and type this "
    "address.";
// A port on loopback answers in microseconds; a program that accepts and never answers must
// not hold the page's question for long.
constexpr std::chrono::milliseconds kProbeTimeout{1500};

// The first listener that is not our Caddy, if any.
const platform::PortListener* otherHolder(const PhonesPortProbe& probe, long caddyPid) {
  // Null therefore means either that the table was not read or that it holds no foreign listener;
  // callers cannot tell which.
  if (!probe.listeners) return nullptr;
  for (const platform::PortListener& l : *probe.listeners) {
    // With no Caddy process (pid 0) each listener counts as foreign.
    if (caddyPid == 0 || l.pid != caddyPid) return &l;
  }
  return nullptr;
}

std::string portText(std::uint16_t port) { return std::to_string(port); }

}  // namespace

// The comparison is exact: a single extra newline in the answer makes it fail.
bool isFrontText(const std::string& body) { return body == kFrontText; }

std::vector<std::uint16_t> phonesPorts(const app::Config& settings, const std::string& httpPort) {
  if (settings.Mode == "domain") return {80, 443};
  const std::optional<std::uint16_t> http = base::parsePort(httpPort);
  if (!http) return {};
  // The home port must stay first, since checkPhonesPort takes the front entry for it.
  if (*http == 8082) return {8082, 8096};
  return {*http};
}

Check decidePhonesPort(const PhonesPortState& state) {
  // The first port that does not serve ends the loop, as each path below returns. Causes run from
  // the most concrete to the vaguest: a foreign holder, Caddy not registered, its logged error,
  // repeated ends, and last an unknown. A foreign holder thus wins over a logged bind error,
  // because it names the program to close.
  for (const PhonesPortProbe& probe : state.ports) {
    if (probe.serves) continue;
    const std::string port = portText(probe.port);
    const bool leftOut =
        std::find(state.leftOut.begin(), state.leftOut.end(), probe.port) != state.leftOut.end();
    if (const platform::PortListener* holder = otherHolder(probe, state.caddyPid)) {
      // Caddy runs without this port here, so the sentence names the port that it still serves.
      if (leftOut) {
        return notOk(kPhonesPort,
                     "Port " + port + " is used by " + platform::listenerName(*holder) +
                         ", so Caddy serves the phones on port " + state.httpPort +
                         " only: phones set to port " + port +
                         " can't reach this computer. Close that program, then restart Caddy.",
                     kRestartCaddy);
      }
      return notOk(kPhonesPort,
                   "Port " + port + ", which the phones need, is used by " +
                       platform::listenerName(*holder) +
                       ", so they can't reach this computer. Close that program, then restart "
                       "Caddy.",
                   kRestartCaddy);
    }
    if (!state.caddyRegistered) {
      std::string why =
          state.caddyNotStarted.empty() ? std::string() : " (" + state.caddyNotStarted + ")";
      return notOk(kPhonesPort,
                   "Caddy, which lets the phones in, is stopped" + why +
                       ", so the phones can't reach this computer. Restart Caddy.",
                   kRestartCaddy);
    }
    if (!state.caddyError.empty()) {
      return notOk(kPhonesPort,
                   "Caddy can't let the phones in on port " + port + ": it says \"" +
                       state.caddyError +
                       "\". Restart Caddy; if that doesn't help, see caddy.log "
                       "in the logs folder.",
                   kRestartCaddy);
    }
    if (state.caddyRecentEnds >= kEndsThatCount) {
      return notOk(kPhonesPort,
                   "Caddy, which lets the phones in, keeps stopping (" +
                       std::to_string(state.caddyRecentEnds) +
                       " times in the last ten minutes). Restart Caddy; if that doesn't help, "
                       "see caddy.log in the logs folder.",
                   kRestartCaddy);
    }
    // Caddy is supervised and has said nothing wrong: it may be starting, or between two
    // starts. That is no reason for an alarm yet.
    return unknown(kPhonesPort,
                   "Caddy doesn't answer on port " + port + " yet; it may still be starting.");
  }
  return passed(kPhonesPort);
}

PhonesPortOutcome checkPhonesPort(app::Program& program, const app::HealthSnapshot& now) {
  PhonesPortState state;
  state.domain = now.settings.Mode == "domain";
  state.httpPort = program.values.httpPort;
  state.caddyRegistered = now.caddyRegistered;
  state.caddyNotStarted = now.caddyNotStarted;
  state.leftOut = now.portsLeftOut;
  // Must be set before the loop, where both the listener lookup and the domain test use it; it
  // stays 0 when there is no Caddy process.
  if (const auto caddy = program.state.process("caddy")) state.caddyPid = caddy->id();
  state.caddyRecentEnds = recentEnds(now.caddyEnds, program.env.now());

  bool allServe = true;
  for (const std::uint16_t port : phonesPorts(now.settings, program.values.httpPort)) {
    PhonesPortProbe probe;
    probe.port = port;
    // The holders are looked up only when they matter: a healthy home port costs one request.
    auto lookUpListeners = [&probe, &state] {
      auto listeners = platform::portListeners(probe.port, state.caddyPid);
      if (listeners) probe.listeners = std::move(*listeners);
    };
    if (state.domain) {
      lookUpListeners();
      // Our Caddy must listen and nobody else may: with Caddy as pid 412, listeners 412 and 900 on
      // port 443 give false. A table that was not read gives false too.
      probe.serves =
          state.caddyPid != 0 && probe.listeners &&
          std::any_of(probe.listeners->begin(), probe.listeners->end(),
                      [&](const platform::PortListener& l) { return l.pid == state.caddyPid; }) &&
          otherHolder(probe, state.caddyPid) == nullptr;
    } else {
      auto answer = app::sendHttpRequest("GET", "127.0.0.1", std::to_string(port), "/", {}, {},
                                         kProbeTimeout);
      probe.serves = answer && answer->status == 200 && isFrontText(answer->body);
      if (!probe.serves) lookUpListeners();
    }
    allServe = allServe && probe.serves;
    // The move comes last because it empties the probe that the lines above still read.
    state.ports.push_back(std::move(probe));
  }
  if (!allServe) {
    // No `about` filter is passed, so the newest error in the log's tail counts, whichever port it
    // concerns.
    state.caddyError = caddyLastError(
        readLogTail(platform::joinPath({program.values.dataDir, "logs", "caddy.log"})));
  }
  PhonesPortOutcome outcome{decidePhonesPort(state), false};
  // Only the home port matters here: when 8082 answers and 8096 does not, the check does not pass,
  // yet this is true.
  outcome.homePortServes = !state.domain && !state.ports.empty() && state.ports.front().serves;
  return outcome;
}

}  // namespace kelmot::health
