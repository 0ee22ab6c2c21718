// Path text rules shared by both builds: joining parts with the native separator and
// cleaning the result by its text alone, without asking the file system.
#include <string>
#include <string_view>
#include <vector>

#include "platform/environment.h"

namespace kelmot::platform {
namespace {

#if defined(_WIN32)
constexpr char kSeparator = '\\';
bool isSeparator(char c) { return c == '\\' || c == '/'; }
#else
constexpr char kSeparator = '/';
bool isSeparator(char c) { return c == '/'; }
#endif

// The length of the volume at the start of `path`: "C:" or "\\server\share" on Windows,
// nothing elsewhere.
std::size_t volumeLength([[maybe_unused]] std::string_view path) {
#if defined(_WIN32)
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
    return 2;
  }
  if (path.size() >= 5 && isSeparator(path[0]) && isSeparator(path[1]) && !isSeparator(path[2])) {
    std::size_t i = 3;
    while (i < path.size() && !isSeparator(path[i])) ++i;
    if (i + 1 < path.size() && !isSeparator(path[i + 1])) {
      ++i;
      while (i < path.size() && !isSeparator(path[i])) ++i;
      return i;
    }
  }
#endif
  return 0;
}

// The shortest path text naming the same place: separators single and native, "." removed,
// ".." folded into the folder before it (or dropped at the root), "." for nothing at all.
std::string clean(std::string_view path) {
  const std::size_t volumeEnd = volumeLength(path);
  std::string volume(path.substr(0, volumeEnd));
  for (char& c : volume) {
    if (isSeparator(c)) c = kSeparator;
  }
  std::string_view rest = path.substr(volumeEnd);
  const bool rooted = !rest.empty() && isSeparator(rest.front());

  std::vector<std::string_view> segments;
  std::size_t i = 0;
  while (i < rest.size()) {
    if (isSeparator(rest[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < rest.size() && !isSeparator(rest[end])) ++end;
    std::string_view segment = rest.substr(i, end - i);
    i = end;
    if (segment == ".") continue;
    if (segment == "..") {
      if (!segments.empty() && segments.back() != "..") {
        segments.pop_back();
      } else if (!rooted) {
        segments.push_back(segment);
      }
      continue;
    }
    segments.push_back(segment);
  }

  std::string out = volume;
  if (rooted) out += kSeparator;
  for (std::size_t k = 0; k < segments.size(); ++k) {
    if (k > 0) out += kSeparator;
    out += segments[k];
  }
  if (out.size() == volume.size()) out += '.';
  return out;
}

}  // namespace

std::string dirName(std::string_view path) {
  const std::size_t volumeEnd = volumeLength(path);
  std::size_t last = path.size();
  while (last > volumeEnd && !isSeparator(path[last - 1])) --last;
  // Everything up to and including the last separator, so that a file right below the root
  // keeps the root as its folder.
  std::string dir = clean(path.substr(volumeEnd, last - volumeEnd));
  if (dir == "." && volumeEnd > 2) return std::string(path.substr(0, volumeEnd));
  return clean(std::string(path.substr(0, volumeEnd)) + dir);
}

std::string joinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool first = true;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    // A bare drive such as "C:" names that drive's current folder, so the next part
    // follows it without a separator, as Windows reads "C:x".
    const bool bareDrive = !first && joined.size() == 2 && volumeLength(joined) == 2;
    if (!first && !bareDrive) joined += kSeparator;
    joined += part;
    first = false;
  }
  if (joined.empty()) return {};
  return clean(joined);
}

}  // namespace kelmot::platform
