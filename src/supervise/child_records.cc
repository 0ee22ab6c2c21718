// The children.json records: what this run started, and what an earlier run left.
#include "supervise/child_records.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "app/log.h"
#include "base/port.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/peer_account.h"
#include "platform/process_identity.h"
#include "supervise/box.h"
#include "supervise/caddy.h"

namespace kelmot::supervise {
namespace {

// How long the clean-up waits for one process of an earlier run to be gone.
constexpr std::chrono::seconds kEndLimit{5};

std::string recordsPath(const std::string& dataDir) {
  return platform::joinPath({dataDir, "children.json"});
}

}  // namespace

std::string childGroupName(const std::string& dataDir, const std::string& name) {
  // FNV-1a: the name only has to be stable and differ between folders, not be secret.
  std::uint64_t hash = 14695981039346656037ULL;
  for (unsigned char c : dataDir) {
    // `c` is unsigned, so a byte above 127 is not sign-extended into the upper bits. The product
    // wraps modulo 2^64.
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  // Sixteen hex digits and the terminating zero. An empty dataDir skips the loop, so "box" gives
  // "kelmot-cbf29ce484222325-box".
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
  return "kelmot-" + std::string(digits) + "-" + name;
}

void recordChild(app::Program& program, const ChildRecord& record) {
  program.childRecords.record(record);
}

void forgetChild(app::Program& program, const std::string& name) {
  program.childRecords.forget(name);
}

// Fails only for the file as a whole. An entry without an integer pid and a string start mark is
// skipped, and the others still load; `boot` and `group` may be missing.
Result<std::vector<ChildRecord>> loadChildRecords(const std::string& dataDir) {
  auto text = platform::readSmallRegularFile(recordsPath(dataDir), kRecordsLimit);
  if (!text) return std::move(text).error();
  // Without exceptions, malformed text gives a discarded value, which is not an object and so ends
  // in the error below.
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

ListenerFacts listenerFacts(long pid, const app::ProcessValues& v) {
  ListenerFacts facts;
  facts.ours = platform::processAccount(pid).ours;
  facts.runsInterpreter = platform::runsProgramFile(pid, boxCommand(v).front());
  facts.runsCaddy = platform::runsProgramFile(pid, caddyCommand(v).front());
  if (facts.runsInterpreter || facts.runsCaddy) {
    facts.args = platform::processArguments(pid);
    facts.env = platform::processEnvironment(pid);
    facts.inBoxJob = platform::runsInNamedJob(pid, childGroupName(v.dataDir, "box"));
    facts.inCaddyJob = platform::runsInNamedJob(pid, childGroupName(v.dataDir, "caddy"));
  }
  return facts;
}

std::string earlierChildName(const ListenerFacts& facts, const app::ProcessValues& v) {
  if (!facts.ours) return "";
  const auto has = [](const std::vector<std::string>& list, const std::string& entry) {
    return std::find(list.begin(), list.end(), entry) != list.end();
  };
  // The data folder decides, not the program alone: another installation of this account runs
  // the same interpreter and the same caddy.exe.
  const std::string boxData = boxEnvironment(v).front();
  if (facts.runsInterpreter &&
      (facts.inBoxJob || (has(facts.args, boxCommand(v).back()) && has(facts.env, boxData)))) {
    return "box";
  }
  const std::vector<std::string> caddy = caddyCommand(v);
  if (facts.runsCaddy && (facts.inCaddyJob || has(facts.args, caddy[3]))) return "caddy";
  return "";
}

namespace {

// The processes on the box's port and the phones' ports that are an earlier run's children of
// this installation by what they are: ended like recorded ones. Another program of this
// account there is named once per port; another account's is named where the box's probe and
// Caddy's start meet it.
void endEarlierListeners(app::Program& program) {
  const app::ProcessValues& v = program.values;
  std::vector<std::pair<std::string, std::uint16_t>> ports;
  if (const auto box = base::parsePort(v.boxPort)) ports.emplace_back("box port", *box);
  for (const std::uint16_t port : phonePorts(program.state.settings(), v)) {
    ports.emplace_back("port", port);
  }
  for (const auto& [what, port] : ports) {
    auto pids = platform::listeningProcesses(port);
    if (!pids) continue;
    for (const long pid : *pids) {
      if (pid == 0) continue;  // the system names no owner (Wine): nothing to say of it
      const ListenerFacts facts = listenerFacts(pid, v);
      const std::string name = earlierChildName(facts, v);
      const auto identity = platform::identifyProcess(pid);
      if (!name.empty() && identity &&
          platform::endEarlierChild(*identity, childGroupName(v.dataDir, name), kEndLimit)) {
        app::log(name + " from an earlier run ended (process " + std::to_string(pid) + ")");
      } else if (name.empty() && facts.ours) {
        app::log(what + " " + std::to_string(port) +
                 " is held by another program of this account (process " + std::to_string(pid) +
                 "), not by Kelmot Server");
      }
    }
  }
}

}  // namespace

void endEarlierChildren(app::Program& program) {
  for (const ChildRecord& record : endRecordedChildren(program.values.dataDir)) {
    app::log(record.name + " from an earlier run ended (process " +
             std::to_string(record.process.id) + ")");
  }
  endEarlierListeners(program);
  if (!platform::exists(recordsPath(program.values.dataDir))) return;
  program.childRecords.clear();
}

}  // namespace kelmot::supervise
