/*
 * Keeps the values that several threads share behind one mutex and hands out copies or shared
 * pointers, not references into them. A supervised child enters by registerChild, goes through
 * beginStart, setCommand and publishStart for a start, and leaves by takeChild and childEnded. Two
 * collections follow it: procs_ maps a name to its current record, while alive_ also keeps records
 * already taken off the registry. Waiters sleep on startPublished_, which publishStart and
 * takeChild signal after changing what the waiters test.
 */
#include "app/program_state.h"
#include "platform/process.h"

#include <algorithm>

namespace kelmot::app {

Config ProgramState::settings() {
  MutexLock lock(mu_);
  return settings_;
}

void ProgramState::setSettings(const Config& c) {
  MutexLock lock(mu_);
  settings_ = c;
}

std::string ProgramState::problem() {
  MutexLock lock(mu_);
  return problem_;
}

void ProgramState::setProblemLine(std::string text) {
  MutexLock lock(mu_);
  problem_ = std::move(text);
}

BackupTime ProgramState::lastBackup() {
  MutexLock lock(mu_);
  return lastBackup_;
}

void ProgramState::recordBackup(const BackupTime& when) {
  MutexLock lock(mu_);
  lastBackup_ = when;
}

StatusSnapshot ProgramState::snapshot() {
  MutexLock lock(mu_);
  StatusSnapshot s;
  s.settings = settings_;
  s.problem = problem_;
  s.lastBackup = lastBackup_;
  // Registration is what counts here, not a live process: registerChild adds a name before its
  // first start has begun.
  s.running = procs_.count("box") != 0 && procs_.count("caddy") != 0;
  return s;
}

void ProgramState::recordEnd(const std::string& name, std::chrono::steady_clock::time_point when) {
  MutexLock lock(mu_);
  auto& ends = ends_[name];
  ends.push_back(when);
  // A ninth end drops the oldest, so the list stays at eight, in the order of the calls.
  if (ends.size() > kEndsKept) ends.erase(ends.begin());
}

void ProgramState::recordCaddyStart(std::string notStarted, std::vector<std::uint16_t> leftOut) {
  MutexLock lock(mu_);
  caddyNotStarted_ = std::move(notStarted);
  portsLeftOut_ = std::move(leftOut);
}

void ProgramState::recordBackupFailure(std::string reason) {
  MutexLock lock(mu_);
  backupFailure_ = std::move(reason);
}

HealthSnapshot ProgramState::healthSnapshot() {
  MutexLock lock(mu_);
  HealthSnapshot s;
  s.settings = settings_;
  s.boxRegistered = procs_.count("box") != 0;
  s.caddyRegistered = procs_.count("caddy") != 0;
  if (auto it = ends_.find("box"); it != ends_.end()) s.boxEnds = it->second;
  if (auto it = ends_.find("caddy"); it != ends_.end()) s.caddyEnds = it->second;
  s.caddyNotStarted = caddyNotStarted_;
  s.portsLeftOut = portsLeftOut_;
  s.backupFailure = backupFailure_;
  s.lastBackup = lastBackup_;
  return s;
}

std::shared_ptr<Child> ProgramState::registerChild(const std::string& name) {
  MutexLock lock(mu_);
  if (finalStop_ || procs_.count(name) != 0) return nullptr;
  auto child = std::make_shared<Child>(name);
  procs_[name] = child;
  alive_.push_back(child);
  return child;
}

void ProgramState::beginFinalStop() {
  MutexLock lock(mu_);
  finalStop_ = true;
}

bool ProgramState::finalStopBegun() {
  MutexLock lock(mu_);
  return finalStop_;
}

bool ProgramState::isRegistered(const std::string& name) {
  MutexLock lock(mu_);
  return procs_.count(name) != 0;
}

std::vector<std::string> ProgramState::registeredNames() {
  MutexLock lock(mu_);
  std::vector<std::string> names;
  for (const auto& entry : procs_) names.push_back(entry.first);
  return names;
}

std::shared_ptr<Child> ProgramState::takeChild(const std::string& name) {
  MutexLock lock(mu_);
  auto it = procs_.find(name);
  if (it == procs_.end()) return nullptr;
  // The pointer is moved out before erase destroys the map's entry; alive_ holds its own reference
  // until childEnded.
  std::shared_ptr<Child> child = std::move(it->second);
  procs_.erase(it);
  // A wait for the name's first start (awaitFirstStart) ends with it.
  startPublished_.notifyAll();
  return child;
}

std::vector<std::shared_ptr<Child>> ProgramState::aliveRecords(const std::string& name,
                                                               const Child* before) {
  MutexLock lock(mu_);
  std::vector<std::shared_ptr<Child>> found;
  for (const auto& other : alive_) {
    // With a null `before` this never matches and the whole list is searched; the same happens
    // when childEnded has already removed `before`.
    if (other.get() == before) break;  // records made after it wait for it, not it for them
    if (other->name == name) found.push_back(other);
  }
  return found;
}

void ProgramState::childEnded(const std::shared_ptr<Child>& child) {
  MutexLock lock(mu_);
  // Compares pointers, so another record of the same name stays, and a record already gone changes
  // nothing.
  alive_.erase(std::remove(alive_.begin(), alive_.end(), child), alive_.end());
}

bool ProgramState::beginStart(Child& child) {
  MutexLock lock(mu_);
  if (child.stop.isSet()) return false;
  child.starting_ = true;
  return true;
}

// Belongs between beginStart and publishStart: awaitFirstStart takes a command without the
// starting mark as a start already finished.
void ProgramState::setCommand(Child& child, const platform::Command& command) {
  MutexLock lock(mu_);
  child.cmd_ = command;
}

void ProgramState::publishStart(Child& child, std::shared_ptr<platform::Process> process) {
  MutexLock lock(mu_);
  child.starting_ = false;
  // After a failed start, the process of an earlier one, if there was one, stays in place.
  if (process) child.process_ = std::move(process);
  startPublished_.notifyAll();
}

std::shared_ptr<platform::Process> ProgramState::awaitStart(
    Child& child, std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(mu_);
  // If the deadline passes with the start still in flight, the return below gives whatever
  // process_ holds then, perhaps an earlier start's process or null.
  startPublished_.waitUntil(mu_, deadline, [&child]() REQUIRES(mu_) { return !child.starting_; });
  return child.cmd_ ? child.process_ : nullptr;
}

bool ProgramState::startInFlight(const Child& child) {
  MutexLock lock(mu_);
  return child.starting_;
}

std::shared_ptr<platform::Process> ProgramState::awaitFirstStart(
    const std::string& name, std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(mu_);
  std::shared_ptr<Child> found;
  startPublished_.waitUntil(mu_, deadline, [&]() REQUIRES(mu_) {
    // Looked up afresh at each test: if the record was taken and the name registered again
    // meanwhile, the wait goes on for the new record.
    auto it = procs_.find(name);
    found = it == procs_.end() ? nullptr : it->second;
    // A fresh record has starting_ false too, so the command is what tells a finished start from
    // one not yet begun.
    return !found || (found->cmd_ && !found->starting_);
  });
  return found ? found->process_ : nullptr;
}

std::optional<platform::Command> ProgramState::command(const std::string& name) {
  MutexLock lock(mu_);
  auto it = procs_.find(name);
  if (it == procs_.end()) return std::nullopt;
  return it->second->cmd_;
}

std::shared_ptr<platform::Process> ProgramState::process(const std::string& name) {
  MutexLock lock(mu_);
  auto it = procs_.find(name);
  return it == procs_.end() ? nullptr : it->second->process_;
}

}  // namespace kelmot::app
