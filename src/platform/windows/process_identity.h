// Telling processes apart on Windows: a process id may be given to another process once the
// last handle to an ended process is closed, so a process is named by its id and its creation
// time (not by its image, which a launcher changes). An internal helper of the Windows
// platform layer, shared by process_identity.cc and process.cc, which read an identity from a
// handle they already hold; no file outside platform/windows/ includes it.
#pragma once

#include <windows.h>

#include <optional>

#include "platform/process_identity.h"

namespace kelmot::platform::windows {

// The identity of the process behind `process` (opened with at least
// PROCESS_QUERY_LIMITED_INFORMATION); nullopt once it has ended or when the system will not
// say.
std::optional<ProcessIdentity> identityOf(HANDLE process);

}  // namespace kelmot::platform::windows
