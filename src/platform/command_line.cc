// Windows command-line quoting, as the C runtime's parser reads it back: quotes around an
// argument that needs them, a backslash before an inner quote, and backslashes doubled only
// where they stand before a quote.
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace kelmot::platform {

std::string quoteWindowsArgument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // Backslashes before the closing quote would otherwise escape it.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string buildWindowsCommandLine(const std::vector<std::string>& argv) {
  std::string line;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) line += ' ';
    line += quoteWindowsArgument(argv[i]);
  }
  return line;
}

}  // namespace kelmot::platform
