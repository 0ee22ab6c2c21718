// Turning a Windows error code into the program's error value. The sentence reads like
// "open C:\x\config.json: The system cannot find the file specified.": what was being done,
// to what, and the system's own wording from FormatMessageW. Internal to the Windows platform
// layer, as posix/system_error.h is to the POSIX one.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace kelmot::platform::windows {

// The system's text for `code`, without the trailing line break; "Windows error N" when the
// system has no text for it.
std::string systemMessage(DWORD code);

// An Error whose message is "<what>: <system text>".
Error systemError(std::string_view what, DWORD code);

}  // namespace kelmot::platform::windows
