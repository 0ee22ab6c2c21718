#include "app/config.h"

#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "app/durable_file.h"
#include "app/json_text.h"
#include "platform/platform.h"

namespace kelmot::app {

config cfg;

namespace {

enum class Field { kSetupDone, kMode, kDomain, kReports, kOrganizer, kKeepAwake, kStartAtLogin };

constexpr std::pair<std::string_view, Field> kKeys[] = {
    {"setupDone", Field::kSetupDone}, {"mode", Field::kMode},
    {"domain", Field::kDomain},       {"reports", Field::kReports},
    {"organizer", Field::kOrganizer}, {"keepAwake", Field::kKeepAwake},
    {"startAtLogin", Field::kStartAtLogin},
};

// Compares a file's key with one of ours without regard to letter case. Our keys are ASCII
// letters; besides the ASCII pairs, the Kelvin sign folds to k and the long s to s.
bool FoldEqual(std::string_view theirs, std::string_view ours) {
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

std::optional<Field> FieldFor(std::string_view key) {
  for (const auto& [name, field] : kKeys) {
    if (key == name) return field;
  }
  for (const auto& [name, field] : kKeys) {
    if (FoldEqual(key, name)) return field;
  }
  return std::nullopt;
}

// A top-level member's value as far as the settings care: a boolean, a text, or anything else.
struct Other {};
using MemberValue = std::variant<bool, std::string, Other>;

// Collects the top-level members of a JSON text in file order. Nested values are walked over
// and count as `Other`; null members are dropped since they change nothing.
class TopLevelMembers : public JsonHandler {
 public:
  std::vector<std::pair<std::string, MemberValue>> members;
  bool top_is_object = false;

  void Null() override {}
  void Boolean(bool v) override { Value(v); }
  void Number(std::optional<double>) override { Value(Other{}); }
  void String(std::string v) override { Value(std::move(v)); }
  void BeginObject() override {
    if (depth_ == 0) top_is_object = true;
    Value(Other{});
    ++depth_;
  }
  void Key(std::string k) override {
    if (depth_ == 1) key_ = std::move(k);
  }
  void EndObject() override { --depth_; }
  void BeginArray() override {
    Value(Other{});
    ++depth_;
  }
  void EndArray() override { --depth_; }

 private:
  void Value(MemberValue v) {
    if (depth_ == 1) members.emplace_back(key_, std::move(v));
  }
  int depth_ = 0;
  std::string key_;
};

void Apply(config& c, Field field, const MemberValue& v) {
  const bool* b = std::get_if<bool>(&v);
  const std::string* s = std::get_if<std::string>(&v);
  switch (field) {
    case Field::kSetupDone: if (b) c.SetupDone = *b; break;
    case Field::kMode: if (s) c.Mode = *s; break;
    case Field::kDomain: if (s) c.Domain = *s; break;
    case Field::kReports: if (b) c.Reports = *b; break;
    case Field::kOrganizer: if (s) c.Organizer = *s; break;
    case Field::kKeepAwake: if (b) c.KeepAwake = *b; break;
    case Field::kStartAtLogin: if (b) c.StartAtLogin = *b; break;
  }
}

std::string ConfigPath() { return platform::JoinPath({values.dataDir, "config.json"}); }

}  // namespace

config DecodeConfig(std::string_view text) {
  config c;
  // Valid JSON whose numbers, escapes or bytes are odd is still the user's settings: only a
  // text that breaks the grammar, or holds more than one value, leaves the defaults.
  TopLevelMembers members;
  const std::optional<std::size_t> end = ReadJsonValue(text, members);
  if (!end || !IsJsonSpace(text.substr(*end)) || !members.top_is_object) return c;
  for (const auto& [key, value] : members.members) {
    if (auto field = FieldFor(key)) Apply(c, *field, value);
  }
  return c;
}

std::string EncodeConfig(const config& c) {
  std::vector<std::string> lines;
  auto text = [&](std::string_view key, const std::string& value) {
    std::string line = "  \"" + std::string(key) + "\": ";
    AppendJsonString(line, value);
    lines.push_back(std::move(line));
  };
  auto flag = [&](std::string_view key, bool value) {
    lines.push_back("  \"" + std::string(key) + "\": " + (value ? "true" : "false"));
  };
  flag("setupDone", c.SetupDone);
  text("mode", c.Mode);
  if (!c.Domain.empty()) text("domain", c.Domain);
  flag("reports", c.Reports);
  if (!c.Organizer.empty()) text("organizer", c.Organizer);
  flag("keepAwake", c.KeepAwake);
  flag("startAtLogin", c.StartAtLogin);
  std::string out = "{\n";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    out += lines[i];
    out += i + 1 < lines.size() ? ",\n" : "\n";
  }
  out += "}";
  return out;
}

void loadConfig() {
  cfg = config{};
  auto text = platform::ReadFile(ConfigPath());
  if (!text) return;
  cfg = DecodeConfig(*text);
}

Status saveConfig() {
  config copy;
  {
    MutexLock lock(stateLock);
    copy = cfg;
  }
  // Through config.json.new, flushed and renamed, so that a power cut leaves either the old
  // settings or the new ones, never an empty or partial file.
  return SaveFile(ConfigPath(), EncodeConfig(copy));
}

}  // namespace kelmot::app
