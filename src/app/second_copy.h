// What a copy of the program does when it cannot claim the console port. Usually an earlier
// copy of this account holds it: the new one shows that copy's console (unless it was started
// quietly, with --background) and leaves with status 0. When another account of the computer
// holds the port, as when a brother's copy runs while his sister signs in, the page there is a
// stranger's and is never opened; a copy started by the person from the Start menu tells
// them why nothing happens, since the program has no window of its own to say it in, and a
// quiet start at sign-in shows nothing at all.
//
//   auto holder = platform::loopbackPortUse(port);
//   return leaveAsSecondCopy(env, values.adminPort, background, holder);
#pragma once

#include <string>

#include "app/env.h"
#include "base/error.h"
#include "platform/peer_account.h"

namespace kelmot::app {

// The message for the person at the desktop when another account holds the console port
// `adminPort`; `userName` is that account's name, or empty when the system did not give it.
std::string otherAccountMessage(const std::string& userName, const std::string& adminPort);

// Acts as a copy that could not claim the console port `adminPort`, after `holder` (who holds
// it, or why that could not be read), and returns the process's exit status:
// - another account holds it: one line in the program log and, unless `background`, the
//   message above through `env`; no browser; status 1;
// - this account, nobody, or a holder that could not be read: the console's page in the
//   browser unless `background`; status 0.
// Called by main only, on its own thread.
int leaveAsSecondCopy(Env& env, const std::string& adminPort, bool background,
                      const Result<platform::PortUse>& holder);

}  // namespace kelmot::app
