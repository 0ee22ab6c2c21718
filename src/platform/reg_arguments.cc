// The arguments of the Windows `reg` command that write or remove the sign-in entry, and the
// command line that entry holds.
#include <string>
#include <vector>

#include "platform/sign_in_entry.h"
#include "platform/sign_in_state.h"

namespace kelmot::platform {

std::string signInCommand(const std::string& exe) { return "\"" + exe + "\" --background"; }

std::vector<std::string> regArguments(bool on, const std::string& exePath) {
  static const char kRunKey[] = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  static const char kValueName[] = "Kelmot Server";
  if (on) {
    return {"add", kRunKey, "/v", kValueName, "/t", "REG_SZ", "/d", signInCommand(exePath), "/f"};
  }
  return {"delete", kRunKey, "/v", kValueName, "/f"};
}

}  // namespace kelmot::platform
