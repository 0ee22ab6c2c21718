// Keep-awake on Linux: a call that does nothing. Holding the computer awake is asked of Windows
// (windows/keep_awake.cc); the Linux build leaves sleep to the system's own settings.
#include "platform/keep_awake.h"

namespace kelmot::platform {

void setThreadKeepAwake(bool /*on*/) {}

}  // namespace kelmot::platform
