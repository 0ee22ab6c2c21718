// This run's children as children.json holds them (the format and its reading are in
// supervise/child_records.h): the records, with their one lock, and the file they are saved
// to. Each change is saved at once, with the lock held across the change and the save, so
// that the file always holds the last change; the save is the durable replace of the
// settings (app/durable_file.h), by the Env's steps.
//
// The lock is held only inside these operations and nests no other lock; it may be taken
// while an operation lock (app/operations.h) is held, never while the state lock is.
//
//   program.childRecords.record({"box", identity, group});
//   program.childRecords.forget("box");
#pragma once

#include <map>
#include <string>

#include "app/child_record.h"
#include "app/env.h"
#include "base/mutex.h"

namespace kelmot::app {

class ChildRecordsFile {
 public:
  // Saves to `path` through `env`, which must outlive this object. Holds no record until the
  // first change; the file is not read or written before.
  ChildRecordsFile(Env& env, std::string path);

  // Records that `record.name` now runs as `record.process`, replacing an earlier entry of the
  // name, and saves. A failed save is logged ("children.json not saved: <reason>").
  void record(const ChildRecord& record) EXCLUDES(mu_);
  // Removes the entry of `name` and saves; does nothing when there is none.
  void forget(const std::string& name) EXCLUDES(mu_);
  // Removes every entry and saves: this run's records start afresh.
  void clear() EXCLUDES(mu_);

 private:
  void saveLocked() REQUIRES(mu_);

  Env& env_;
  const std::string path_;
  Mutex mu_;
  std::map<std::string, ChildRecord> records_ GUARDED_BY(mu_);
};

}  // namespace kelmot::app
