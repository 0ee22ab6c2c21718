// What the desktop offers: the data folder's default place, the browser and the file manager,
// a message to the person at the desktop, a system program found by name and launched.
//
// Part of the one door to the operating system: `posix/` and `windows/` implement it, and no
// other folder includes a system header. Paths are UTF-8 text. Unless a contract says
// otherwise these functions may be called from any thread and touch no shared state of the
// program.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kelmot::platform {

// Where the data folder lies when none is given. Windows: %LOCALAPPDATA%\Kelmot Server, else
// %USERPROFILE%\AppData\Local\Kelmot Server. Linux: $XDG_DATA_HOME/Kelmot Server, else
// $HOME/.local/share/Kelmot Server. Creates nothing.
std::string defaultDataDir();

// Opens `url` in the user's browser (Windows: rundll32 url.dll,FileProtocolHandler, hidden;
// Linux: xdg-open). Returns at once; every failure is ignored.
void openBrowser(const std::string& url);

// Opens `folder` in the file manager (Windows: explorer, shown; Linux: xdg-open). Returns at
// once; every failure is ignored.
void openFolder(const std::string& folder);

// Tells the person at the desktop `text` in a message titled "Kelmot Server" and waits until
// they close it (Windows: a message box with an OK button, in front of other windows; Linux,
// which has no such desktop here: the text on the standard error stream, returning at once).
// For the one moment the program has nothing else to speak through: a copy that will not
// start. Any thread.
void showMessage(const std::string& text);

// Finds a system program by name through PATH (and PATHEXT on Windows), never in the
// current folder. Returns its full path.
Result<std::string> findSystemProgram(std::string_view name);

// Starts a system program found through findSystemProgram, with standard input, output and
// error the null device, the environment and working folder of this program, not waited for
// but reaped. `hidden` false gives the default window settings. Failures are ignored.
void launch(std::string_view program, const std::vector<std::string>& args, bool hidden);

}  // namespace kelmot::platform
