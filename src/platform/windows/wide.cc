// UTF-8 and UTF-16 through the system's converters, for wide.h (internal to the Windows
// platform layer).
#include "platform/windows/wide.h"

#include <windows.h>

namespace kelmot::platform::windows {

std::wstring widen(std::string_view text) {
  // The converter rejects a length of zero as an error, so empty text is answered before it is
  // called.
  if (text.empty()) return {};
  // With no output buffer this call only measures; given an explicit byte count, it counts no
  // terminator: "é" is 2 bytes in, length 1 out.
  const int length =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (length <= 0) return {};
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  // For CP_UTF8 the last two arguments, default character and its flag, must be null or the call
  // fails.
  const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  // A failed conversion gives the same empty string as empty input.
  if (length <= 0) return {};
  std::string narrow(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), length,
                      nullptr, nullptr);
  return narrow;
}

}  // namespace kelmot::platform::windows
