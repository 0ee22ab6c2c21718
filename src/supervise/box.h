// The family server ("the box"): `box.py` run by the bundled interpreter with "-I -X utf8",
// supervised as `box`, serving HTTP on 127.0.0.1:boxPort with its data in <dataDir>/data.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "app/program.h"
#include "app/state.h"
#include "base/error.h"

namespace kelmot::supervise {

inline constexpr char kBoxDidNotStart[] = "Kelmot's server didn't start (see the logs folder)";

// How startBox waits for the box to answer: up to `tries` requests, `pause` after each one
// that gets no answer, each request given at most `limit`.
struct BoxProbe {
  int tries = 60;
  std::chrono::milliseconds pause{500};
  std::chrono::milliseconds limit{2000};
};

// The box's extra environment: BOX_DATA, BOX_PORT, BOX_HOST and PYTHONUTF8, in that order.
std::vector<std::string> boxEnvironment(const app::ProcessValues& v);

// The box's command: the interpreter, "-I", "-X", "utf8" and the script.
std::vector<std::string> boxCommand(const app::ProcessValues& v);

// Whether the program listening on 127.0.0.1:<port> runs as this program's account, so that
// what answers there may be trusted with the organizer's password and the phones' traffic.
// Fails with a plain sentence when another account's program holds the port ("box port 47882
// is held by another account's program"), when nothing listens there ("nothing listens on box
// port 47882") or when the system cannot tell ("cannot tell who holds box port 47882", with the
// system's reason as the error's detail). Any thread; takes no lock.
Status boxPortIsOurs(const std::string& port);

// Makes the box's data folder, puts the box under supervision (a no-op when it already is)
// and probes http://127.0.0.1:<boxPort>/api/server as `probe` says (by default 60 times,
// 500 ms apart, each try limited to 2 s), but never more often than the program's values allow
// (ProcessValues::boxProbeTries, 60 unless KELMOT_BOX_PROBE_TRIES asks for fewer). A try first
// checks that the port is held by this account (boxPortIsOurs) and that every process listening
// there is of the tree of the box this program started (Process::holds); when it is not, the
// try fails without a request, and the first such reason of this call is logged, with its
// detail, naming another program of this account by its id. Any HTTP
// status line and headers, whatever the status, are success (the body is closed unread); otherwise
// the error kBoxDidNotStart, and the box stays under supervision. Blocks the calling thread while
// it probes; the pauses are the Env's waits, cut short (with kStopping, the answer of a start
// once the final stop has begun) when the program ends. Fails also when its supervisor cannot be
// started.
Status startBox(app::Program& program, const BoxProbe& probe = {});

}  // namespace kelmot::supervise
