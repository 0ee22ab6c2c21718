// Placeholder until the sign-in entry lands.
#include "supervise/start_at_login.h"
namespace kelmot::supervise {
void setStartAtLogin(bool) {}
}  // namespace kelmot::supervise
