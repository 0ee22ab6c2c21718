// The Windows answers behind the account checks of platform/peer_account.h: the user of this
// program and of another process, read from their tokens. Internal to the Windows platform
// layer: implemented in peer_account.cc, and included elsewhere only by the Windows tests,
// which check the answers against the system's own.
#pragma once

#include "platform/peer_account.h"

namespace kelmot::platform::windows {

// The lookup that accountBySid asks on Windows: our own token's user (read once), and the
// user of process `pid` through OpenProcess and its token. Any thread.
const SidLookup& systemSidLookup();

}  // namespace kelmot::platform::windows
