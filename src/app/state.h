// The program's process-wide values: ports, token, folders, version. Start-up makes them once
// and gives them to the Program, which keeps them as a constant (Program::values), read without
// a lock. What changes while the program runs lives in app::ProgramState (app/program_state.h).
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace kelmot::app {

// Texts fixed at start and read without a lock afterwards. Ports are never parsed: they are
// pasted into addresses as they stand.
struct ProcessValues {
  // The most tries startBox makes before it gives up on the box (each try is followed by a
  // 500 ms pause): 60 by default, fewer only when KELMOT_BOX_PROBE_TRIES asks for fewer.
  static constexpr int kBoxProbeTries = 60;

  std::string adminPort = "47820";
  std::string boxPort = "47882";
  std::string httpPort = "8082";
  std::string deskUpstream = "https://desk.kelmot.app";
  std::string token;  // 32 lower-case hex digits, made once per run
  std::string version = "1.0";
  std::string appDir;
  std::string dataDir;
  int boxProbeTries = kBoxProbeTries;
  // How long a run of the backup tool may take before it is ended: zero gives the backup
  // runner's own limit (backup::kBackupTimeLimit, ten minutes); tests set a short one.
  std::chrono::milliseconds backupTimeLimit{0};
};

// The ports and the desk upstream from KELMOT_ADMIN_PORT, KELMOT_BOX_PORT, KELMOT_HTTP_PORT and
// KELMOT_DESK_UPSTREAM over the defaults; a variable set to the empty text counts as unset. The
// box probe's tries from KELMOT_BOX_PROBE_TRIES, taken only when it is a whole number from 1 to
// kBoxProbeTries written in plain digits; any other value leaves the default.
ProcessValues valuesFromEnvironment();

// `n` random bytes from the system's cryptographic source as 2n lower-case hex digits, high
// half first. Fails when the source fails: the program must not run with a weak token.
Result<std::string> randHex(std::size_t n);

}  // namespace kelmot::app
