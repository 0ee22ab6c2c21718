/*
 * Judges whether the family server can be used, in two stages: checkBox collects the facts into a
 * BoxState, and decideBox turns them into one verdict. The facts are the recent ends of the
 * process, who listens on its port and whether it answers a request. Several can hold at once, so
 * the order of the tests in decideBox settles which one the family is told about.
 */
#include "health/box_check.h"

#include <algorithm>

#include "app/http_client.h"
#include "base/port.h"
#include "health/log_tail.h"
#include "platform/environment.h"

namespace kelmot::health {
namespace {

constexpr std::chrono::milliseconds kProbeTimeout{1500};

// Any other status counts, even 404 or 500, because the box itself may have sent it. These three
// are what a proxy answers when the server behind it fails or is silent.
bool reached(const Result<app::HttpAnswer>& answer) {
  return answer && answer->status != 502 && answer->status != 503 && answer->status != 504;
}

}  // namespace

int recentEnds(std::span<const std::chrono::steady_clock::time_point> ends,
               std::chrono::steady_clock::time_point now) {
  // The ends may be in any order, so all are looked at. For a now of 12:00, ends at 11:49, 11:50
  // and 11:58 count as 2.
  return static_cast<int>(std::count_if(
      ends.begin(), ends.end(), [now](auto end) { return end <= now && now - end <= kEndWindow; }));
}

bool keepsEnding(std::span<const std::chrono::steady_clock::time_point> ends,
                 std::chrono::steady_clock::time_point now) {
  return recentEnds(ends, now) >= kEndsThatCount;
}

Check decideBox(const BoxState& state) {
  if (!state.registered) {
    return notOk(kBox,
                 "Kelmot's family server is not running. Quit Kelmot Server and start it again.");
  }
  if (state.keepsEnding) {
    std::string said = state.lastLogLine.empty()
                           ? std::string()
                           : " Its last words in box.log: \"" + state.lastLogLine + "\".";
    return notOk(kBox, "Kelmot's family server keeps stopping (" +
                           std::to_string(state.recentEnds) +
                           " times in the last ten minutes), so the phones can't use it." + said +
                           " Restart the computer; if it goes on, send the logs folder to the "
                           "Kelmot team.");
  }
  if (state.listeners) {
    for (const platform::PortListener& l : *state.listeners) {
      // While no box runs its pid is 0, and each listener counts as another program; without the
      // test for 0, a listener listed with pid 0 would pass as the box.
      if (state.boxPid != 0 && l.pid == state.boxPid) continue;
      return notOk(kBox, "Port " + state.boxPort +
                             ", where Kelmot's family server should be, is "
                             "used by " +
                             platform::listenerName(l) +
                             ". Close that program, then quit Kelmot Server and start it again.");
    }
  }
  // Must follow the listener test, since another program on the port could have given the answer.
  if (state.answered || state.answeredDirectly) return passed(kBox);
  // After one or two recent ends the box may just be restarting, so that case falls through to the
  // unknown verdict.
  if (state.caddyCouldNotReach && state.recentEnds == 0) {
    return notOk(kBox, "Caddy can't reach Kelmot's family server on port " + state.boxPort +
                           ". Quit Kelmot Server and start it again.");
  }
  // A box that has just ended is being started again by its supervisor.
  return unknown(kBox, "Kelmot's family server doesn't answer yet; it may still be starting.");
}

Check checkBox(app::Program& program, const app::HealthSnapshot& now, bool homePortServes) {
  BoxState state;
  state.registered = now.boxRegistered;
  const auto at = program.env.now();
  state.recentEnds = recentEnds(now.boxEnds, at);
  state.keepsEnding = keepsEnding(now.boxEnds, at);
  state.boxPort = program.values.boxPort;
  if (const auto box = program.state.process("box")) state.boxPid = box->id();
  if (state.keepsEnding) {
    state.lastLogLine =
        lastLine(readLogTail(platform::joinPath({program.values.dataDir, "logs", "box.log"})));
  }
  // A port that doesn't parse or a table that can't be read leaves the listeners unset, and
  // decideBox skips that test.
  if (auto port = base::parsePort(program.values.boxPort)) {
    if (auto listeners = platform::portListeners(*port, state.boxPid)) {
      state.listeners = std::move(*listeners);
    }
  }
  const bool domain = now.settings.Mode == "domain";
  if (!domain && homePortServes) {
    auto through =
        app::sendHttpRequest("GET", "127.0.0.1", program.values.httpPort, "/api/server", {}, {},
                             kProbeTimeout, [](int) { return app::BodyReading::kUnread; });
    state.answered = reached(through);
    state.caddyCouldNotReach = through && !state.answered;
    // Any answer through Caddy settles it, even a 502. Only a request that failed goes on to ask
    // the box directly.
    if (through) return decideBox(state);
  }
  auto direct =
      app::sendHttpRequest("GET", "127.0.0.1", program.values.boxPort, "/api/server", {}, {},
                           kProbeTimeout, [](int) { return app::BodyReading::kUnread; });
  // No proxy stands between here, so an answer of any status shows that something is serving the
  // port.
  if (domain) {
    state.answered = static_cast<bool>(direct);
  } else {
    state.answeredDirectly = static_cast<bool>(direct);
  }
  return decideBox(state);
}

}  // namespace kelmot::health
