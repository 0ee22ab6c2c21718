// Text at the Windows boundary. The program keeps every text as UTF-8; the wide-character
// system calls take and give UTF-16. These two conversions are the only crossing point. An
// internal helper of the Windows platform layer, which POSIX does not need; no file outside
// platform/windows/ includes it but the Windows tests.
#pragma once

#include <string>
#include <string_view>

namespace kelmot::platform::windows {

// UTF-8 to UTF-16. Invalid UTF-8 sequences become U+FFFD rather than failing, so a path
// that cannot be converted simply names no existing file.
std::wstring widen(std::string_view text);

// UTF-16 to UTF-8. Unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view text);

}  // namespace kelmot::platform::windows
