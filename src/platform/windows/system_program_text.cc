// Console programs print in the OEM code page, which can differ from the ANSI one.
#include <windows.h>

#include <string>

#include "platform/code_page.h"
#include "platform/windows/wide.h"

namespace kelmot::platform {

std::string systemProgramText(std::string_view bytes) {
  if (bytes.empty()) return {};
  const UINT page = GetOEMCP();
  if (auto decoded = decodeCodePage(bytes, page)) return std::move(*decoded);
  const int size = static_cast<int>(bytes.size());
  const int length = MultiByteToWideChar(page, 0, bytes.data(), size, nullptr, 0);
  if (length <= 0) return std::string(bytes);  // the log replaces what is not UTF-8
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(page, 0, bytes.data(), size, wide.data(), length);
  return windows::narrow(wide);
}

}  // namespace kelmot::platform
