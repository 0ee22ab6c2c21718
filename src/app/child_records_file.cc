/*
 * Mirrors the map of child records to children.json: record, forget and clear change it under the
 * lock, and saveLocked rewrites the whole file from it.
 */
#include "app/child_records_file.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "app/durable_file.h"
#include "app/log.h"

namespace kelmot::app {

ChildRecordsFile::ChildRecordsFile(Env& env, std::string path)
    : env_(env), path_(std::move(path)) {}

void ChildRecordsFile::record(const ChildRecord& record) {
  MutexLock lock(mu_);
  records_[record.name] = record;
  saveLocked();
}

void ChildRecordsFile::forget(const std::string& name) {
  MutexLock lock(mu_);
  if (records_.erase(name) == 0) return;
  saveLocked();
}

void ChildRecordsFile::clear() {
  MutexLock lock(mu_);
  records_.clear();
  // Saved even when the map was already empty, so that entries the file still holds from before
  // are replaced by an empty object.
  saveLocked();
}

void ChildRecordsFile::saveLocked() {
  nlohmann::json all = nlohmann::json::object();
  for (const auto& [name, record] : records_) {
    all[name] = {{"pid", record.process.id},
                 {"started", record.process.started},
                 {"boot", record.process.boot},
                 {"group", record.group}};
  }
  // By default dump throws on text that is not UTF-8; replace writes U+FFFD instead, so one odd
  // byte cannot stop the save.
  const std::string text =
      all.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  // As for the settings: a power cut leaves the old records or the new ones, never a torn file.
  if (Status saved = saveFile(env_, path_, text); !saved) {
    log("children.json not saved: " + saved.error().message());
  }
}

}  // namespace kelmot::app
