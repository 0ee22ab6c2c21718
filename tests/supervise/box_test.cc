#include "supervise/box.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "app/http_client.h"
#include "fake_box.h"
#include "fake_process.h"
#include "fixture.h"
#include "other_account.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/peer_account.h"
#include "platform/process.h"
#include "scoped_env.h"
#include "supervise/supervisor.h"
#include "wait_for.h"

namespace kelmot::supervise {
namespace {

using testing::countLogLines;
using testing::SuperviseTest;

TEST(BoxLaunch, GivesTheBoxItsFolderPortAndInterpreter) {
  app::ProcessValues values;
  values.appDir = "/opt/kelmot";
  values.dataDir = "/home/a/kelmot data";
  values.boxPort = "50123";
  // The data folder holds a blank and must come through unquoted, because each variable is a
  // string of its own. BOX_HOST keeps the box on loopback, so other machines cannot reach it
  // directly.
  EXPECT_EQ(boxEnvironment(values),
            (std::vector<std::string>{"BOX_DATA=" + platform::joinPath({values.dataDir, "data"}),
                                      "BOX_PORT=50123", "BOX_HOST=127.0.0.1", "PYTHONUTF8=1"}));
  // "-I" runs Python isolated: it ignores PYTHON* variables and leaves the user's own packages out
  // of the search path.
  EXPECT_EQ(
      boxCommand(values),
      (std::vector<std::string>{platform::joinPath({values.appDir, "python", "python.exe"}), "-I",
                                "-X", "utf8", platform::joinPath({values.appDir, "box.py"})}));
}

using Box = SuperviseTest;

// The box is a fake child whose server is a FakeBox of the test's own (FakeProcess counts the
// test's process as its tree), already under supervision when the probe begins.
class ProbedBox : public SuperviseTest {
 protected:
  void SetUp() override {
    SuperviseTest::SetUp();
    env_.start = [](const platform::Command&) -> Result<std::shared_ptr<platform::Process>> {
      return std::shared_ptr<platform::Process>(std::make_shared<kelmot::testing::FakeProcess>());
    };
    useEnv(env_);
  }
  // Puts the fake box under supervision on `port` and waits until its process is known.
  void superviseBox(const std::string& port) {
    useValues([&](app::ProcessValues& v) { v.boxPort = port; });
    ASSERT_TRUE(run(program(), "box", {}, {"box"}).ok());
    ASSERT_TRUE(testing::waitFor([&] { return program().state.process("box") != nullptr; }));
  }

