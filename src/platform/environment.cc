// The environment rule for children: the program's own entries followed by extra ones, a
// repeated name keeping the place of its first entry and the value of its last. The same on
// every system but for one thing, whether names are compared without regard to case; the
// program's own environment is read by each system's environment.cc.
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/environment.h"

namespace kelmot::platform {
namespace {

// The name of a NAME=value entry. Windows keeps per-drive folders in entries such as
// "=C:=C:\x", whose name starts with '=' and runs to the next '='.
std::string_view entryName(std::string_view entry) {
  const std::size_t equals = entry.find('=', entry.empty() ? 0 : 1);
  return equals == std::string_view::npos ? entry : entry.substr(0, equals);
}

std::string key(std::string_view name, bool foldCase) {
  std::string key(name);
  if (foldCase) {
    for (char& c : key) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return key;
}

// Windows compares variable names without regard to case ("Path" and "PATH" are one
// variable); POSIX systems compare them exactly.
#if defined(_WIN32)
constexpr bool kNativeFoldCase = true;
#else
constexpr bool kNativeFoldCase = false;
#endif

}  // namespace

std::vector<std::string> mergeEnvironment(const std::vector<std::string>& base,
                                          const std::vector<std::string>& extra, bool foldCase) {
  std::vector<std::string> merged;
  merged.reserve(base.size() + extra.size());
  std::unordered_map<std::string, std::size_t> place;
  auto add = [&](const std::string& entry) {
    auto [it, inserted] = place.emplace(key(entryName(entry), foldCase), merged.size());
    if (inserted) {
      merged.push_back(entry);
    } else {
      merged[it->second] = entry;
    }
  };
  for (const std::string& entry : base) add(entry);
  for (const std::string& entry : extra) add(entry);
  return merged;
}

std::vector<std::string> childEnvironment(const std::vector<std::string>& extra) {
  return mergeEnvironment(environment(), extra, kNativeFoldCase);
}

}  // namespace kelmot::platform
