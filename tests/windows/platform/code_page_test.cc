// The code page tables against the system's own conversion, and captured output of a system
// program in the OEM code page made into UTF-8.
#include "platform/code_page.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "windows_support.h"

namespace kelmot::platform {
namespace {

TEST(WindowsCodePage, TablesAgreeWithTheSystemsConversion) {
  for (unsigned page : {437u, 850u}) {
    SCOPED_TRACE(page);
    for (int b = 0x80; b < 0x100; ++b) {
      SCOPED_TRACE(b);
      const char byte = static_cast<char>(b);
      wchar_t wide[4] = {};
      const int length = MultiByteToWideChar(page, 0, &byte, 1, wide, 4);
      ASSERT_EQ(length, 1);
      auto decoded = decodeCodePage(std::string(1, byte), page);
      ASSERT_TRUE(decoded.has_value());
      EXPECT_EQ(*decoded, windows::narrow(std::wstring_view(wide, 1)));
    }
  }
}

TEST(WindowsCodePage, SystemProgramTextIsDecodedFromTheOemCodePage) {
  // A byte of the upper half: whatever the OEM code page, the result is one valid character.
  const std::string text = systemProgramText("Zugriff verweigert \x81");
  wchar_t wide[64] = {};
  const int length = MultiByteToWideChar(CP_OEMCP, 0, "Zugriff verweigert \x81", 20, wide, 64);
  ASSERT_GT(length, 0);
  EXPECT_EQ(text, windows::narrow(std::wstring_view(wide, length)));
  EXPECT_EQ(text.substr(0, 19), "Zugriff verweigert ");
  EXPECT_GT(text.size(), 20u);  // the byte became a multi-byte UTF-8 sequence
}

}  // namespace
}  // namespace kelmot::platform
