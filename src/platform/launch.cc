// launch() written once: finding the program and building its command are the same on every
// system; only the start that lets the program go differs (a shell that leaves it in the
// background on POSIX, a created process whose handles are closed at once on Windows), and
// that is each system's startDetached.
#include "platform/launch.h"

#include <string>
#include <string_view>
#include <vector>

#include "platform/environment.h"
#include "platform/process.h"
#include "platform/shell.h"

namespace kelmot::platform {

void launch(std::string_view program, const std::vector<std::string>& args, bool hidden) {
  auto path = findSystemProgram(program);
  if (!path) return;
  Command command;
  command.argv.push_back(*path);
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.env = environment();
  command.hidden = hidden;
  startDetached(command);
}

}  // namespace kelmot::platform
