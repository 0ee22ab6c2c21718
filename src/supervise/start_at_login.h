// The sign-in entry: writes or removes the entry that starts Kelmot Server with --background
// when the user signs in. Calls run one after another, so the entry ends as the last call asks.
#pragma once

#include "platform/platform.h"

namespace kelmot::supervise {

// Writes (on) or removes (off) the entry and waits for the system command. A failed write logs
// "start at sign-in: <failure> <output>"; a failed removal (such as removing an entry that is
// not there) is silent. Nothing is returned: the caller keeps the setting either way. Any
// thread may call it; overlapping calls wait for one another. Must not be called with
// app::stateLock held.
void setStartAtLogin(bool on);

// Makes setStartAtLogin use `write` instead of platform::WriteSignInEntry; null restores it.
// Tests only.
void SetSignInWriterForTesting(platform::SignInOutcome (*write)(bool on));

}  // namespace kelmot::supervise
