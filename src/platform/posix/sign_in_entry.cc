// The sign-in entry on Linux: an XDG autostart file that runs this program with
// --background when the user's desktop session starts.
#include <cerrno>
#include <string>

#include "platform/environment.h"
#include "platform/files.h"
#include "platform/posix/system_error.h"
#include "platform/sign_in_entry.h"

namespace kelmot::platform {
namespace {

// The executable path as one argument of an Exec line. Inside double quotes a quote,
// backquote, dollar sign or backslash takes a backslash; the line is then a string value,
// whose own escaping doubles every backslash again; a percent sign would start a field code.
std::string execArgument(const std::string& path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      case '%': value += "%%"; break;
      default: value += c;
    }
  }
  return value;
}

std::string autostartFolder() {
  if (auto configHome = getEnv("XDG_CONFIG_HOME")) return joinPath({*configHome, "autostart"});
  return joinPath({getEnv("HOME").value_or(""), ".config", "autostart"});
}

}  // namespace

SignInOutcome writeSignInEntry(bool on) {
  const std::string folder = autostartFolder();
  const std::string file = joinPath({folder, "kelmot-server.desktop"});
  SignInOutcome outcome;
  if (!on) {
    if (auto s = removeAll(file); !s) outcome.status = std::move(s).error();
    return outcome;
  }
  const std::string exe = executablePath();
  if (exe.empty()) {
    outcome.status = Error("the path of the running program is unknown");
    return outcome;
  }
  if (auto s = makeDirs(folder); !s) {
    outcome.status = std::move(s).error();
    return outcome;
  }
  const std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Kelmot Server\n"
      "Exec=" +
      execArgument(exe) +
      " --background\n"
      "Terminal=false\n";
  if (auto s = writeFile(file, entry); !s) outcome.status = std::move(s).error();
  return outcome;
}

}  // namespace kelmot::platform
