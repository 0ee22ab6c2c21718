// The family server ("the box"): `box.py` run by the bundled interpreter with "-I", supervised
// as `box`, serving HTTP on 127.0.0.1:boxPort with its data in <dataDir>/data.
#pragma once

#include <chrono>

#include "app/state.h"
#include "platform/error.h"

namespace kelmot::supervise {

inline constexpr char kBoxDidNotStart[] = "Kelmot's server didn't start (see the logs folder)";

// Puts the box under supervision (a no-op when it already is) and probes
// http://127.0.0.1:<boxPort>/api/server up to 60 times, 500 ms apart, each try limited to 2 s.
// Any HTTP answer is success; otherwise kBoxDidNotStart.
Status startBox() EXCLUDES(app::stateLock);

}  // namespace kelmot::supervise
