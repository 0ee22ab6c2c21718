// The sign-in entry: writes or removes the entry that starts Kelmot Server with --background
// when the user signs in. Calls run one after another, so the entry ends as the last call asks.
#pragma once

namespace kelmot::supervise {

// Writes (on) or removes (off) the entry and waits for the system command. A failed write logs
// "start at sign-in: <failure> <output>"; a failed removal is silent.
void setStartAtLogin(bool on);

}  // namespace kelmot::supervise
