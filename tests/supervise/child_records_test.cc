/*
 * Covers how a new run finds and ends the children an earlier run left behind, and how it spares
 * everything else. A child's identity goes into children.json when it starts and is taken out when
 * it is stopped; a later start compares that identity with the live process before it ends
 * anything. Other tests cover the group names and earlierChildName, which knows a child by its
 * program, arguments and job. To play the earlier run, startAsEarlierRun launches real sleeping
 * processes outside the supervisor, and the tests then write their records by hand.
 */
#include "supervise/child_records.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fixture.h"
#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/process_identity.h"
#include "supervise/box.h"
#include "supervise/caddy.h"
#include "supervise/supervisor.h"

namespace kelmot::supervise {
namespace {

using std::chrono::seconds;
using testing::countLogLines;
using testing::SuperviseTest;
using testing::testChild;
using testing::waitFor;

// Processes started here have no supervisor and no record until a test writes one. Several tests
// leave them running on purpose, so TearDown kills and waits for each one before the base class
// cleans up.
class ChildRecords : public SuperviseTest {
 protected:
  void TearDown() override {
    for (const auto& process : started_) {
      process->kill();
      (void)process->wait();
    }
    SuperviseTest::TearDown();
  }

  // Starts the test child (sleeping) as an earlier run would have started `name`; with
  // `pidfile` it first starts a grandchild that writes its id there.
  std::shared_ptr<platform::Process> startAsEarlierRun(const std::string& name,
                                                       const std::string& pidfile = "") {
    platform::Command command;
    command.argv = pidfile.empty() ? testChild({"sleep", "600000"})
                                   : testChild({"spawn", pidfile, "sleep", "600000"});
    command.env = platform::environment();
    // The same group name the supervisor would use for this folder and child, so that ending the
    // group can reach the grandchild too.
    command.group = childGroupName(values().dataDir, name);
    auto process = platform::Process::start(command, nullptr);
    EXPECT_TRUE(process.ok());
    // The failure is already noted by the EXPECT above; callers must check for null before they
    // use the result.
    if (!process) return nullptr;
    (*process)->resume();
    // Added only after a successful start, so TearDown never meets a null entry.
    started_.push_back(*process);
    return *process;
  }

