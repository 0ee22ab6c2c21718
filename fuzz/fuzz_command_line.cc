// Windows command lines and child environments.
//
// The input is split at NUL bytes into arguments; the command line built from them must read
// back as the same arguments under the C runtime's rules, which the tests' reference reader
// (tests/support/windows_command_line.h) applies. The second half of the input (after the
// first 0x01 byte) becomes two environment lists for mergeEnvironment, checked against the
// rule in plain words: every name once, in the place of its first entry, with the value of its
// last, names starting with '=' kept.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/environment.h"
#include "platform/process.h"
#include "windows_command_line.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    parts.emplace_back(text.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

void checkCommandLine(std::string_view input) {
  std::vector<std::string> argv = split(input, '\0');
  // A program path holds no quote and does not end in a backslash; the first part is
  // made into one.
  std::string program;
  for (char c : argv[0]) {
    if (c != '"') program += c;
  }
  while (!program.empty() && program.back() == '\\') program.pop_back();
  if (program.empty()) program = "C:\\Program Files\\Kelmot Server\\python\\python.exe";
  argv[0] = program;

  const std::string line = kelmot::platform::buildWindowsCommandLine(argv);
  check(kelmot::testing::splitWindowsCommandLine(line) == argv);

  // Each argument alone reads back as itself too.
  for (std::size_t k = 1; k < argv.size(); ++k) {
    const std::string quoted = kelmot::platform::quoteWindowsArgument(argv[k]);
    const std::vector<std::string> one = kelmot::testing::readWindowsArguments(quoted);
    check(one.size() == 1 && one[0] == argv[k]);
  }
}

std::string nameOf(const std::string& entry) {
  // "=C:=C:\x" is named "=C:": a leading '=' belongs to the name.
  std::size_t from = entry.empty() || entry[0] != '=' ? 0 : 1;
  const std::size_t equals = entry.find('=', from);
  return equals == std::string::npos ? entry : entry.substr(0, equals);
}

bool sameName(const std::string& a, const std::string& b, bool foldCase) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    char x = a[k], y = b[k];
    if (foldCase) {
      if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
      if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    }
    if (x != y) return false;
  }
  return true;
}

void checkEnvironment(std::string_view input, bool foldCase) {
  const std::size_t cut = input.find('\x02');
  const std::vector<std::string> base = split(input.substr(0, cut), '\0');
  const std::vector<std::string> extra = cut == std::string_view::npos
                                             ? std::vector<std::string>{}
                                             : split(input.substr(cut + 1), '\0');
  std::vector<std::string> all = base;
  all.insert(all.end(), extra.begin(), extra.end());

  const std::vector<std::string> merged = kelmot::platform::mergeEnvironment(base, extra, foldCase);

  // The expected list: walk the entries; the first of each name takes a place, the last gives
  // the entry.
  std::vector<std::string> expected;
  for (std::size_t k = 0; k < all.size(); ++k) {
    bool seen = false;
    for (std::size_t j = 0; j < k; ++j) {
      if (sameName(nameOf(all[j]), nameOf(all[k]), foldCase)) seen = true;
    }
    if (seen) continue;
    std::string last = all[k];
    for (std::size_t j = k + 1; j < all.size(); ++j) {
      if (sameName(nameOf(all[j]), nameOf(all[k]), foldCase)) last = all[j];
    }
    expected.push_back(last);
  }
  check(merged == expected);
  for (std::size_t a = 0; a < merged.size(); ++a) {
    for (std::size_t b = a + 1; b < merged.size(); ++b) {
      check(!sameName(nameOf(merged[a]), nameOf(merged[b]), foldCase));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = input.find('\x01');
  checkCommandLine(input.substr(0, cut));
  if (cut != std::string_view::npos && size - cut < 2048) {
    checkEnvironment(input.substr(cut + 1), false);
    checkEnvironment(input.substr(cut + 1), true);
  }
  return 0;
}
