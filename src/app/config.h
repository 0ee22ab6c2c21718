// The settings record `cfg`: the user's choices, kept in config.json in the data folder. It
// is read once at start (`loadConfig`) and written whole, atomically and durably, at the end of
// each setup or settings request (`saveConfig`).
#pragma once

#include <string>
#include <string_view>

#include "app/state.h"
#include "platform/error.h"

namespace kelmot::app {

struct config {
  bool SetupDone = false;
  std::string Mode;       // "home" or "domain"; empty until setup
  std::string Domain;     // lower-case host name in mode "domain", else empty
  bool Reports = true;    // pass bug reports and stats on to the desk upstream
  std::string Organizer;  // the organizer's email
  bool KeepAwake = true;
  bool StartAtLogin = true;

  bool operator==(const config&) const = default;
};

extern config cfg GUARDED_BY(stateLock);

// Sets `cfg` to the defaults and lays config.json in `values.dataDir` over them. Called once by
// start-up before any other thread uses `cfg`; reports nothing.
void loadConfig() NO_THREAD_SAFETY_ANALYSIS;

// Writes a copy of `cfg` to config.json through config.json.new, flushed and renamed in one
// step (app/durable_file.h). Overlapping saves are serialized. Must not be called with
// `stateLock` held. The error names the operation, the file and the system's reason; once the
// rename has replaced config.json the save has succeeded (a folder that cannot be flushed
// afterwards is logged).
Status saveConfig() EXCLUDES(stateLock);

// The defaults with the settings of a config.json text laid over them (see loadConfig).
config DecodeConfig(std::string_view text);

// The file's text for a record: one key a line, two-blank indent, no final line feed.
std::string EncodeConfig(const config& c);

}  // namespace kelmot::app
