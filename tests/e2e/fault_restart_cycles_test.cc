// Many stops and starts leave nothing behind: after 200 stop/run cycles of a supervised child,
// and after 200 restarts of Caddy through the settings endpoint of the real program, there is
// no zombie, no extra descriptor or thread, and no process of the stopped child left.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "app/state.h"
#include "platform/files.h"
#include "proc_reader.h"
#include "server_fixture.h"
#include "supervise/supervisor.h"
#include "test_values.h"

namespace kelmot::e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

using kelmot::testing::allPids;
using kelmot::testing::commandLine;
using kelmot::testing::countEntries;
using kelmot::testing::haveProc;
using kelmot::testing::selfPid;
using kelmot::testing::statOf;
using kelmot::testing::statusNumber;

long openDescriptors(long pid) { return countEntries(pid, "fd"); }

long threadCount(long pid) { return statusNumber(pid, "Threads"); }

int zombies(long parent) {
  int n = 0;
  for (long pid : allPids()) {
    const auto stat = statOf(pid);
    n += stat && stat->parent == parent && stat->state == 'Z';
  }
  return n;
}

// How many processes have `text` in their arguments (joined by blanks).
int processesMentioning(const std::string& text) {
  int n = 0;
  for (long pid : allPids()) {
    std::string args = commandLine(pid);
    std::replace(args.begin(), args.end(), '\0', ' ');
    n += args.find(text) != std::string::npos;
  }
  return n;
}

TEST(RestartCycles, TwoHundredStopsAndRunsLeaveNothingBehind) {
  if (!haveProc()) GTEST_SKIP() << "needs /proc";
  kelmot::testing::TempDir data;
  app::SystemEnv env;
  app::Program program(env, kelmot::testing::valuesIn(data.path()));
  ASSERT_TRUE(platform::makeDirs(data.join("logs")));  // start-up makes it in the program
  const std::string marker = "cycle-marker-" + std::to_string(selfPid());
  const std::vector<std::string> argv = {KELMOT_TEST_CHILD, "print", marker, "sleep", "60000"};

  // One cycle first, so that lazily made things (the log folder, the child registry) exist already.
  ASSERT_TRUE(supervise::run(program, "cycler", {}, argv).ok());
  supervise::stopProc(program, "cycler");
  ASSERT_TRUE(supervise::waitForSupervisorsToEnd(program, "cycler", seconds(10)));
  ASSERT_TRUE(kelmot::testing::waitFor([&] { return processesMentioning(marker) == 0; }));
  // A supervisor says it has finished just before its thread returns; the threads are counted
  // once the program's tasks have been joined, so a thread on its way out is not counted.
  program.tasks.joinAll();
  const long fds = openDescriptors(0);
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
  program.tasks.joinAll();
  EXPECT_FALSE(program.state.isRegistered("cycler"));
  EXPECT_TRUE(
      kelmot::testing::waitFor([&] { return processesMentioning(marker) == 0; }, seconds(2)))
      << processesMentioning(marker) << " children of a stopped name still run";
  EXPECT_TRUE(kelmot::testing::waitFor([] { return zombies(selfPid()) == 0; }, seconds(2)))
      << zombies(selfPid()) << " zombies";
  EXPECT_EQ(openDescriptors(0), fds);
  // A leak grows with the cycles; the one thread the process may make once, the reaper of
  // children whose Process went while they still ran, is made when a loaded machine first
  // leaves such a child, which the warm-up cycle cannot force.
  EXPECT_LE(threadCount(0), threads + 1);
  std::printf("after 200 cycles: %ld descriptors, %ld threads\n", openDescriptors(0),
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
  const long fds = openDescriptors(pid);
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
  std::printf("server after 200 Caddy restarts: %ld descriptors, %ld threads\n",
              openDescriptors(pid), threadCount(pid));
}

}  // namespace
}  // namespace kelmot::e2e
