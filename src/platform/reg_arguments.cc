// The arguments of the Windows `reg` command that write or remove the sign-in entry.
#include <string>
#include <vector>

#include "platform/process.h"

namespace kelmot::platform {

std::vector<std::string> regArguments(bool on, const std::string& exe_path) {
  static const char kRunKey[] = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  static const char kValueName[] = "Kelmot Server";
  if (on) {
    return {"add", kRunKey,  "/v", kValueName,
            "/t",  "REG_SZ", "/d", "\"" + exe_path + "\" --background",
            "/f"};
  }
  return {"delete", kRunKey, "/v", kValueName, "/f"};
}

}  // namespace kelmot::platform
