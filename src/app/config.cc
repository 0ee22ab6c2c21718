#include "app/config.h"

#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "app/json_text.h"
#include "platform/environment.h"
#include "platform/files.h"

namespace kelmot::app {

namespace {

// Compares a file's key with one of ours without regard to letter case. Our keys are ASCII
// letters; besides the ASCII pairs, the Kelvin sign folds to k and the long s to s.
bool foldEqual(std::string_view theirs, std::string_view ours) {
  std::size_t i = 0;
  for (char want : ours) {
    const char lower = static_cast<char>(want | 0x20);
    if (i < theirs.size() && (theirs[i] | 0x20) == lower && (theirs[i] & 0x80) == 0) {
      ++i;
    } else if (lower == 'k' && theirs.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else if (lower == 's' && theirs.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else {
      return false;
    }
  }
  return i == theirs.size();
}

const SettingRow* rowFor(std::string_view key) {
  for (const SettingRow& row : kSettings) {
    if (key == row.key) return &row;
  }
  for (const SettingRow& row : kSettings) {
    if (foldEqual(key, row.key)) return &row;
  }
  return nullptr;
}

// A top-level member's value as far as the settings care: a boolean, a text, or anything else.
struct Other {};
using MemberValue = std::variant<bool, std::string, Other>;

// Collects the top-level members of a JSON text in file order. Nested values are walked over
// and count as `Other`; null members are dropped since they change nothing.
class TopLevelMembers : public JsonHandler {
 public:
  std::vector<std::pair<std::string, MemberValue>> members;
  bool topIsObject = false;

  void null() override {}
  void boolean(bool v) override { value(v); }
  void number(std::optional<double>) override { value(Other{}); }
  void string(std::string v) override { value(std::move(v)); }
  void beginObject() override {
    if (depth_ == 0) topIsObject = true;
    value(Other{});
    ++depth_;
  }
  void key(std::string k) override {
    if (depth_ == 1) key_ = std::move(k);
  }
  void endObject() override { --depth_; }
  void beginArray() override {
    value(Other{});
    ++depth_;
  }
  void endArray() override { --depth_; }

 private:
  void value(MemberValue v) {
    if (depth_ == 1) members.emplace_back(key_, std::move(v));
  }
  int depth_ = 0;
  std::string key_;
};

// Sets the row's member when the value has the member's kind; anything else changes nothing.
void apply(Config& c, const SettingRow& row, const MemberValue& v) {
  if (auto* flag = std::get_if<bool Config::*>(&row.member)) {
    if (const bool* b = std::get_if<bool>(&v)) c.** flag = *b;
  } else if (auto* text = std::get_if<std::string Config::*>(&row.member)) {
    if (const std::string* t = std::get_if<std::string>(&v)) c.** text = *t;
  }
}

}  // namespace

Config decodeConfig(std::string_view text) {
  Config c;
  // Valid JSON whose numbers, escapes or bytes are odd is still the user's settings: only a
  // text that breaks the grammar, or holds more than one value, leaves the defaults.
  TopLevelMembers members;
  const std::optional<std::size_t> end = readJsonValue(text, members);
  if (!end || !isJsonSpace(text.substr(*end)) || !members.topIsObject) return c;
  for (const auto& [key, value] : members.members) {
    if (const SettingRow* row = rowFor(key)) apply(c, *row, value);
  }
  return c;
}

std::string encodeConfig(const Config& c) {
  std::vector<std::string> lines;
  for (const SettingRow& row : kSettings) {
    std::string line = "  \"" + std::string(row.key) + "\": ";
    if (auto* flag = std::get_if<bool Config::*>(&row.member)) {
      line += c.**flag ? "true" : "false";
    } else {
      const std::string& value = c.*std::get<std::string Config::*>(row.member);
      if (row.omitWhenEmpty && value.empty()) continue;
      appendJsonString(line, value);
    }
    lines.push_back(std::move(line));
  }
  std::string out = "{\n";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    out += lines[i];
    out += i + 1 < lines.size() ? ",\n" : "\n";
  }
  out += "}";
  return out;
}

std::string configPath(const std::string& dataDir) {
  return platform::joinPath({dataDir, "config.json"});
}

Config loadConfig(const std::string& dataDir) {
  // Read as children.json is: whoever can write the data folder can put a FIFO there (which
  // would hold the start for good), a link to a device without end, or a file too large to
  // hold. None of them is the user's settings, and each gives the defaults, like a file that
  // cannot be read.
  auto text = platform::readSmallRegularFile(configPath(dataDir), kConfigLimit);
  if (!text) return Config{};
  return decodeConfig(*text);
}

}  // namespace kelmot::app
