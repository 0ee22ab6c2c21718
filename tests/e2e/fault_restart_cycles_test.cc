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

namespace kelmot::e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

bool HaveProc() { return std::filesystem::exists("/proc/self/status"); }

std::string ProcDir(long pid) { return pid == 0 ? "/proc/self" : "/proc/" + std::to_string(pid); }

std::size_t OpenDescriptors(long pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(ProcDir(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// A file of /proc, read whole; empty when the process is gone.
std::string ReadProcFile(const std::string& path) {
  auto text = platform::ReadFile(path);
  return text ? std::move(*text) : std::string();
}

long Threads(long pid) {
  std::istringstream status(ReadProcFile(ProcDir(pid) + "/status"));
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

std::vector<ProcInfo> AllProcesses() {
  std::vector<ProcInfo> all;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    ProcInfo p;
    p.pid = std::stol(name);
    const std::string text = ReadProcFile((it->path() / "stat").string());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    rest >> p.state >> p.ppid;
    std::string args = ReadProcFile((it->path() / "cmdline").string());
    for (char& c : args) c = c == '\0' ? ' ' : c;
    p.cmdline = args;
    all.push_back(p);
  }
  return all;
}

long Self() { return std::stol(std::filesystem::read_symlink("/proc/self").string()); }

int Zombies(long parent) {
  int n = 0;
  for (const auto& p : AllProcesses()) n += p.ppid == parent && p.state == 'Z';
  return n;
}

int ProcessesMentioning(const std::string& text) {
  int n = 0;
  for (const auto& p : AllProcesses()) n += p.cmdline.find(text) != std::string::npos;
  return n;
}

TEST(RestartCycles, TwoHundredStopsAndRunsLeaveNothingBehind) {
  if (!HaveProc()) GTEST_SKIP() << "needs /proc";
  kelmot::testing::TempDir data;
  app::values.dataDir = data.path();
  app::SystemEnv env;
  app::Program program(env);
  ASSERT_TRUE(platform::MakeDirs(data.Join("logs")));  // start-up makes it in the program
  const std::string marker = "cycle-marker-" + std::to_string(Self());
  const std::vector<std::string> argv = {KELMOT_TEST_CHILD, "print", marker, "sleep", "60000"};

  // One cycle first, so that lazily made things (the reaper, the log folder) exist already.
  ASSERT_TRUE(supervise::run(program, "cycler", {}, argv).ok());
  supervise::stopProc(program, "cycler");
  ASSERT_TRUE(supervise::WaitForSupervisorsToEnd(program, "cycler", seconds(10)));
  ASSERT_TRUE(kelmot::testing::WaitFor([&] { return ProcessesMentioning(marker) == 0; }));
  const std::size_t fds = OpenDescriptors(0);
  const long threads = Threads(0);

  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(supervise::run(program, "cycler", {}, argv).ok());
    if (i % 2 == 0) {
      // Every other cycle stops a child that runs; the others stop one still being started.
      ASSERT_TRUE(kelmot::testing::WaitFor(
          [&program] { return program.state.process("cycler") != nullptr; }, seconds(3)))
          << "cycle " << i << ": the child was not started within 3 s of run";
    }
    supervise::stopProc(program, "cycler");
  }
  ASSERT_TRUE(supervise::WaitForSupervisorsToEnd(program, "cycler", seconds(20)));
  EXPECT_FALSE(program.state.isRegistered("cycler"));
  EXPECT_TRUE(
      kelmot::testing::WaitFor([&] { return ProcessesMentioning(marker) == 0; }, seconds(2)))
      << ProcessesMentioning(marker) << " children of a stopped name still run";
  EXPECT_TRUE(kelmot::testing::WaitFor([] { return Zombies(Self()) == 0; }, seconds(2)))
      << Zombies(Self()) << " zombies";
  EXPECT_EQ(OpenDescriptors(0), fds);
  EXPECT_EQ(Threads(0), threads);
  std::printf("after 200 cycles: %zu descriptors, %ld threads\n", OpenDescriptors(0), Threads(0));
}

TEST(RestartCycles, TwoHundredCaddyRestartsThroughSettingsLeaveNothingBehind) {
  if (!HaveProc()) GTEST_SKIP() << "needs /proc";
  ServerFixture server;
  ASSERT_TRUE(server.Start({"--background"}, {"KELMOT_HTTP_PORT=47891"}));
  ASSERT_TRUE(server.WaitUntilServing()) << server.Output();
  const long pid = server.process()->Id();
  // Caddy's command line names the Caddyfile in this server's data folder.
  const std::string caddyMark = server.dataDir();

  // Before setup a change of `reports` still (re)starts Caddy; two changes bring it back.
  auto toggle = [&](bool reports) {
    auto answer = server.PostWithToken(
        "/api/set", std::string("{\"reports\":") + (reports ? "true" : "false") + "}");
    return answer && answer->status == 200;
  };
  ASSERT_TRUE(toggle(false));
  ASSERT_TRUE(toggle(true));
  ASSERT_TRUE(kelmot::testing::WaitFor([&] { return ProcessesMentioning(caddyMark) == 1; }))
      << "Caddy did not start";
  const std::size_t fds = OpenDescriptors(pid);
  const long threads = Threads(pid);

  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(toggle(i % 2 == 0)) << "restart " << i;
  }
  // Back at reports on, one Caddy under supervision: the same figures as before.
  EXPECT_TRUE(
      kelmot::testing::WaitFor([&] { return ProcessesMentioning(caddyMark) == 1; }, seconds(5)))
      << ProcessesMentioning(caddyMark) << " Caddy processes";
  EXPECT_TRUE(kelmot::testing::WaitFor([&] { return Zombies(pid) == 0; }, seconds(5)))
      << Zombies(pid) << " zombies";
  // The figures before may still count the last settings request's connection and its worker,
  // which the server lets go a moment after the answer: a leak shows as more, never as fewer.
  EXPECT_TRUE(kelmot::testing::WaitFor([&] { return OpenDescriptors(pid) <= fds; }, seconds(5)))
      << OpenDescriptors(pid) << " descriptors, " << fds << " before";
  EXPECT_TRUE(kelmot::testing::WaitFor([&] { return Threads(pid) <= threads; }, seconds(5)))
      << Threads(pid) << " threads, " << threads << " before";
  std::printf("server after 200 Caddy restarts: %zu descriptors, %ld threads\n",
              OpenDescriptors(pid), Threads(pid));
}

}  // namespace
}  // namespace kelmot::e2e
