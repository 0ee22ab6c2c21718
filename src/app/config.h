// The settings record: the user's choices, kept in config.json in the data folder. The running
// program's copy is held by app::ProgramState (`settings()`, `updateSettings`); it is read once at
// start (`loadConfig`) and written whole, atomically and durably, at the end of each setup or
// settings request
// (`saveConfig`, app/program.h, which reads the program's copy).
//
// Each setting is one row of `kSettings` (its key and its member): decoding, encoding and the
// status follow from the table, so adding a setting is adding a member and a row.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"

namespace kelmot::app {

struct Config {
  bool SetupDone = false;
  std::string Mode;       // "home" or "domain"; empty until setup
  std::string Domain;     // lower-case host name in mode "domain", else empty
  bool Reports = true;    // pass bug reports and stats on to the desk upstream
  std::string Organizer;  // the organizer's email
  bool KeepAwake = true;
  bool StartAtLogin = true;

  bool operator==(const Config&) const = default;
};

// One setting: its key in config.json and in the status answer, its member, and whether an
// empty text is left out of the file.
struct SettingRow {
  std::string_view key;
  std::variant<bool Config::*, std::string Config::*> member;
  bool omitWhenEmpty = false;
};

// Every setting, in the file's order.
inline constexpr SettingRow kSettings[] = {
    {"setupDone", &Config::SetupDone},       {"mode", &Config::Mode},
    {"domain", &Config::Domain, true},       {"reports", &Config::Reports},
    {"organizer", &Config::Organizer, true}, {"keepAwake", &Config::KeepAwake},
    {"startAtLogin", &Config::StartAtLogin},
};

// The largest config.json that is read, far above any real one (which holds a few short lines).
inline constexpr std::size_t kConfigLimit = 1 << 20;

// The defaults with config.json in the data folder `dataDir` laid over them; the defaults when
// the file is missing or cannot be read, and when it is not a regular file of at most
// kConfigLimit bytes (a link, even to a good file, a FIFO, a device, a folder): it is opened
// without following a link and without waiting for a writer (platform::readSmallRegularFile).
// Reports nothing.
Config loadConfig(const std::string& dataDir);

// The path of config.json in the data folder `dataDir`.
std::string configPath(const std::string& dataDir);

// The defaults with the settings of a config.json text laid over them (see loadConfig).
Config decodeConfig(std::string_view text);

// The file's text for a record: one key a line, two-blank indent, no final line feed.
std::string encodeConfig(const Config& c);

}  // namespace kelmot::app
