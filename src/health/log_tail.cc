#include "health/log_tail.h"

#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "platform/files.h"

namespace kelmot::health {
namespace {

std::string trimmed(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

// The reason an error line of Caddy's gives; empty when the line is not an error.
std::string errorOf(const std::string& line) {
  if (line.rfind("Error: ", 0) == 0) return trimmed(line.substr(7));
  if (line.empty() || line.front() != '{') return {};
  const nlohmann::json entry = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!entry.is_object()) return {};
  const auto level = entry.find("level");
  if (level == entry.end() || !level->is_string()) return {};
  const std::string l = level->get<std::string>();
  if (l != "error" && l != "fatal" && l != "panic") return {};
  for (const char* key : {"error", "msg"}) {
    const auto it = entry.find(key);
    if (it != entry.end() && it->is_string() && !it->get<std::string>().empty()) {
      return it->get<std::string>();
    }
  }
  return {};
}

}  // namespace

std::string readLogTail(const std::string& path, std::size_t limit) {
  auto text = platform::readFile(path);
  if (!text) return {};
  if (text->size() <= limit) return *text;
  return text->substr(text->size() - limit);
}

std::string lastLine(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  std::string last;
  while (std::getline(lines, line)) {
    std::string t = trimmed(line);
    if (!t.empty()) last = std::move(t);
  }
  return last;
}

std::string caddyLastError(const std::string& text, const std::string& about) {
  std::istringstream lines(text);
  std::string line;
  std::string last;
  while (std::getline(lines, line)) {
    line = trimmed(line);
    if (line.find("serving initial configuration") != std::string::npos ||
        line.find("certificate obtained successfully") != std::string::npos) {
      last.clear();
      continue;
    }
    std::string reason = errorOf(line);
    if (reason.empty()) continue;
    if (!about.empty() && line.find(about) == std::string::npos) continue;
    // The system's own words are the end of a long chain ("loading new config: http app
    // module: start: listening on :8096: listen tcp :8096: bind: ..."); the family needs only
    // that end.
    if (auto at = reason.find("listen tcp"); at != std::string::npos) reason = reason.substr(at);
    last = std::move(reason);
  }
  return last;
}

}  // namespace kelmot::health
