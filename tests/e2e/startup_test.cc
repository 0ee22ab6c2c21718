// Start-up as a family sees it: the first copy serves the console and opens the browser; a
// second copy only shows the first one's console and leaves.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <nlohmann/json.hpp>

#include "platform/append_file.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/process.h"
#include "server_fixture.h"

namespace kelmot::e2e {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A start with these arguments and variables, and whether it opens the browser.
struct LaunchCase {
  // Goes to SCOPED_TRACE, so a failure inside a loop tells which row broke.
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> env;
  // True asks for exactly one opened address; false asks that the list stays empty for the whole
  // time it is watched.
  bool opens;
};

TEST(Startup, FreshInstallServesTheConsoleAndOpensTheBrowser) {
  ServerFixture server;
  ASSERT_TRUE(server.start({}, {"KELMOT_ADMIN_PORT="}));  // empty counts as unset
  ASSERT_TRUE(server.waitUntilServing()) << server.output();
  EXPECT_EQ(server.adminPort(), "47820");

  auto status = server.get("/api/status");
  ASSERT_TRUE(status);
  auto json = nlohmann::json::parse(status->body);
  EXPECT_EQ(json["setupDone"], false);
  EXPECT_EQ(json["running"], false);

  // The browser opens some time after the console first answers, so the list is polled before it
  // is compared. The comparison then also proves that there was one single opening.
  ASSERT_TRUE(kelmot::testing::waitFor([&] { return !server.opened().empty(); }))
      << "the browser was never opened";
  EXPECT_EQ(server.opened(), std::vector<std::string>{"http://127.0.0.1:47820/"});

  // The text searched for ends with the bracket and the line end, so the data folder must be the
  // last thing on the line; what stands before the first blank is left open.
  const std::string log = server.programLog();
  EXPECT_NE(log.find(" Kelmot Server 1.0 starting (data " + server.dataDir() + ")\n"),
            std::string::npos)
      << log;
  // Nothing is saved at start.
  EXPECT_FALSE(platform::exists(server.dataDir() + "/config.json"));
}

TEST(Startup, BrowserStaysClosedWhenToldSo) {
  // Even the value 0 keeps the browser closed. The switch counts only in small letters and as the
  // first argument, so the last two rows still open it.
  const LaunchCase cases[] = {
      {"background switch", {"--background"}, {}, false},
      {"KELMOT_NO_BROWSER=0", {}, {"KELMOT_NO_BROWSER=0"}, false},
      {"switch in capitals", {"--BACKGROUND"}, {}, true},
      {"switch as the second argument", {"x", "--background"}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row has a fixture of its own, so an address opened in one row cannot count for the
    // next.
    ServerFixture server;
    ASSERT_TRUE(server.start(c.args, c.env));
    ASSERT_TRUE(server.waitUntilServing()) << server.output();
    if (c.opens) {
      EXPECT_TRUE(kelmot::testing::waitFor([&] { return server.opened().size() == 1; }));
    } else {
      // The browser task waits 400 ms; give it ample time to show it does not run.
      EXPECT_FALSE(
          kelmot::testing::waitFor([&] { return !server.opened().empty(); }, milliseconds(1500)));
    }
  }
}

TEST(Startup, SecondCopyShowsTheFirstConsoleAndLeaves) {
  ServerFixture first;
  ASSERT_TRUE(first.start({"--background"}));
  ASSERT_TRUE(first.waitUntilServing()) << first.output();
  // Taken once the first copy serves and compared after all the rows, so a line added by any of
  // the second copies would show.
  const std::string logBefore = first.programLog();

  const LaunchCase cases[] = {
      {"no arguments", {}, {}, true},
      {"KELMOT_NO_BROWSER does not apply", {}, {"KELMOT_NO_BROWSER=1"}, true},
      {"background switch", {"--background"}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerFixture second;
    // With the first copy's data folder, a second copy would write to the very log that is
    // compared at the end.
    std::vector<std::string> env = {"KELMOT_DATA=" + first.dataDir()};
    env.insert(env.end(), c.env.begin(), c.env.end());
    ASSERT_TRUE(second.start(c.args, env));
    auto exit = second.waitForExit();
    ASSERT_TRUE(exit) << "the second copy did not leave";
    EXPECT_EQ(exit->code, 0u);
    EXPECT_EQ(exit->signal, 0);
    if (c.opens) {
      // This is an ASSERT because the next line indexes the list, which must not be empty there.
      ASSERT_TRUE(kelmot::testing::waitFor([&] { return second.opened().size() == 1; }));
      EXPECT_EQ(second.opened()[0], "http://127.0.0.1:47820/");
    } else {
      // The process has already ended, so this second only leaves room for an opening that shows
      // up after the exit.
      EXPECT_FALSE(
          kelmot::testing::waitFor([&] { return !second.opened().empty(); }, milliseconds(1000)));
    }
  }
  // A second copy writes nothing to the program log, and the first copy still serves.
  EXPECT_EQ(first.programLog(), logBefore);
  EXPECT_TRUE(first.waitUntilServing(seconds(2)));
}

// The holder listens but serves no console, so a taken port alone is enough to make the program
// show the address and leave with 0.
TEST(Startup, AnotherProgramOnThePortMakesItASecondCopy) {
  ServerFixture server;
  // The test child listens on the console port and stays.
  platform::Command holder;
  // The child's arguments are steps taken in order: it prints only once it listens, and the sleep
  // then keeps the port held.
  holder.argv = {KELMOT_TEST_CHILD, "listen", "47820", "print", "listening", "sleep", "20000"};
  holder.env = platform::childEnvironment({});
  auto out = platform::AppendFile::open(server.scratch().join("holder.txt"));
  ASSERT_TRUE(out);
  auto child = platform::Process::start(holder, &*out);
  ASSERT_TRUE(child);
  (*child)->resume();
  // Without this wait the program could get to the port before the holder and become the first
  // copy itself.
  ASSERT_TRUE(kelmot::testing::waitFor([&] {
    auto text = platform::readFile(server.scratch().join("holder.txt"));
    return text && text->find("listening") != std::string::npos;
  }));

  ASSERT_TRUE(server.start());
  // The result is kept and asserted only after the kill: a failed ASSERT returns from the test at
  // once, and the holder would go on blocking the port for later tests.
  auto exit = server.waitForExit();
  (*child)->kill();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 0u);
  EXPECT_TRUE(kelmot::testing::waitFor([&] { return server.opened().size() == 1; }));
  EXPECT_EQ(server.programLog().find("starting"), std::string::npos);
}

TEST(Startup, EachRunAddsItsLinesToTheLog) {
  ServerFixture server;
  ASSERT_TRUE(platform::makeDirs(server.dataDir() + "/logs"));
  ASSERT_TRUE(platform::writeFile(server.dataDir() + "/logs/kelmot-server.log",
                                  "2026/01/01 00:00:00 an earlier run\n"));
  ASSERT_TRUE(server.start({"--background"}));
  ASSERT_TRUE(server.waitUntilServing()) << server.output();
  const std::string log = server.programLog();
  // rfind from position 0 can match only at the very start, so the old line must still be the
  // first one; a log emptied by the new run fails here.
  EXPECT_EQ(log.rfind("2026/01/01 00:00:00 an earlier run\n", 0), 0u) << log;
  EXPECT_NE(log.find("starting (data"), std::string::npos) << log;
}

// A config.json that is a FIFO held the start for good, before its start line and with the
// console port claimed; one linked to /dev/zero ended the program for want of memory. Neither
// is a settings file: the program starts as on a fresh install, with the first-time setup.
TEST(Startup, ASettingsFileThatIsNoRegularFileGivesTheFirstTimeSetup) {
  struct Case {
    const char* what;
    std::function<bool(const std::string& path)> make;
  };
  const Case cases[] = {
      {"a FIFO", [](const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; }},
      {"a link to /dev/zero",
       [](const std::string& path) { return ::symlink("/dev/zero", path.c_str()) == 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServerFixture server;
    ASSERT_TRUE(platform::makeDirs(server.dataDir()));
    ASSERT_TRUE(c.make(server.dataDir() + "/config.json"));
    ASSERT_TRUE(server.startWithBoundedMemory({"--background"}));
    ASSERT_TRUE(server.waitUntilServing()) << server.output() << server.programLog();
    EXPECT_EQ(server.status()["setupDone"], false);
    EXPECT_NE(server.programLog().find(" Kelmot Server 1.0 starting (data "), std::string::npos)
        << server.programLog();
  }
}

}  // namespace
}  // namespace kelmot::e2e
