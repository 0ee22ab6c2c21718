// Helpers for the supervise suite.
#include "fixture.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "app/log.h"
#include "platform/platform.h"

namespace kelmot::supervise::testing {

namespace {

Mutex logMu;
std::vector<std::string> logLines GUARDED_BY(logMu);

void CaptureLine(std::string_view line) {
  // A line is "YYYY/MM/DD HH:MM:SS message\n"; keep the message.
  std::string text(line);
  if (text.size() > 20) text = text.substr(20);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  MutexLock lock(logMu);
  logLines.push_back(text);
}

}  // namespace

bool WindowsBuild() { return platform::JoinPath({"a", "b"}) == "a\\b"; }

std::string FreePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  return std::to_string(acceptor.local_endpoint().port());
}

std::vector<std::string> LogLines() {
  MutexLock lock(logMu);
  return logLines;
}

int CountLogLines(const std::string& text) {
  int n = 0;
  for (const auto& line : LogLines()) n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
}

void SuperviseTest::SetUp() {
  {
    MutexLock lock(logMu);
    logLines.clear();
  }
  app::SetLogSinkForTesting(CaptureLine);
  dir_ = std::make_unique<kelmot::testing::TempDir>();
  saved_ = app::values;
  app::values.dataDir = dir_->Join("data dir");
  app::values.appDir = dir_->Join("app");
  app::values.boxPort = FreePort();
  app::values.httpPort = FreePort();
  ASSERT_TRUE(platform::MakeDirs(platform::JoinPath({app::values.dataDir, "logs"})).ok());
}

void SuperviseTest::TearDown() {
  std::vector<std::string> names;
  {
    MutexLock lock(app::stateLock);
    for (const auto& [name, rec] : procs) names.push_back(name);
  }
  for (const auto& name : names) stopProc(name);
  for (const auto& name : names) {
    EXPECT_TRUE(WaitForSupervisorsToEnd(name, std::chrono::seconds(10))) << name;
  }
  SetSupervisorHooksForTesting(nullptr);
  app::SetLogSinkForTesting(nullptr);
  app::values = saved_;
  dir_.reset();
}

std::string SuperviseTest::LogPath(const std::string& name) const {
  return platform::JoinPath({app::values.dataDir, "logs", name + ".log"});
}

std::string SuperviseTest::ChildLog(const std::string& name) const {
  auto text = platform::ReadFile(LogPath(name));
  return text ? *text : std::string();
}

void FakeProcess::Resume() {
  MutexLock lock(mu_);
  resumed_ = true;
}

platform::ExitStatus FakeProcess::Wait() {
  MutexLock lock(mu_);
  cv_.Wait(mu_, [this]() REQUIRES(mu_) { return killed_; });
  return platform::ExitStatus{1, 0};
}

bool FakeProcess::WaitFor(std::chrono::milliseconds timeout) {
  MutexLock lock(mu_);
  return cv_.WaitUntil(mu_, std::chrono::steady_clock::now() + timeout,
                       [this]() REQUIRES(mu_) { return killed_; });
}

void FakeProcess::Kill() {
  MutexLock lock(mu_);
  killed_ = true;
  cv_.NotifyAll();
}

bool FakeProcess::resumed() {
  MutexLock lock(mu_);
  return resumed_;
}

bool FakeProcess::killed() {
  MutexLock lock(mu_);
  return killed_;
}

std::chrono::steady_clock::time_point FakeHooks::Now() {
  MutexLock lock(mu_);
  if (running_ && !runs.empty()) {
    now_ += runs.front();
    runs.pop_front();
  }
  running_ = !running_;
  return now_;
}

bool FakeHooks::Delay(Event& stop, std::chrono::steady_clock::duration wait) {
  bool hold = false;
  {
    MutexLock lock(mu_);
    waits_.push_back(std::chrono::duration_cast<std::chrono::seconds>(wait));
    now_ += wait;
    hold = waits_.size() >= hold_after;
  }
  if (hold) return stop.WaitUntil(std::chrono::steady_clock::now() + std::chrono::hours(1));
  return stop.IsSet();
}

Result<std::shared_ptr<platform::Process>> FakeHooks::Start(const platform::Command& command,
                                                            const platform::AppendFile* output) {
  {
    MutexLock lock(mu_);
    ++starts_;
  }
  if (start) return start(command);
  return platform::Process::Start(command, output);
}

void FakeHooks::Preparing() {
  if (preparing) preparing();
}

std::vector<std::chrono::seconds> FakeHooks::waits() {
  MutexLock lock(mu_);
  return waits_;
}

int FakeHooks::starts() {
  MutexLock lock(mu_);
  return starts_;
}

std::vector<std::string> Child(const std::vector<std::string>& commands) {
  std::vector<std::string> argv{KELMOT_TEST_CHILD};
  argv.insert(argv.end(), commands.begin(), commands.end());
  return argv;
}

}  // namespace kelmot::supervise::testing
