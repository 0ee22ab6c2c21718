// Many stops and starts leave nothing behind: after 200 stop/run cycles of a supervised child,
// and after 200 restarts of Caddy through the settings endpoint of the real program, there is
// no zombie, no extra descriptor or thread, and no process of the stopped child left.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "app/state.h"
#include "server_fixture.h"
#include "supervise/supervisor.h"
#include "test_values.h"

namespace kelmot::e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

bool haveProc() { return std::filesystem::exists("/proc/self/status"); }

std::string procDir(long pid) { return pid == 0 ? "/proc/self" : "/proc/" + std::to_string(pid); }

std::size_t openDescriptors(long pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(procDir(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// A file of /proc, read whole; empty when the process is gone.
std::string readProcFile(const std::string& path) {
  auto text = platform::readFile(path);
  return text ? std::move(*text) : std::string();
}

long threadCount(long pid) {
  std::istringstream status(readProcFile(procDir(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

struct ProcInfo {
  long pid = 0;
  long ppid = 0;
  char state = '?';
  std::string cmdline;  // arguments joined by blanks
};

std::vector<ProcInfo> allProcesses() {
  std::vector<ProcInfo> all;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    ProcInfo p;
    p.pid = std::stol(name);
    const std::string text = readProcFile((it->path() / "stat").string());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    rest >> p.state >> p.ppid;
    std::string args = readProcFile((it->path() / "cmdline").string());
    for (char& c : args) c = c == '\0' ? ' ' : c;
    p.cmdline = args;
    all.push_back(p);
  }
  return all;
}

long self() { return std::stol(std::filesystem::read_symlink("/proc/self").string()); }

int zombies(long parent) {
  int n = 0;
  for (const auto& p : allProcesses()) n += p.ppid == parent && p.state == 'Z';
  return n;
}

int processesMentioning(const std::string& text) {
  int n = 0;
  for (const auto& p : allProcesses()) n += p.cmdline.find(text) != std::string::npos;
  return n;
}

TEST(RestartCycles, TwoHundredStopsAndRunsLeaveNothingBehind) {
  if (!haveProc()) GTEST_SKIP() << "needs /proc";
  kelmot::testing::TempDir data;
  app::SystemEnv env;
  app::Program program(env, kelmot::testing::valuesIn(data.path()));
  ASSERT_TRUE(platform::makeDirs(data.join("logs")));  // start-up makes it in the program
  const std::string marker = "cycle-marker-" + std::to_string(self());
  const std::vector<std::string> argv = {KELMOT_TEST_CHILD, "print", marker, "sleep", "60000"};

  // One cycle first, so that lazily made things (the reaper, the log folder) exist already.
  ASSERT_TRUE(supervise::run(program, "cycler", {}, argv).ok());
  supervise::stopProc(program, "cycler");
  ASSERT_TRUE(supervise::waitForSupervisorsToEnd(program, "cycler", seconds(10)));
  ASSERT_TRUE(kelmot::testing::waitFor([&] { return processesMentioning(marker) == 0; }));
  const std::size_t fds = openDescriptors(0);
  const long threads = threadCount(0);

  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(supervise::run(program, "cycler", {}, argv).ok());
    if (i % 2 == 0) {
      // Every other cycle stops a child that runs; the others stop one still being started.
      ASSERT_TRUE(kelmot::testing::waitFor(
          [&program] { return program.state.process("cycler") != nullptr; }, seconds(3)))
          << "cycle " << i << ": the child was not started within 3 s of run";
    }
    supervise::stopProc(program, "cycler");
  }
  ASSERT_TRUE(supervise::waitForSupervisorsToEnd(program, "cycler", seconds(20)));
  EXPECT_FALSE(program.state.isRegistered("cycler"));
  EXPECT_TRUE(
      kelmot::testing::waitFor([&] { return processesMentioning(marker) == 0; }, seconds(2)))
      << processesMentioning(marker) << " children of a stopped name still run";
  EXPECT_TRUE(kelmot::testing::waitFor([] { return zombies(self()) == 0; }, seconds(2)))
      << zombies(self()) << " zombies";
  EXPECT_EQ(openDescriptors(0), fds);
  EXPECT_EQ(threadCount(0), threads);
  std::printf("after 200 cycles: %zu descriptors, %ld threads\n", openDescriptors(0),
              threadCount(0));
}

TEST(RestartCycles, TwoHundredCaddyRestartsThroughSettingsLeaveNothingBehind) {
  if (!haveProc()) GTEST_SKIP() << "needs /proc";
  ServerFixture server;
  ASSERT_TRUE(server.start({"--background"}, {"KELMOT_HTTP_PORT=47891"}));
  ASSERT_TRUE(server.waitUntilServing()) << server.output();
  const long pid = server.process()->id();
  // Caddy's command line names the Caddyfile in this server's data folder.
  const std::string caddyMark = server.dataDir();

  // Before setup a change of `reports` still (re)starts Caddy; two changes bring it back.
  auto toggle = [&](bool reports) {
    auto answer = server.postWithToken(
        "/api/set", std::string("{\"reports\":") + (reports ? "true" : "false") + "}");
    return answer && answer->status == 200;
  };
  ASSERT_TRUE(toggle(false));
  ASSERT_TRUE(toggle(true));
  ASSERT_TRUE(kelmot::testing::waitFor([&] { return processesMentioning(caddyMark) == 1; }))
      << "Caddy did not start";
  const std::size_t fds = openDescriptors(pid);
  const long threads = threadCount(pid);

  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(toggle(i % 2 == 0)) << "restart " << i;
  }
  // Back at reports on, one Caddy under supervision: the same figures as before. Each look
  // passes as soon as it holds; the deadline only allows for a machine busy with other work
  // (a leak stays, however long one waits).
  constexpr auto kSettle = seconds(30);
  EXPECT_TRUE(
      kelmot::testing::waitFor([&] { return processesMentioning(caddyMark) == 1; }, kSettle))
      << processesMentioning(caddyMark) << " Caddy processes";
  EXPECT_TRUE(kelmot::testing::waitFor([&] { return zombies(pid) == 0; }, kSettle))
      << zombies(pid) << " zombies";
  // The figures before may still count the last settings request's connection and its worker,
  // which the server lets go a moment after the answer: a leak shows as more, never as fewer.
  EXPECT_TRUE(kelmot::testing::waitFor([&] { return openDescriptors(pid) <= fds; }, kSettle))
      << openDescriptors(pid) << " descriptors, " << fds << " before";
  EXPECT_TRUE(kelmot::testing::waitFor([&] { return threadCount(pid) <= threads; }, kSettle))
      << threadCount(pid) << " threads, " << threads << " before";
  std::printf("server after 200 Caddy restarts: %zu descriptors, %ld threads\n",
              openDescriptors(pid), threadCount(pid));
}

}  // namespace
}  // namespace kelmot::e2e
