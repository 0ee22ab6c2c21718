// How a Windows program's C runtime splits its command line into arguments: the one reference
// the command-line tests and the command-line fuzz target check the program's quoting against.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kelmot::testing {

inline bool isCommandLineBlank(char c) { return c == ' ' || c == '\t'; }

// The program name, from `i` on: up to the next quote when it starts with one, else up to a
// blank; no backslash rules apply. Leaves `i` just after it.
inline std::string readWindowsProgramName(std::string_view line, std::size_t& i) {
  std::string name;
  if (i < line.size() && line[i] == '"') {
    ++i;
    while (i < line.size() && line[i] != '"') name += line[i++];
    if (i < line.size()) ++i;
  } else {
    while (i < line.size() && !isCommandLineBlank(line[i])) name += line[i++];
  }
  return name;
}

// The arguments after the program name, from `i` on: blanks and tabs separate; 2n backslashes
// before a quote give n and the quote toggles quoting, 2n+1 give n and a literal quote, other
// backslashes are literal, and inside quotes a doubled quote is a literal quote.
inline std::vector<std::string> readWindowsArguments(std::string_view line, std::size_t i = 0) {
  std::vector<std::string> args;
  while (true) {
    while (i < line.size() && isCommandLineBlank(line[i])) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size()) {
      if (!quoted && isCommandLineBlank(line[i])) break;
      if (line[i] == '\\') {
        std::size_t n = 0;
        while (i < line.size() && line[i] == '\\') ++n, ++i;
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          if (n % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(n, '\\');
        }
        continue;
      }
      if (line[i] == '"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg += line[i++];
    }
    args.push_back(std::move(arg));
  }
  return args;
}

// The whole command line: the program name, then its arguments.
inline std::vector<std::string> splitWindowsCommandLine(std::string_view line) {
  std::size_t i = 0;
  std::vector<std::string> all = {readWindowsProgramName(line, i)};
  for (std::string& arg : readWindowsArguments(line, i)) all.push_back(std::move(arg));
  return all;
}

}  // namespace kelmot::testing
