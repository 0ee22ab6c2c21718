// The program's one lock and its process-wide values.
//
// `stateLock` guards all mutable state that more than one thread touches: the registry of
// supervised children and each child's command (supervise/supervisor.h), the settings record
// `cfg` (app/config.h), the problem line (supervise/service.h) and the time of the last backup
// (backup/backup.h). It is not re-entrant and is held only for short reads and writes, never
// across starting or waiting for a process, a network request, a pause or a send into the
// keep-awake queue. The one exception is the status endpoint, which holds it while it scans
// the network interfaces and counts the backup files.
#pragma once

#include <string>

#include "platform/error.h"
#include "platform/mutex.h"

namespace kelmot::app {

extern Mutex stateLock;

// Texts fixed at start and read without a lock afterwards. Ports are never parsed: they are
// pasted into addresses as they stand.
struct ProcessValues {
  std::string adminPort = "47820";
  std::string boxPort = "47882";
  std::string httpPort = "8082";
  std::string deskUpstream = "https://desk.kelmot.app";
  std::string token;  // 32 lower-case hex digits, made once per run
  std::string version = "1.0";
  std::string appDir;
  std::string dataDir;
};

// Written by start-up before any other thread exists (tests set it before they start any),
// then only read.
extern ProcessValues values;

// The ports and the desk upstream from KELMOT_ADMIN_PORT, KELMOT_BOX_PORT, KELMOT_HTTP_PORT and
// KELMOT_DESK_UPSTREAM over the defaults; a variable set to the empty text counts as unset.
ProcessValues ValuesFromEnvironment();

// `n` random bytes from the system's cryptographic source as 2n lower-case hex digits, high
// half first. Fails when the source fails: the program must not run with a weak token.
Result<std::string> randHex(std::size_t n);

}  // namespace kelmot::app
