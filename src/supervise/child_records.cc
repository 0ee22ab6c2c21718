// The children.json records: what this run started, and what an earlier run left.
#include "supervise/child_records.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>

#include "app/log.h"
#include "base/mutex.h"
#include "platform/platform.h"

namespace kelmot::supervise {
namespace {

// How long the clean-up waits for one process of an earlier run to be gone.
constexpr std::chrono::seconds kEndLimit{5};

std::string recordsPath(const std::string& dataDir) {
  return platform::joinPath({dataDir, "children.json"});
}

void save(app::Program& program) REQUIRES(program.recordsLock) {
  nlohmann::json all = nlohmann::json::object();
  for (const auto& [name, record] : program.childRecords) {
    all[name] = {{"pid", record.process.id},
                 {"started", record.process.started},
                 {"boot", record.process.boot},
                 {"group", record.group}};
  }
  const std::string text =
      all.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  const std::string path = recordsPath(program.values.dataDir);
  const std::string fresh = path + ".new";
  // As for the settings: a power cut leaves the old records or the new ones, never a torn file.
  Status saved = platform::writeFileDurably(fresh, text);
  if (saved) saved = platform::replaceFile(fresh, path);
  if (!saved) app::log("children.json not saved: " + saved.error().message());
}

}  // namespace

std::string childGroupName(const std::string& dataDir, const std::string& name) {
  // FNV-1a: the name only has to be stable and differ between folders, not be secret.
  std::uint64_t hash = 14695981039346656037ULL;
  for (unsigned char c : dataDir) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
  return "kelmot-" + std::string(digits) + "-" + name;
}

void recordChild(app::Program& program, const ChildRecord& record) {
  MutexLock lock(program.recordsLock);
  program.childRecords[record.name] = record;
  save(program);
}

void forgetChild(app::Program& program, const std::string& name) {
  MutexLock lock(program.recordsLock);
  if (program.childRecords.erase(name) == 0) return;
  save(program);
}

Result<std::vector<ChildRecord>> loadChildRecords(const std::string& dataDir) {
  auto text = platform::readSmallRegularFile(recordsPath(dataDir), kRecordsLimit);
  if (!text) return std::move(text).error();
  const nlohmann::json all = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!all.is_object()) return Error(recordsPath(dataDir) + " does not hold records");
  std::vector<ChildRecord> records;
  for (const auto& [name, entry] : all.items()) {
    if (!entry.is_object()) continue;
    const auto pid = entry.find("pid");
    const auto started = entry.find("started");
    const auto boot = entry.find("boot");
    const auto group = entry.find("group");
    if (pid == entry.end() || !pid->is_number_integer() || started == entry.end() ||
        !started->is_string()) {
      continue;
    }
    ChildRecord record;
    record.name = name;
    record.process.id = pid->get<long>();
    record.process.started = started->get<std::string>();
    if (boot != entry.end() && boot->is_string()) record.process.boot = boot->get<std::string>();
    if (group != entry.end() && group->is_string()) record.group = group->get<std::string>();
    records.push_back(std::move(record));
  }
  return records;
}

std::vector<ChildRecord> readChildRecords(const std::string& dataDir) {
  auto records = loadChildRecords(dataDir);
  return records ? std::move(*records) : std::vector<ChildRecord>{};
}

std::vector<ChildRecord> endRecordedChildren(const std::string& dataDir) {
  std::vector<ChildRecord> ended;
  if (!platform::exists(recordsPath(dataDir))) return ended;
  auto records = loadChildRecords(dataDir);
  if (!records) {
    app::log("children.json ignored: " + records.error().forLog());
    return ended;
  }
  for (ChildRecord& record : *records) {
    // The group's name is this installation's for the child, computed here: a record that
    // names another group (another installation's, or anyone's) does not reach it.
    if (platform::endEarlierChild(record.process, childGroupName(dataDir, record.name),
                                  kEndLimit)) {
      ended.push_back(std::move(record));
    }
  }
  return ended;
}

void endEarlierChildren(app::Program& program) {
  for (const ChildRecord& record : endRecordedChildren(program.values.dataDir)) {
    app::log(record.name + " from an earlier run ended (process " +
             std::to_string(record.process.id) + ")");
  }
  if (!platform::exists(recordsPath(program.values.dataDir))) return;
  MutexLock lock(program.recordsLock);
  program.childRecords.clear();
  save(program);
}

}  // namespace kelmot::supervise
