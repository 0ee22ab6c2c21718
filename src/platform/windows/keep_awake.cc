// Keep-awake on Windows: the calling thread's execution state, which holds the computer out of
// sleep while it asks for the system (ES_SYSTEM_REQUIRED) and releases it when set back.
#include <windows.h>

#include "platform/keep_awake.h"

namespace kelmot::platform {

void setThreadKeepAwake(bool on) {
  SetThreadExecutionState(on ? (ES_CONTINUOUS | ES_SYSTEM_REQUIRED) : ES_CONTINUOUS);
}

}  // namespace kelmot::platform