  testing::FakeEnv env_;
};

TEST_F(Box, ReportsThatItDidNotStartWhenNothingAnswersAndKeepsSupervising) {
  // The application folder has no interpreter: the box never answers.
  const BoxProbe quick{4, std::chrono::milliseconds(20), std::chrono::milliseconds(200)};
  // The probe gives the number of tries, the pause between them and the time limit for one try, so
  // this start gives up in about a second at most instead of holding up the tests.
  Status started = startBox(program(), quick);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message(), kBoxDidNotStart);
  // The data folder is made even though the box never came up.
  EXPECT_TRUE(platform::exists(platform::joinPath({values().dataDir, "data"})));
  // Waiting for a box that is not there yet is no news for the log.
  EXPECT_EQ(countLogLines("box port"), 0);
  // A failed start is reported but not undone: the name stays registered, so the supervisor goes
  // on trying to run the box.
  EXPECT_TRUE(program().state.isRegistered("box"));
}

TEST_F(ProbedBox, AnyStatusLineAndHeadersMeanReadyWhateverTheBody) {
  using Answer = kelmot::testing::FakeBox::Answer;
  struct Case {
    const char* name;
    Answer answer;
  } cases[] = {
      {"404 whose body is cut short and closed", {.status = 404, .body = "abc", .announced = 100}},
      {"404 whose body is cut short and held open",
       {.status = 404, .body = "abc", .announced = 100, .hold = true}},
      {"500 with a reason", {.status = 500, .body = "database locked"}},
      {"200 whose body never comes", {.status = 200, .announced = 5000, .hold = true}},
      {"bare status line and headers, body unbounded",
       {.hold = true,
        .raw = "HTTP/1.0 503 Unavailable\r\nContent-Type: text/plain\r\n\r\npartial"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kelmot::testing::FakeBox box;
    superviseBox(box.port());
    box.script("/api/server", c.answer);
    // One try only: the first answer must be taken as the sign of life.
    const BoxProbe once{1, std::chrono::milliseconds(0), std::chrono::milliseconds(2000)};
    Status started = startBox(program(), once);
    EXPECT_TRUE(started.ok()) << started.error().message();
    EXPECT_EQ(box.requests().size(), 1u);
    stopProc(program(), "box");
  }
}

TEST_F(ProbedBox, TriesAgainAfterATryThatGetsNoAnswerInItsTime) {
  kelmot::testing::FakeBox box;
  superviseBox(box.port());
  box.scriptOnce("/api/server", {.silent = true});
  box.scriptOnce("/api/server", {.raw = "not HTTP at all\r\n\r\n"});
  box.script("/api/server", {.status = 404});
  const BoxProbe quick{3, std::chrono::milliseconds(10), std::chrono::milliseconds(300)};
  Status started = startBox(program(), quick);
  EXPECT_TRUE(started.ok()) << started.error().message();
  EXPECT_EQ(box.requests().size(), 3u);
}

TEST_F(ProbedBox, AnswerThatIsNotHttpIsNoSignOfLife) {
  kelmot::testing::FakeBox box;
  superviseBox(box.port());
  box.script("/api/server", {.raw = "SSH-2.0-OpenSSH\r\n"});
  const BoxProbe quick{2, std::chrono::milliseconds(10), std::chrono::milliseconds(300)};
  Status started = startBox(program(), quick);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message(), kBoxDidNotStart);
  EXPECT_EQ(box.requests().size(), 2u);
}

// KELMOT_BOX_PROBE_TRIES, through the program's values, cuts any probe short.
TEST_F(ProbedBox, NeverTriesMoreOftenThanTheProgramsValuesAllow) {
  kelmot::testing::FakeBox box;
  useValues([&](app::ProcessValues& v) { v.boxProbeTries = 2; });
  superviseBox(box.port());
  box.script("/api/server", {.raw = "SSH-2.0-OpenSSH\r\n"});
  const BoxProbe quick{5, std::chrono::milliseconds(10), std::chrono::milliseconds(300)};
  Status started = startBox(program(), quick);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message(), kBoxDidNotStart);
  EXPECT_EQ(box.requests().size(), 2u);
}

// A program of this account that answers on the box's port (here the test itself) while the
// box this program started does not: an earlier run's box, or anything else of ours, is not
// taken for the box, and the log names it.
TEST_F(Box, AProgramOfThisAccountOnTheBoxPortThatIsNotTheBoxIsNotTakenForIt) {
  kelmot::testing::FakeBox impostor;
  impostor.script("/api/server", {.status = 200});
  {
    auto owners =
        platform::listeningProcesses(static_cast<std::uint16_t>(std::stoi(impostor.port())));
    ASSERT_TRUE(owners);
    if (std::find(owners->begin(), owners->end(), 0L) != owners->end()) {
      GTEST_SKIP() << "this system names no owner of a listening socket (Wine)";
    }
  }
  testing::FakeEnv env;
  // The box: a child of ours that runs but never listens.
  env.start = [](const platform::Command&) -> Result<std::shared_ptr<platform::Process>> {
    return platform::Process::start(platform::Command{testing::testChild({"sleep", "600000"}),
                                                      platform::environment(), "", true, ""},
                                    nullptr);
  };
  useEnv(env);
  useValues([&](app::ProcessValues& v) { v.boxPort = impostor.port(); });
  ASSERT_TRUE(run(program(), "box", {}, {"box"}).ok());
  ASSERT_TRUE(testing::waitFor([&] { return program().state.process("box") != nullptr; }));
  const BoxProbe quick{3, std::chrono::milliseconds(10), std::chrono::milliseconds(300)};
  Status started = startBox(program(), quick);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message(), kBoxDidNotStart);
  EXPECT_TRUE(impostor.requests().empty());
  EXPECT_EQ(countLogLines("box port " + impostor.port() + " is held by another program (process "),
            1);
  stopProc(program(), "box");
  // The supervisor thread still reads the Env as it leaves; it is joined before `env` goes.
  program().tasks.joinAll();
}

#if !defined(_WIN32)

using kelmot::testing::OtherAccount;

TEST_F(Box, AProgramOfAnotherAccountOnTheBoxPortIsNotTheBox) {
  // Running a program under another account needs rights that not every machine gives, so the test
  // is skipped, with the reason, where that is impossible.
  if (!OtherAccount::possible()) GTEST_SKIP() << OtherAccount::whyNot();
  OtherAccount impostor({"listen", values().boxPort});
  // The stranger must already hold the port when the box is started, or the first tries would find
  // it free.
  ASSERT_TRUE(impostor.ready()) << impostor.received();
  const BoxProbe quick{4, std::chrono::milliseconds(20), std::chrono::milliseconds(200)};
  // With 4 tries per start, a line for each try would give 4 after the first start and 8 after the
  // second; the count must be 1 and then 2.
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    Status started = startBox(program(), quick);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().message(), kBoxDidNotStart);
    // One line per start, not one per try.
    EXPECT_EQ(
        countLogLines("box port " + values().boxPort + " is held by another account's program"),
        start);
  }
  // Not even a connection was made to it.
  EXPECT_EQ(impostor.received(), "");
}

