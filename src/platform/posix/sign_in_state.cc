// The sign-in entry read back on Linux: the XDG autostart file has no switch beside it that
// another program turns off, so the sign-in check is left out of the Linux build.
#include "platform/sign_in_state.h"

namespace kelmot::platform {

std::optional<Result<SignInState>> readSignInState() { return std::nullopt; }

}  // namespace kelmot::platform
