// The `box` check: the family server answers through Caddy (`/api/server` on the home port
// reaches the box; for a web address, on the box port directly), the program on the box port
// is our supervised box and not another program of this account, and the box does not keep
// ending (three or more ends in the last ten minutes), which the sentence then says with the
// last line of box.log.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/program.h"
#include "app/program_state.h"
#include "health/check.h"
#include "platform/peer_account.h"

namespace kelmot::health {

// A child keeps ending when it ended at least this often within kEndWindow before now.
inline constexpr int kEndsThatCount = 3;
inline constexpr std::chrono::minutes kEndWindow{10};

// Whether `ends` (the child's ends, any order) hold kEndsThatCount or more within kEndWindow
// before `now`; an end exactly kEndWindow ago counts, one later than now does not (pure).
bool keepsEnding(std::span<const std::chrono::steady_clock::time_point> ends,
                 std::chrono::steady_clock::time_point now);

// The number of `ends` within kEndWindow before `now` (pure).
int recentEnds(std::span<const std::chrono::steady_clock::time_point> ends,
               std::chrono::steady_clock::time_point now);

struct BoxState {
  bool registered = false;
  int recentEnds = 0;  // ends within the window
  bool keepsEnding = false;
  std::string lastLogLine;  // box.log's last line, read when it keeps ending
  std::string boxPort;
  long boxPid = 0;  // our box's process, 0 when none runs
  // Who listens on the box port; nullopt when the table cannot be read.
  std::optional<std::vector<platform::PortListener>> listeners;
  // The box answered /api/server through Caddy (home mode) or on its port (web address).
  bool answered = false;
  // Home mode: the answer through Caddy said it could not reach the box (502, 503, 504).
  bool caddyCouldNotReach = false;
  // Home mode: Caddy did not answer at all (the `phones-port` check tells why), but the box
  // answered on its own port.
  bool answeredDirectly = false;
};

// Decides `box` (pure).
Check decideBox(const BoxState& state);

// Probes the box and decides. In home mode the box is asked through Caddy when
// `homePortServes` (the phones-port probe found Caddy's front text there), else on its own
// port, so a port that does not answer is not waited for twice.
Check checkBox(app::Program& program, const app::HealthSnapshot& now, bool homePortServes);

}  // namespace kelmot::health