#endif  // !defined(_WIN32)

#if defined(KELMOT_APP_DIR)

// Sends one request to the box on `port`.
Result<app::HttpAnswer> toBox(const std::string& port, const std::string& method,
                              const std::string& target, const base::HeaderList& headers = {},
                              const std::string& body = {}) {
  // A refusal such as 403 is still a successful result here, since an answer came. That is why
  // callers check ok() first and the status after it.
  return app::sendHttpRequest(method, "127.0.0.1", port, target, headers, body,
                              std::chrono::seconds(10));
}

TEST_F(Box, StartsTheDemoBoxWhichKeepsTheFamilyServerContract) {
  useValues([](app::ProcessValues& v) { v.appDir = KELMOT_APP_DIR; });
  ASSERT_TRUE(startBox(program()).ok()) << childLog("box");
  // A second start only probes the box already running.
  ASSERT_TRUE(startBox(program()).ok());
  // If the second start had replaced the running box, the end of the first would be in the log.
  EXPECT_EQ(testing::countLogLines("box stopped"), 0);

  auto user = toBox(values().boxPort, "POST", "/api/users", {{"Content-Type", "application/json"}},
                    R"({"email":"ann@example.com","name":"Ann","password":"a long secret"})");
  ASSERT_TRUE(user.ok());
  EXPECT_EQ(user->status, 200) << user->body;

  auto again = toBox(values().boxPort, "POST", "/api/users", {{"Content-Type", "application/json"}},
                     R"({"email":"ann@example.com","name":"Ann","password":"a long secret"})");
  ASSERT_TRUE(again.ok());
  // The same address cannot be registered twice.
  EXPECT_NE(again->status, 200);

  auto wrong = toBox(values().boxPort, "POST", "/api/session",
                     {{"Content-Type", "application/x-www-form-urlencoded"}},
                     "email=ann%40example.com&password=not+it");
  ASSERT_TRUE(wrong.ok());
  EXPECT_NE(wrong->status, 200);
  // A wrong password must not only be refused but also leave no session behind.
  EXPECT_TRUE(wrong->header("Set-Cookie").empty());

  // The form encoding writes '@' as %40 and a blank as '+', so "a+long+secret" is the password "a
  // long secret" given as JSON above.
  auto session = toBox(values().boxPort, "POST", "/api/session",
                       {{"Content-Type", "application/x-www-form-urlencoded"}},
                       "email=ann%40example.com&password=a+long+secret");
  ASSERT_TRUE(session.ok());
  ASSERT_EQ(session->status, 200) << session->body;
  std::string cookie = session->header("Set-Cookie");
  // Only the name and value go back to the server: "session=abc; Path=/" is cut to "session=abc".
  // With no semicolon the whole string is kept.
  cookie = cookie.substr(0, cookie.find(';'));
  ASSERT_TRUE(cookie.starts_with("session=")) << cookie;

  // This comes before any group is made, so the "Family" found later can only stem from the
  // request with the cookie.
  auto anonymous = toBox(values().boxPort, "POST", "/api/groups",
                         {{"Content-Type", "application/json"}}, R"({"name":"Family"})");
  ASSERT_TRUE(anonymous.ok());
  EXPECT_NE(anonymous->status, 200);

  auto group =
      toBox(values().boxPort, "POST", "/api/groups",
            {{"Content-Type", "application/json"}, {"Cookie", cookie}}, R"({"name":"Family"})");
  ASSERT_TRUE(group.ok());
  EXPECT_EQ(group->status, 200) << group->body;

  auto groups = toBox(values().boxPort, "GET", "/api/groups", {{"Cookie", cookie}});
  ASSERT_TRUE(groups.ok());
  EXPECT_NE(groups->body.find("\"Family\""), std::string::npos) << groups->body;

  // The account lives in the box's database, its password only as a salted hash.
  auto db = platform::readFile(platform::joinPath({values().dataDir, "data", "box.db"}));
  ASSERT_TRUE(db.ok());
  // SQLite stores text as plain bytes, so a search of the raw file finds the address, and would
  // find the password too if it had been stored as typed.
  EXPECT_NE(db->find("ann@example.com"), std::string::npos);
  EXPECT_EQ(db->find("a long secret"), std::string::npos);
}