  std::vector<std::shared_ptr<platform::Process>> started_;
};

// Gives 0 while the file is missing or still empty, which is why the tests poll until the result
// is not 0. Text that does not begin with a number makes stol throw.
long readId(const std::string& path) {
  auto text = platform::readFile(path);
  return text && !text->empty() ? std::stol(*text) : 0;
}

TEST(ChildGroupName, IsStablePerFolderAndChildAndDiffersBetweenFolders) {
  // The name begins with "kelmot-" and ends with the child's name; the folder has to make a
  // difference in between, or two installations would end each other's children.
  const std::string a = childGroupName("/home/ana/Kelmot Server", "box");
  EXPECT_EQ(a, childGroupName("/home/ana/Kelmot Server", "box"));
  EXPECT_NE(a, childGroupName("/home/ana/Kelmot Server", "caddy"));
  EXPECT_NE(a, childGroupName("/home/ben/Kelmot Server", "box"));
  EXPECT_EQ(a.rfind("kelmot-", 0), 0u);
  EXPECT_TRUE(a.ends_with("-box"));
  // A job name may hold no backslash, whatever the folder.
  EXPECT_EQ(childGroupName("C:\\Users\\Jiří\\AppData", "box").find('\\'), std::string::npos);
}

// An earlier run's child by what it is, with made-up answers from the system.
TEST(EarlierChildName, IsOurInterpreterRunningOurBoxOrOurCaddyForThisDataFolder) {
  app::ProcessValues v;
  v.appDir = "/opt/kelmot";
  v.dataDir = "/home/ana/kelmot";
  // Differs from v in the data folder alone, so the cases built from it show that the folder by
  // itself decides.
  app::ProcessValues elsewhere = v;
  elsewhere.dataDir = "/home/ana/other";
  const std::vector<std::string> boxArgs = boxCommand(v);
  // The entry that names the data folder comes second, after PATH, so a match cannot depend on its
  // being first.
  const std::vector<std::string> boxEnv = {"PATH=/bin", boxEnvironment(v).front()};
  const std::vector<std::string> caddyArgs = caddyCommand(v);
  // Takes the facts by value, so one set such as linuxBox can serve several cases unchanged.
  const auto box = [&](ListenerFacts f) {
    f.ours = true;
    f.runsInterpreter = true;
    return f;
  };
  const auto caddy = [&](ListenerFacts f) {
    f.ours = true;
    f.runsCaddy = true;
    return f;
  };
  struct Case {
    const char* what;
    ListenerFacts facts;
    std::string want;
  };
  // On Linux a child is known by its arguments, and the box also by its environment; on Windows
  // the job it runs in is enough. Each set below fills in just the facts of its own platform.
  ListenerFacts linuxBox;
  linuxBox.args = boxArgs;
  linuxBox.env = boxEnv;
  ListenerFacts windowsBox;
  windowsBox.inBoxJob = true;
  ListenerFacts linuxCaddy;
  linuxCaddy.args = caddyArgs;
  ListenerFacts windowsCaddy;
  windowsCaddy.inCaddyJob = true;
  ListenerFacts otherScript = linuxBox;
  // The script is the last argument of boxCommand, so this is our interpreter with a different
  // script.
  otherScript.args.back() = "/opt/kelmot/backup.py";
  ListenerFacts otherFolder = linuxBox;
  otherFolder.env = {boxEnvironment(elsewhere).front()};
  // Caddy needs no environment entry: its --config argument already holds the path of the data
  // folder's Caddyfile.
  ListenerFacts otherCaddyfile;
  otherCaddyfile.args = caddyCommand(elsewhere);
  ListenerFacts anotherAccount = box(linuxBox);
  anotherAccount.ours = false;
  ListenerFacts anotherAccountsJob = caddy(windowsCaddy);
  anotherAccountsJob.ours = false;
  ListenerFacts plainPython = linuxBox;  // the same script and folder, another interpreter
  plainPython.ours = true;
  // Program and job must belong together: the interpreter counts only in the box's job, and
  // caddy.exe only in Caddy's.
  ListenerFacts interpreterInCaddysJob = box(windowsCaddy);
  // An empty name means "not ours to end". The first four rows are recognised, and each later row
  // takes away or changes one thing that recognition needs.
  const Case cases[] = {
      {"our interpreter running our box.py for this folder", box(linuxBox), "box"},
      {"our interpreter in the box's job", box(windowsBox), "box"},
      {"our caddy.exe with this folder's Caddyfile", caddy(linuxCaddy), "caddy"},
      {"our caddy.exe in Caddy's job", caddy(windowsCaddy), "caddy"},
      {"our interpreter running another script", box(otherScript), ""},
      {"our box.py for another data folder", box(otherFolder), ""},
      {"our caddy.exe for another data folder", caddy(otherCaddyfile), ""},
      {"another account's box", anotherAccount, ""},
      {"another account's process in Caddy's job", anotherAccountsJob, ""},
      {"another interpreter running our box.py", plainPython, ""},
      {"our interpreter in Caddy's job", interpreterInCaddysJob, ""},
      {"anything else of ours", box(ListenerFacts{}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(earlierChildName(c.facts, v), c.want);
  }
}

TEST_F(ChildRecords, EachStartedChildIsRecordedUntilStopEndsIt) {
  const std::string pidfile = platform::joinPath({values().dataDir, "child.pid"});
  EXPECT_TRUE(
      run(program(), "recorded", {}, testChild({"pidfile", pidfile, "sleep", "600000"})).ok());
  ASSERT_TRUE(waitFor([&] { return readId(pidfile) != 0; }));
  const long pid = readId(pidfile);
  // Waited for apart from the pidfile, because the child may write its id before the supervisor
  // has stored the record.
  ASSERT_TRUE(waitFor([&] { return readChildRecords(values().dataDir).size() == 1; }));
  const auto records = readChildRecords(values().dataDir);
  EXPECT_EQ(records[0].name, "recorded");
  EXPECT_EQ(records[0].group, childGroupName(values().dataDir, "recorded"));
  EXPECT_EQ(records[0].process.id, pid);
  // The stored identity must equal what the system says about the running process, since that
  // comparison decides at the next start whether the child may be ended.
  EXPECT_EQ(platform::identifyProcess(pid), records[0].process);

  stopProc(program(), "recorded");
  // Checked without waiting: the record has to be gone when stopProc returns. Only the supervisor
  // itself gets up to ten seconds to finish.
  EXPECT_TRUE(readChildRecords(values().dataDir).empty());
  EXPECT_TRUE(waitForSupervisorsToEnd(program(), "recorded", seconds(10)));
}

TEST_F(ChildRecords, StartUpEndsTheEarlierRunsChildrenAndTheirTreesButNoStranger) {
  const std::string pidfile = platform::joinPath({values().dataDir, "grandchild.pid"});
  auto box = startAsEarlierRun("box", pidfile);
  auto caddy = startAsEarlierRun("caddy");
  auto stranger = startAsEarlierRun("stranger");
  ASSERT_TRUE(box && caddy && stranger);
  // The grandchild's id has to be read while it lives; it has no record of its own and can end
  // only along with the box's tree.
  ASSERT_TRUE(waitFor([&] { return readId(pidfile) != 0; }));
  const long grandchild = readId(pidfile);

  // A process that only has a recorded id: it started at another time than the one recorded.
  auto strangerIdentity = stranger->identity();
  ASSERT_TRUE(strangerIdentity);
  // Keeps the id and changes the start time, for example "1234" to "12340". This is how a record
  // looks when the system has given an ended child's id to a new process.
  strangerIdentity->started += "0";
  recordChild(program(), {"box", box->identity().value(), childGroupName(values().dataDir, "box")});
  // A record's group is not obeyed: Caddy's names the stranger's job, which must survive.
  recordChild(program(),
              {"caddy", caddy->identity().value(), childGroupName(values().dataDir, "stranger")});
  // The stranger's own job, named as this installation names it: a record that fails the
  // identity check ends nothing, neither the process nor its job.
  recordChild(program(),
              {"stranger", *strangerIdentity, childGroupName(values().dataDir, "stranger")});

  endEarlierChildren(program());

  EXPECT_TRUE(box->waitFor(seconds(5)));
  EXPECT_TRUE(caddy->waitFor(seconds(5)));
  // The grandchild is not this process's child and cannot be waited for, so the test polls until
  // no process has its id.
  EXPECT_TRUE(waitFor([&] { return !platform::identifyProcess(grandchild); }));
  // A wait of zero only asks whether the process has ended by now; false means it is still
  // running.
  EXPECT_FALSE(stranger->waitFor(std::chrono::milliseconds(0)));
  EXPECT_EQ(
      countLogLines("box from an earlier run ended (process " + std::to_string(box->id()) + ")"),
      1);
  EXPECT_EQ(countLogLines("caddy from an earlier run ended (process " +
                          std::to_string(caddy->id()) + ")"),
            1);
  EXPECT_EQ(countLogLines("stranger from"), 0);
  // The stranger's record is dropped as well, although nothing was ended for it, so no outdated
  // record is left for the next start.
  EXPECT_TRUE(readChildRecords(values().dataDir).empty());
}

TEST_F(ChildRecords, RecordsThatCannotBeReadAsRecordsEndNothing) {
  auto sleeper = startAsEarlierRun("box");
  ASSERT_TRUE(sleeper);
  const std::string path = platform::joinPath({values().dataDir, "children.json"});
  const auto who = sleeper->identity().value();
  nlohmann::json whole = {{"pid", who.id}, {"started", who.started}, {"boot", who.boot}};
  const std::string entry = whole.dump();
  // Every text that names a process names the live sleeper, so a reader that guessed at damaged
  // input would have something to end. The faults are an empty file, a list instead of an object,
  // a number instead of a record, a missing last brace, an id given as a string, and a record
  // without start time and boot.
  const std::string texts[] = {
      "",
      "[" + entry + "]",
      "{\"box\": 3}",
      "{\"box\": " + entry.substr(0, entry.size() - 1),  // cut short
      "{\"box\": {\"pid\": \"" + std::to_string(who.id) + "\", \"started\": \"" + who.started +
          "\", \"boot\": " + nlohmann::json(who.boot).dump() + "}}",
      "{\"box\": {\"pid\": " + std::to_string(who.id) + "}}",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(platform::writeFile(path, text).ok());
    EXPECT_TRUE(endRecordedChildren(values().dataDir).empty());
  }
  // The same entry, whole, is a record.
  ASSERT_TRUE(platform::writeFile(path, "{\"box\": " + entry + "}").ok());
  // Shows that the texts above were refused for their form, not for a wrong identity. A record
  // without a group is still accepted. Reading alone ends nothing, so the sleeper is alive
  // afterwards.
  ASSERT_EQ(readChildRecords(values().dataDir).size(), 1u);
  EXPECT_FALSE(sleeper->waitFor(std::chrono::milliseconds(0)));
}

#if !defined(_WIN32)

// A children.json that is not a small regular file is input that could hang, exhaust or steer
// the start: it is ignored, with one log line, and ends nothing.
TEST_F(ChildRecords, AFileThatIsNoSmallRegularFileIsIgnoredAtOnce) {
  auto sleeper = startAsEarlierRun("box");
  ASSERT_TRUE(sleeper);
  const std::string path = platform::joinPath({values().dataDir, "children.json"});
  const auto who = sleeper->identity().value();
  const std::string entry =
      nlohmann::json(
          {{"box", {{"pid", who.id}, {"started", who.started}, {"boot", who.boot}, {"group", ""}}}})
          .dump();
  const std::string real = platform::joinPath({values().dataDir, "real.json"});
  // A valid record at another path, so that the case linking to it can be refused only for being a
  // link.
  ASSERT_TRUE(platform::writeFile(real, entry).ok());
  // A writer that keeps the FIFO open, with a whole record written into it.
  int writer = -1;
  struct Case {
    const char* what;
    std::function<bool()> make;
    std::string reason;  // what the log line gives after the file's path
  };
  const std::string notRegular = " is not a regular file";
  const Case cases[] = {
      {"a FIFO, which would wait for a writer for good",
       [&] { return ::mkfifo(path.c_str(), 0600) == 0; }, notRegular},
      {"a FIFO with a live writer of a true record",
       [&] {
         if (::mkfifo(path.c_str(), 0600) != 0) return false;
         // Opening for reading and writing succeeds on Linux although nobody reads the FIFO yet; a
         // nonblocking open for writing only would fail. The descriptor stays open so that the
         // record remains in the pipe.
         writer = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
         return writer >= 0 &&
                ::write(writer, entry.data(), entry.size()) == static_cast<ssize_t>(entry.size());
       },
       notRegular},
      {"a link to an endless device", [&] { return ::symlink("/dev/zero", path.c_str()) == 0; },
       notRegular},
      {"a link to a true record", [&] { return ::symlink(real.c_str(), path.c_str()) == 0; },
       notRegular},
      {"a folder", [&] { return platform::makeDirs(path).ok(); }, notRegular},
      {"a file one byte too large",
       [&] {
         // Pads with spaces, which JSON allows at the end, so only the size is wrong. With an
         // entry of 100 bytes and a limit of 1000, for example, 901 spaces would make 1001 bytes.
         return platform::writeFile(path,
                                    entry + std::string(kRecordsLimit - entry.size() + 1, ' '))
             .ok();
       },
       " is larger than " + std::to_string(kRecordsLimit) + " bytes"},
  };
  int lines = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    (void)platform::removeAll(path);
    // The path is cleared first because mkfifo and symlink fail when the name already exists.
    ASSERT_TRUE(c.make());
    EXPECT_TRUE(endRecordedChildren(values().dataDir).empty());
    // The count runs on over all cases, so each one must add exactly one line, neither none nor
    // two.
    EXPECT_EQ(countLogLines("children.json ignored: "), ++lines);
    EXPECT_EQ(testing::logLines().back(), "children.json ignored: " + path + c.reason);
    EXPECT_FALSE(sleeper->waitFor(std::chrono::milliseconds(0)));
    // Closed only after the checks, so the FIFO has a live writer throughout; the reset to -1
    // keeps the next case from closing the same number again.
    if (writer >= 0) ::close(writer);
    writer = -1;
  }
  // The same record at the limit, in a plain file, is read.
  (void)platform::removeAll(path);
  // The limit itself is still allowed: padding to exactly kRecordsLimit bytes gives a file that is
  // read.
  ASSERT_TRUE(
      platform::writeFile(path, entry + std::string(kRecordsLimit - entry.size(), ' ')).ok());
  ASSERT_EQ(readChildRecords(values().dataDir).size(), 1u);
}

// A family server started through a launcher (a shell script, a shim, an interpreter that
// starts itself again) runs another program than the one started; it is still the child.
TEST_F(ChildRecords, AChildStartedThroughALauncherIsStillRecognisedAndEnded) {
  const std::string pidfile = platform::joinPath({values().dataDir, "launched.pid"});
  // In the shell command $0 is the test child and $1 the pidfile. Because of exec the process
  // keeps its id while its program changes from sh to the test child, so a record that insisted on
  // the program first started would no longer match.
  EXPECT_TRUE(
      run(program(), "box", {},
          {"/bin/sh", "-c", "exec \"$0\" pidfile \"$1\" sleep 600000", KELMOT_TEST_CHILD, pidfile})
          .ok());
  ASSERT_TRUE(waitFor([&] { return readId(pidfile) != 0; }));
  const long pid = readId(pidfile);
  ASSERT_TRUE(waitFor([&] { return readChildRecords(values().dataDir).size() == 1; }));
  EXPECT_EQ(readChildRecords(values().dataDir)[0].process.id, pid);

  // As after a crash: the records are all the next start has.
  const auto ended = endRecordedChildren(values().dataDir);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].process.id, pid);
  EXPECT_TRUE(waitFor([&] { return !platform::identifyProcess(pid); }));
  // The child was ended behind the supervisor's back, so "box" must still be stopped here, or its
  // supervisor could start it again.
  stopProc(program(), "box");
  EXPECT_TRUE(waitForSupervisorsToEnd(program(), "box", seconds(10)));
}

#endif  // !defined(_WIN32)

}  // namespace
}  // namespace kelmot::supervise
