/*
 * Compares the sign-in entry Windows holds with the one this copy expects, and reports the first
 * difference found, each with the same fix.
 */
#include "health/sign_in.h"

namespace kelmot::health {

bool switchedOff(const std::vector<std::uint8_t>& approval) {
  // Only the lowest bit of the first byte counts: 03 & 1 is 1, so off; 02 & 1 is 0, so on.
  return !approval.empty() && (approval.front() & 1) != 0;
}

Check decideSignIn(const SignInQuestion& q) {
  // Comes before the state is looked at, so an unreadable registry does not matter while the
  // setting is off.
  if (!q.settingOn) return passed(kSignIn);
  if (!q.state) {
    return unknown(kSignIn,
                   "Windows did not say whether it starts Kelmot Server when you sign in.");
  }
  const platform::SignInState& s = *q.state;
  if (!s.command) {
    return notOk(kSignIn,
                 "Kelmot Server will not start when you sign in: its entry among the programs "
                 "Windows starts at sign-in is missing. Restore it here.",
                 kRestoreSignIn);
  }
  if (s.approval && switchedOff(*s.approval)) {
    return notOk(kSignIn,
                 "Windows switched off the start of Kelmot Server at sign-in (in Task Manager's "
                 "Startup apps, or Settings, Apps, Startup), so it will not start when you sign "
                 "in. Switch it on again here.",
                 kRestoreSignIn);
  }
  // The missing-entry return above makes this dereference valid.
  if (*s.command != q.command) {
    return notOk(kSignIn,
                 "At sign-in Windows would start another copy of Kelmot Server (" + *s.command +
                     "), not this one. Restore the entry for this copy here.",
                 kRestoreSignIn);
  }
  return passed(kSignIn);
}

}  // namespace kelmot::health
