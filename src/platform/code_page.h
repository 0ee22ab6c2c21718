// Text from programs that write in a DOS ("OEM") code page. Windows' console programs, reg.exe
// among them, print their messages in the OEM code page (437 in the US, 850 in much of
// Europe), not in UTF-8; the program log and the console page hold UTF-8 only, so such output
// is decoded before it is logged or shown.
//
//   decodeCodePage("Zugriff verweigert: \x81", 850) == "Zugriff verweigert: \u00fc"
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelmot::platform {

// `bytes` in code page 437 or 850 as UTF-8 (every byte stands for one character, so nothing
// can be invalid); nullopt for any other code page. Pure; compiled on every platform.
std::optional<std::string> decodeCodePage(std::string_view bytes, unsigned codePage);

// What a system program printed, as UTF-8. Windows: decoded from the OEM code page (by the
// tables above for 437 and 850, by the system for any other). Elsewhere programs print in the
// locale's encoding, which is UTF-8, and the bytes are returned as they are.
std::string systemProgramText(std::string_view bytes);

}  // namespace kelmot::platform