TEST_F(Box, RunsInUtf8ModeUnderADataFolderWithLettersOutsideAscii) {
  // In a UTF-8 locale other than "C" the interpreter is in UTF-8 mode only when told so; "-I"
  // hides PYTHONUTF8 from it, so only the command line can tell it.
  kelmot::testing::ScopedEnv locale("LC_ALL", "C.UTF-8");
  useValues([&](app::ProcessValues& v) {
    v.appDir = KELMOT_APP_DIR;
    v.dataDir = dir_->join("Jiří Nováková");
  });
  // The data folder was just changed to a new one, so its logs folder has to be made before the
  // box is started.
  ASSERT_TRUE(platform::makeDirs(platform::joinPath({values().dataDir, "logs"})).ok());
  ASSERT_TRUE(startBox(program()).ok()) << childLog("box");
  const std::string boxData = platform::joinPath({values().dataDir, "data"});
  // The box may answer the probe before this line can be read from its log, so the test waits for
  // it. The path has to appear with its accented letters unharmed.
  ASSERT_TRUE(kelmot::testing::waitFor(
      [&] { return childLog("box").find("data in " + boxData + "\n") != std::string::npos; },
      std::chrono::seconds(10)))
      << childLog("box");
  EXPECT_NE(childLog("box").find(", utf8_mode 1\n"), std::string::npos) << childLog("box");
}

TEST_F(Box, BackupToolCopiesTheDatabaseAndKeepsTheNewestSeven) {
  useValues([](app::ProcessValues& v) { v.appDir = KELMOT_APP_DIR; });
  ASSERT_TRUE(startBox(program()).ok()) << childLog("box");
  const std::string backups = platform::joinPath({values().dataDir, "backups"});
  ASSERT_TRUE(platform::makeDirs(backups).ok());
  // Seven earlier copies, oldest first, and a file that is not a copy.
  for (int i = 1; i <= 7; ++i) {
    // The names carry the dates 20200101 to 20200107, so sorting by name is sorting by age, and
    // any copy made now is newer than all of them.
    const std::string name = "box-2020010" + std::to_string(i) + "-120000.db";
    ASSERT_TRUE(platform::writeFile(platform::joinPath({backups, name}), "old").ok());
  }
  // This file must neither be deleted nor count as one of the seven.
  ASSERT_TRUE(platform::writeFile(platform::joinPath({backups, "notes.txt"}), "mine").ok());

  platform::Command command;
  command.argv = {platform::joinPath({values().appDir, "python", "python.exe"}), "-I", "-X", "utf8",
                  platform::joinPath({values().appDir, "backup.py"})};
  command.env = platform::childEnvironment(
      {"BACKUP_DB=" + platform::joinPath({values().dataDir, "data", "box.db"}),
       "BACKUP_DIR=" + backups, "PYTHONUTF8=1"});
  platform::Captured run = platform::runAndCapture(command);
  ASSERT_TRUE(run.status.ok()) << run.output;
  // Trailing blanks and line ends are cut off. For output with nothing else in it,
  // find_last_not_of gives npos, and npos + 1 wraps to 0, which leaves an empty name.
  const std::string made = run.output.substr(0, run.output.find_last_not_of(" \r\n") + 1);
  // The length 22 is "box-" (4), the date (8), a dash (1), the time (6) and ".db" (3).
  EXPECT_TRUE(made.starts_with("box-") && made.ends_with(".db") && made.size() == 22) << made;

  auto names = platform::listDirectory(backups);
  ASSERT_TRUE(names.ok());
  std::sort(names->begin(), names->end());
  std::vector<std::string> expected{"notes.txt", made};
  // Seven old copies and the new one make eight, so the oldest, 20200101, has to go; the loop
  // therefore begins at 2.
  for (int i = 2; i <= 7; ++i) expected.push_back("box-2020010" + std::to_string(i) + "-120000.db");
  // A directory is listed in no fixed order, so both lists are sorted before they are compared.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(*names, expected);
  auto copy = platform::readFile(platform::joinPath({backups, made}));
  ASSERT_TRUE(copy.ok());
  // Every SQLite database begins with these words. The earlier copies hold just "old", so this
  // also shows that the new file is a real database.
  EXPECT_TRUE(copy->starts_with("SQLite format 3")) << copy->substr(0, 16);
}

#endif  // KELMOT_APP_DIR

}  // namespace
}  // namespace kelmot::supervise
