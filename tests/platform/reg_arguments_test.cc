/*
 * Checks the argument lists that switch the sign-in entry's registry value on and off.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/sign_in_entry.h"

namespace kelmot::platform {
namespace {

TEST(RegArguments, WriteTheRunValueWithTheQuotedPath) {
  const std::string key = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  // The blank in the path is why the value data quotes the program, with --background outside the
  // quotes.
  EXPECT_EQ(regArguments(true, "C:\\Users\\Ann Lee\\Kelmot\\kelmot-server.exe"),
            (std::vector<std::string>{
                "add", key, "/v", "Kelmot Server", "/t", "REG_SZ", "/d",
                "\"C:\\Users\\Ann Lee\\Kelmot\\kelmot-server.exe\" --background", "/f"}));
  EXPECT_EQ(regArguments(false, "C:\\Kelmot\\kelmot-server.exe"),
            (std::vector<std::string>{"delete", key, "/v", "Kelmot Server", "/f"}));
}

}  // namespace
}  // namespace kelmot::platform
