// No child of the program outlives its supervision, and children.json is read as input, never
// taken as an order. A program killed the instant it has started the box or Caddy leaves no
// child that the next start cannot end; a stop that lands while reports are switched on and
// off leaves nothing running; and a children.json that is a FIFO, a link to an endless device,
// a link or an oversized file, or that names process 1, the program's parent or the program
// itself, neither hangs the start, nor fills the memory, nor ends anything.
//
// The processes of one installation are told apart by their environment: every child the
// program starts inherits KELMOT_DATA, which names the test's own data folder; the box carries
// BOX_DATA and Caddy runs the data folder's Caddyfile. Whatever a test leaves is ended by id.
#if defined(__linux__)

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/append_file.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/peer_account.h"
#include "platform/process.h"
#include "proc_reader.h"
#include "server_fixture.h"
#include "supervise/child_records.h"

namespace kelmot::e2e {
namespace {

using kelmot::testing::waitFor;
using std::chrono::milliseconds;
using std::chrono::seconds;

// ---- Processes as /proc shows them ---------------------------------------------------------

// A process as the kernel names it: its id and its start time in clock ticks since boot
// (field 22 of /proc/<pid>/stat), which together never name a later process.
struct Seen {
  long pid = 0;
  std::string started;
  bool operator<(const Seen& other) const {
    return pid != other.pid ? pid < other.pid : started < other.started;
  }
};

using kelmot::testing::allPids;
using kelmot::testing::procPath;
using kelmot::testing::procText;
using kelmot::testing::statOf;
using kelmot::testing::statusField;
using kelmot::testing::statusNumber;

// Whether the very process `who` still runs (an unreaped zombie counts as gone).
bool runs(const Seen& who) {
  const auto stat = statOf(who.pid);
  return stat && !stat->gone() && stat->started == who.started;
}

std::optional<Seen> seen(long pid) {
  const auto stat = statOf(pid);
  if (!stat || stat->gone()) return std::nullopt;
  return Seen{pid, stat->started};
}

// A /proc file of NUL-separated entries, with a NUL put in front so that every entry can be
// searched for as "\0NAME=value\0".
std::string entriesOf(long pid, const char* file) {
  return std::string(1, '\0') + procText(pid, file) + std::string(1, '\0');
}

bool hasEntry(const std::string& entries, const std::string& entry) {
  return entries.find(std::string(1, '\0') + entry + std::string(1, '\0')) != std::string::npos;
}

std::string textOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string bootId() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

std::string describe(const std::vector<long>& pids) {
  std::string text;
  for (long pid : pids) {
    std::string args = entriesOf(pid, "cmdline");
    std::replace(args.begin(), args.end(), '\0', ' ');
    text += std::to_string(pid) + ":" + args + "\n";
  }
  return text;
}

// ---- The processes of one installation -----------------------------------------------------

enum class Kind { kNone, kBox, kCaddy, kOther };

// The processes that run with `dataDir` as their data folder: the program, its children before
// and after exec, and whatever those start.
class Installation {
 public:
  explicit Installation(std::string dataDir) : marker_("KELMOT_DATA=" + std::move(dataDir)) {}

  Kind kindOf(long pid) const {
    const std::string env = entriesOf(pid, "environ");
    if (!hasEntry(env, marker_)) return Kind::kNone;
    if (env.find(std::string(1, '\0') + "BOX_DATA=") != std::string::npos) return Kind::kBox;
    if (entriesOf(pid, "cmdline").find("Caddyfile") != std::string::npos) return Kind::kCaddy;
    return Kind::kOther;
  }

  // Every running process of the installation but those in `except`.
  std::vector<long> processes(const std::set<long>& except = {}) const {
    std::vector<long> found;
    for (long pid : allPids()) {
      if (except.count(pid) != 0) continue;
      const auto stat = statOf(pid);
      if (!stat || stat->gone()) continue;
      if (kindOf(pid) != Kind::kNone) found.push_back(pid);
    }
    return found;
  }

  // How many boxes (or Caddies) run: a launcher that starts the real program as its child
  // makes one box of two processes, so only the topmost process of each tree counts.
  int count(Kind kind) const {
    int n = 0;
    for (long pid : processes()) {
      if (kindOf(pid) != kind) continue;
      const auto stat = statOf(pid);
      if (stat && kindOf(stat->parent) != kind) ++n;
    }
    return n;
  }

  // Ends by id every process of the installation but those in `except`, and waits until none
  // is left.
  bool endAll(const std::set<long>& except = {}) const {
    return waitFor(
        [&] {
          const auto left = processes(except);
          for (long pid : left) {
            // Checked again right before the signal: the id is still one of ours.
            if (kindOf(pid) != Kind::kNone) ::kill(static_cast<pid_t>(pid), SIGKILL);
          }
          return left.empty();
        },
        seconds(10));
  }

 private:
  std::string marker_;
};

// Declared after the ServerFixture, so that it runs first at the end of a test: ends by id
// whatever of the installation still runs, and takes away a children.json that the fixture's
// own clean-up must not read (a FIFO would hang it, an endless file fill its memory, a record
// of process 1 be obeyed).
class EndAtExit {
 public:
  explicit EndAtExit(const ServerFixture& server)
      : dataDir_(server.dataDir()), installation_(dataDir_) {}
  ~EndAtExit() {
    (void)installation_.endAll();
    const std::string path = dataDir_ + "/children.json";
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 &&
        (!S_ISREG(info.st_mode) || info.st_size > 64 * 1024 || removeRecords_)) {
      ::unlink(path.c_str());
    }
  }
  // Also a regular children.json is taken away: it was written by the test.
  void removeRecords() { removeRecords_ = true; }

 private:
  std::string dataDir_;
  Installation installation_;
  bool removeRecords_ = false;
};

// ---- The program ---------------------------------------------------------------------------

Result<app::HttpAnswer> phones(const std::string& target) {
  return app::sendHttpRequest("GET", "127.0.0.1", "8082", target, {}, "", seconds(5));
}

bool phonesReachTheBox() {
  auto answer = phones("/api/server");
  return answer && answer->status == 200;
}

void setUpAndServe(ServerFixture& server) {
  ASSERT_TRUE(server.startAndSetUp());
  ASSERT_TRUE(waitFor(phonesReachTheBox, seconds(20))) << server.programLog();
}

void killHard(ServerFixture& server) {
  ::kill(static_cast<pid_t>(server.process()->id()), SIGKILL);
  ASSERT_TRUE(server.waitForExit());
}

// Watches /proc, without pausing, for the program `program` to have `nth` children at once or
// one after the other, and kills the program by force (only it, as a crash would) the moment
// it has. Returns the children seen; empty when the program had none within `timeout`.
std::vector<Seen> killAtChild(long program, int nth, const std::set<long>& before,
                              milliseconds timeout) {
  std::vector<Seen> children;
  std::set<long> known = before;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    for (long pid : allPids()) {
      if (known.count(pid) != 0) continue;
      const auto stat = statOf(pid);
      if (!stat) continue;
      if (stat->parent != program) {
        // Someone else's new process; it cannot become the program's child later.
        if (pid != program) known.insert(pid);
        continue;
      }
      known.insert(pid);
      children.push_back(Seen{pid, stat->started});
      if (static_cast<int>(children.size()) >= nth) {
        ::kill(static_cast<pid_t>(program), SIGKILL);
        return children;
      }
    }
    std::this_thread::yield();
  }
  return children;
}

std::set<long> pidsNow() {
  const auto pids = allPids();
  return {pids.begin(), pids.end()};
}

// The processes children.json names that still run, as the file's own pid and started say.
std::vector<long> recordedAndRunning(const std::string& dataDir) {
  std::vector<long> running;
  std::ifstream in(dataDir + "/children.json");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const nlohmann::json all = nlohmann::json::parse(text, nullptr, false);
  if (!all.is_object()) return running;
  for (const auto& [name, entry] : all.items()) {
    if (!entry.is_object() || !entry.contains("pid") || !entry["pid"].is_number_integer() ||
        !entry.contains("started") || !entry["started"].is_string()) {
      continue;
    }
    const Seen who{entry["pid"].get<long>(), entry["started"].get<std::string>()};
    if (runs(who)) running.push_back(who.pid);
  }
  return running;
}

// ---- A program killed as it starts a child -------------------------------------------------

TEST(Escape, AProgramKilledAsItStartsTheBoxOrCaddyLeavesNoChildTheNextStartCannotEnd) {
  ServerFixture server;
  EndAtExit endAtExit(server);
  const Installation installation(server.dataDir());
  setUpAndServe(server);
  if (::testing::Test::HasFatalFailure()) return;

  // Round by round, the killed run is the one whose children the next round's start ends:
  // the box, the first child of a set-up installation, in even rounds, Caddy, its second, in
  // odd ones.
  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds && !::testing::Test::HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    killHard(server);
    if (::testing::Test::HasFatalFailure()) return;

    const std::set<long> before = pidsNow();
    ASSERT_TRUE(server.start({"--background"}));
    const long killed = server.process()->id();
    const int nth = round % 2 == 0 ? 1 : 2;
    const std::vector<Seen> children = killAtChild(killed, nth, before, seconds(30));
    ASSERT_EQ(static_cast<int>(children.size()), nth) << server.programLog();
    ASSERT_TRUE(server.waitForExit());

    ASSERT_TRUE(server.start({"--background"}));
    ASSERT_TRUE(server.waitUntilServing(seconds(40))) << server.output() << server.programLog();
    const long next = server.process()->id();
    auto leftOfTheKilledRun = [&] {
      std::vector<long> left;
      for (const Seen& child : children) {
        if (runs(child)) left.push_back(child.pid);
      }
      // Also whatever the children started, or a child that had not yet left the program's
      // group: the killed program led a group, and each child leads its own.
      for (long pid : installation.processes({next})) {
        const auto stat = statOf(pid);
        if (!stat || std::find(left.begin(), left.end(), pid) != left.end()) continue;
        const bool inAGroup = stat->group == killed ||
                              std::any_of(children.begin(), children.end(),
                                          [&](const Seen& c) { return stat->group == c.pid; });
        if (inAGroup) left.push_back(pid);
      }
      return left;
    };
    const bool settled = waitFor(
        [&] {
          return leftOfTheKilledRun().empty() && installation.count(Kind::kBox) == 1 &&
                 installation.count(Kind::kCaddy) == 1;
        },
        seconds(20));
    EXPECT_TRUE(settled);
    EXPECT_EQ(describe(leftOfTheKilledRun()), "") << "left of the killed run";
    EXPECT_EQ(installation.count(Kind::kBox), 1) << describe(installation.processes({next}));
    EXPECT_EQ(installation.count(Kind::kCaddy), 1) << describe(installation.processes({next}));
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << server.programLog();
      return;
    }
  }
}

// ---- A stop that lands while reports are switched on and off -------------------------------

TEST(Escape, AStopDuringReportsTogglesFromTwoConnectionsLeavesNothingRunning) {
  ServerFixture server;
  EndAtExit endAtExit(server);
  const Installation installation(server.dataDir());
  setUpAndServe(server);
  if (::testing::Test::HasFatalFailure()) return;

  struct Case {
    const char* stop;
    int answersBefore;  // toggles answered before the stop
  };
  const Case cases[] = {
      {"SIGTERM", 2}, {"SIGTERM", 5}, {"console", 3}, {"SIGTERM", 8}, {"SIGTERM", 1}};
  bool first = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stop) + " after " + std::to_string(c.answersBefore) + " toggles");
    if (!first) {
      ASSERT_TRUE(server.start({"--background"}));
      ASSERT_TRUE(server.waitUntilServing(seconds(40))) << server.programLog();
      ASSERT_TRUE(waitFor(
          [&] {
            return installation.count(Kind::kBox) == 1 && installation.count(Kind::kCaddy) == 1;
          },
          seconds(20)))
          << server.programLog();
    }
    first = false;
    const std::string token = server.token();
    ASSERT_FALSE(token.empty());

    // Alone, a change of reports is answered with 200 and restarts Caddy. (In the race below
    // each toggle may stop the Caddy of the one before it before it is even made.)
    const auto caddies = [&] {
      std::set<long> found;
      for (long pid : installation.processes()) {
        if (installation.kindOf(pid) == Kind::kCaddy) found.insert(pid);
      }
      return found;
    };
    const std::set<long> before = caddies();
    for (const char* body : {R"({"reports": true})", R"({"reports": false})"}) {
      auto answer = server.post("/api/set", body, {{"X-Kelmot-Token", token}});
      ASSERT_TRUE(answer && answer->status == 200)
          << body << ": " << (answer ? answer->body : "no answer");
    }
    ASSERT_TRUE(waitFor(
        [&] {
          const std::set<long> now = caddies();
          return std::any_of(now.begin(), now.end(), [&](long pid) { return !before.count(pid); });
        },
        seconds(30)))
        << "Caddy did not restart for a change of reports\n"
        << server.programLog();

    std::atomic<bool> done{false};
    std::atomic<int> answered{0};  // toggles answered with 200
    std::atomic<int> refused{0};   // and those answered otherwise
    auto toggle = [&](bool on) {
      while (!done.load()) {
        auto answer = server.post("/api/set", on ? R"({"reports": true})" : R"({"reports": false})",
                                  {{"X-Kelmot-Token", token}});
        if (!answer) break;  // the program has gone
        (answer->status == 200 ? answered : refused).fetch_add(1);
        on = !on;
      }
    };
    std::thread one(toggle, true);
    std::thread two(toggle, false);
    const bool toggled = waitFor([&] { return answered.load() >= c.answersBefore; }, seconds(30));
    if (std::string(c.stop) == "console") {
      auto quit = server.post("/api/quit", "{}", {{"X-Kelmot-Token", token}});
      EXPECT_TRUE(quit && quit->status == 200);
    } else {
      ::kill(static_cast<pid_t>(server.process()->id()), SIGTERM);
    }
    const auto exit = server.waitForExit(seconds(30));
    done.store(true);
    one.join();
    two.join();
    ASSERT_TRUE(toggled) << answered.load() << " toggles answered with 200, " << refused.load()
                         << " otherwise\n"
                         << server.programLog();
    ASSERT_TRUE(exit) << server.programLog();
    EXPECT_EQ(exit->code, 0u);
    EXPECT_EQ(exit->signal, 0);

    EXPECT_TRUE(waitFor([&] { return installation.processes().empty(); }, seconds(10)))
        << describe(installation.processes());
    EXPECT_EQ(describe(recordedAndRunning(server.dataDir())), "") << "children.json names these";
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << server.programLog();
      return;
    }
  }
}

// ---- A worker that the box starts in a session of its own ----------------------------------

// A box.py that first starts a worker in a session of its own (out of reach of the end of the
// box's group), notes its id in the box's data folder, and then runs the real box.
constexpr char kBoxWithWorker[] =
    "import os, runpy, subprocess, sys\n"
    "worker = subprocess.Popen([sys.executable, '-c', 'import time; time.sleep(600)'],\n"
    "                          start_new_session=True)\n"
    "path = os.path.join(os.environ['BOX_DATA'], 'worker.pid')\n"
    "with open(path + '.new', 'w') as f:\n"
    "    f.write(str(worker.pid))\n"
    "os.replace(path + '.new', path)\n"
    "runpy.run_path(os.environ['REAL_BOX'], run_name='__main__')\n";

long workerId(const std::string& dataDir) {
  const std::string text = textOf(dataDir + "/data/worker.pid");
  return text.empty() ? 0 : std::stol(text);
}

TEST(Escape, WhatTheBoxLeavesInASessionOfItsOwnIsEndedWithTheBoxAndWithTheService) {
  ServerFixture server;
  EndAtExit endAtExit(server);
  const Installation installation(server.dataDir());
  const std::string app = server.scratch().path() + "/app";
  ASSERT_TRUE(platform::makeDirs(app));
  for (const char* name : {"python", "caddy.exe", "backup.py"}) {
    ASSERT_EQ(::symlink((server.appDir() + "/" + name).c_str(), (app + "/" + name).c_str()), 0);
  }
  ASSERT_TRUE(platform::writeFile(app + "/box.py", kBoxWithWorker));
  ASSERT_TRUE(server.startAndSetUp(
      {"--background"}, {"KELMOT_APP_DIR=" + app, "REAL_BOX=" + server.appDir() + "/box.py"}))
      << server.programLog();
  ASSERT_TRUE(waitFor(phonesReachTheBox, seconds(20))) << server.programLog();
  ASSERT_TRUE(waitFor([&] { return workerId(server.dataDir()) != 0; }));
  const auto first = seen(workerId(server.dataDir()));
  ASSERT_TRUE(first);

  // The box ends (killed from outside, a crash): its worker goes with it, and the box that is
  // started again starts a worker of its own.
  auto boxes = platform::listeningProcesses(47882);
  ASSERT_TRUE(boxes && !boxes->empty());
  for (long pid : *boxes) {
    if (installation.kindOf(pid) == Kind::kBox) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  EXPECT_TRUE(waitFor([&] { return !runs(*first); }, seconds(10))) << "the first worker runs on";
  // And reaped: the program is its parent now, and leaves no zombie.
  EXPECT_TRUE(waitFor(
      [&] {
        const auto stat = statOf(first->pid);
        return !stat || stat->started != first->started;
      },
      seconds(10)))
      << "the first worker is left a zombie";
  ASSERT_TRUE(waitFor([&] { return workerId(server.dataDir()) != first->pid; }, seconds(20)))
      << server.programLog();
  const auto second = seen(workerId(server.dataDir()));
  ASSERT_TRUE(second);

  // Stop: nothing of the installation is left, the second worker included.
  ASSERT_TRUE(waitFor(phonesReachTheBox, seconds(20))) << server.programLog();
  auto quit = server.postWithToken("/api/quit", "");
  ASSERT_TRUE(quit);
  ASSERT_TRUE(server.waitForExit(seconds(30)));
  EXPECT_TRUE(waitFor([&] { return !runs(*second); }, seconds(10))) << "the second worker runs on";
  EXPECT_TRUE(waitFor([&] { return installation.processes().empty(); }, seconds(10)))
      << describe(installation.processes());
}

// ---- children.json that is not a small regular file ----------------------------------------

// The program's resident memory in KiB; 0 once it has gone.
long residentKib(long pid) { return std::max(statusNumber(pid, "VmRSS"), 0L); }

int linesNaming(const std::string& text, const std::string& word) {
  int n = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(word) != std::string::npos) ++n;
  }
  return n;
}

// A bystander that records name: one of the test's own, which nothing may end.
struct Bystander {
  std::shared_ptr<platform::Process> process;
  ~Bystander() {
    if (process) {
      process->kill();
      process->wait();
    }
  }
};

std::shared_ptr<platform::Process> startBystander() {
  platform::Command command;
  command.argv = {KELMOT_TEST_CHILD, "sleep", "600000"};
  command.env = platform::environment();
  auto started = platform::Process::start(command, nullptr);
  if (!started) return nullptr;
  (*started)->resume();
  return *started;
}

// A record, in the file's own words, of the process `outer` (as this test's /proc names it),
// under the id `pid` that the program sees for it.
nlohmann::json recordOf(long outer, long pid, const std::string& group) {
  const auto stat = statOf(outer);
  char exe[4096] = {};
  const ssize_t n = ::readlink(procPath(outer, "exe").c_str(), exe, sizeof exe - 1);
  return {{"pid", pid},
          {"started", stat ? stat->started : std::string()},
          {"boot", bootId()},
          {"executable", n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : std::string()},
          {"group", group}};
}

TEST(ChildrenFile, WhatIsNotASmallRegularFileIsPassedOverWithOneLogLine) {
  struct Case {
    const char* what;
    // Puts the children.json of the case into `dataDir`, naming `bystander` where it names
    // anything.
    std::function<bool(const std::string& dataDir, long bystander)> make;
  };
  const auto records = [](const std::string& dataDir, long bystander) {
    nlohmann::json all;
    all["box"] = recordOf(bystander, bystander, supervise::childGroupName(dataDir, "box"));
    return all.dump();
  };
  const Case cases[] = {
      {"a FIFO", [](const std::string& dataDir,
                    long) { return ::mkfifo((dataDir + "/children.json").c_str(), 0600) == 0; }},
      {"a link to /dev/zero",
       [](const std::string& dataDir, long) {
         return ::symlink("/dev/zero", (dataDir + "/children.json").c_str()) == 0;
       }},
      {"a link to records naming a running process",
       [&](const std::string& dataDir, long bystander) {
         const std::string target = dataDir + "/elsewhere.json";
         return platform::writeFile(target, records(dataDir, bystander)).ok() &&
                ::symlink(target.c_str(), (dataDir + "/children.json").c_str()) == 0;
       }},
      {"records naming a running process, past 64 KiB",
       [&](const std::string& dataDir, long bystander) {
         const std::string text = records(dataDir, bystander);
         return platform::writeFile(dataDir + "/children.json",
                                    text + std::string(70 * 1024 - text.size(), ' '))
             .ok();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServerFixture server;
    EndAtExit endAtExit(server);
    Bystander bystander{startBystander()};
    ASSERT_TRUE(bystander.process);
    ASSERT_TRUE(platform::makeDirs(server.dataDir()));
    ASSERT_TRUE(c.make(server.dataDir(), bystander.process->id()));

    ASSERT_TRUE(server.startWithBoundedMemory({"--background"}));

    const long pid = server.process()->id();
    constexpr long kMostKib = 64 * 1024;
    long mostKib = 0;
    bool serving = false;
    (void)waitFor(
        [&] {
          mostKib = std::max(mostKib, residentKib(pid));
          // A program filling its memory is ended at once, not left to take the machine's.
          if (mostKib >= kMostKib) {
            ::kill(static_cast<pid_t>(pid), SIGKILL);
            return true;
          }
          auto answer = server.get("/api/status");
          serving = answer && answer->status == 200;
          return serving;
        },
        seconds(20));
    mostKib = std::max(mostKib, residentKib(pid));
    EXPECT_TRUE(serving) << server.output() << server.programLog();
    EXPECT_LT(mostKib, kMostKib);
    EXPECT_EQ(linesNaming(server.programLog(), "children.json"), 1) << server.programLog();
    EXPECT_FALSE(bystander.process->waitFor(milliseconds(0))) << "the program ended it";
    if (!serving) continue;

    auto setup = server.postSetup();
    ASSERT_TRUE(setup);
    EXPECT_EQ(setup->status, 200) << setup->body << "\n" << server.programLog();
    EXPECT_TRUE(waitFor(phonesReachTheBox, seconds(20))) << server.programLog();
    EXPECT_LT(residentKib(pid), kMostKib);
    EXPECT_FALSE(bystander.process->waitFor(milliseconds(0))) << "the program ended it";
  }
}

// ---- Records naming process 1, the program's parent or the program itself -----------------

// The program runs in a process namespace of its own, where process 1 is a shell the test
// started: a program that obeyed such a record would end every process it may signal, which
// here is nothing outside the namespace. The shell is started with setsid, so that it leads a
// group of its own, as process 1 of a machine may: a guard that let the record through would
// send the group kill kill(-1, SIGKILL), which the bystander (and the program) would not
// survive. (Process 1 itself would, whatever it is sent: the system ignores SIGKILL to a
// namespace's first process from inside it.)
//
//   unshare ─ init.sh (1) ┬ test-child sleep         the bystander
//                         └ parent.sh ─ program.sh   becomes the program when the test says go
constexpr char kInit[] =
    "\"$KELMOT_TEST_CHILD\" sleep 600000 &\n"
    "/bin/sh \"$ESCAPE_DIR/parent.sh\" &\n"
    "wait\n";
constexpr char kParent[] =
    "/bin/sh \"$ESCAPE_DIR/program.sh\"\n"
    "echo \"$?\" > \"$ESCAPE_DIR/program-exit\"\n";
constexpr char kProgram[] =
    "read -r go < \"$ESCAPE_DIR/go\"\n"
    "exec \"$KELMOT_SERVER\" --background\n";

// The id a process has in the innermost process namespace it belongs to.
long innerPid(long outer) {
  std::istringstream ids(statusField(outer, "NSpid").value_or(""));
  long id = 0;
  for (long next; ids >> next;) id = next;
  return id;
}

// The first child of `parent` whose command line holds `text`; 0 when there is none yet.
long childWith(long parent, const std::string& text) {
  for (long pid : allPids()) {
    const auto stat = statOf(pid);
    if (stat && stat->parent == parent && !stat->gone() &&
        entriesOf(pid, "cmdline").find(text) != std::string::npos) {
      return pid;
    }
  }
  return 0;
}

TEST(ChildrenFile, RecordsNamingProcessOneTheParentOrTheProgramItselfEndNothing) {
  if (::access("/usr/bin/unshare", X_OK) != 0 || ::access("/usr/bin/setsid", X_OK) != 0) {
    GTEST_SKIP() << "no unshare or setsid";
  }
  enum Named { kInitAndParent, kItself };
  struct Case {
    const char* what;
    Named named;
  };
  const Case cases[] = {{"process 1 as the box, the program's parent as Caddy", kInitAndParent},
                        {"the program itself as the box", kItself}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServerFixture server;
    EndAtExit endAtExit(server);
    endAtExit.removeRecords();
    ASSERT_TRUE(platform::makeDirs(server.dataDir()));
    const std::string dir = server.scratch().path();
    ASSERT_TRUE(platform::writeFile(dir + "/init.sh", kInit));
    ASSERT_TRUE(platform::writeFile(dir + "/parent.sh", kParent));
    ASSERT_TRUE(platform::writeFile(dir + "/program.sh", kProgram));
    ASSERT_EQ(::mkfifo((dir + "/go").c_str(), 0600), 0);

    platform::Command command;
    command.argv = {"/usr/bin/unshare", "--pid",           "--fork",  "--mount-proc",
                    "--kill-child",     "/usr/bin/setsid", "/bin/sh", dir + "/init.sh"};
    command.env = platform::childEnvironment({
        "KELMOT_DATA=" + server.dataDir(),
        "KELMOT_APP_DIR=" + server.appDir(),
        "KELMOT_ADMIN_PORT=" + server.adminPort(),
        "KELMOT_NO_BROWSER=",
        "KELMOT_ADDRESS_IP=",
        std::string("KELMOT_TEST_CHILD=") + KELMOT_TEST_CHILD,
        std::string("KELMOT_SERVER=") + KELMOT_SERVER_BINARY,
        "ESCAPE_DIR=" + dir,
    });
    auto output = platform::AppendFile::open(dir + "/namespace-output.txt");
    ASSERT_TRUE(output);
    auto started = platform::Process::start(command, &*output);
    ASSERT_TRUE(started) << started.error().message();
    std::shared_ptr<platform::Process> unshare = *started;
    unshare->resume();
    struct EndNamespace {
      std::shared_ptr<platform::Process> p;
      ~EndNamespace() {
        // Process 1 of the namespace goes with unshare (--kill-child), and every process of
        // the namespace with it.
        p->kill();
        p->wait();
      }
    } endNamespace{unshare};

    long init = 0, bystander = 0, parent = 0, program = 0;
    ASSERT_TRUE(waitFor([&] {
      if (init == 0) init = childWith(unshare->id(), "init.sh");
      if (init != 0 && bystander == 0) bystander = childWith(init, "sleep");
      if (init != 0 && parent == 0) parent = childWith(init, "parent.sh");
      if (parent != 0 && program == 0) program = childWith(parent, "program.sh");
      return bystander != 0 && program != 0;
    })) << textOf(dir + "/namespace-output.txt");
    ASSERT_EQ(innerPid(init), 1);
    ASSERT_EQ(statOf(init)->group, init) << "process 1 leads no group of its own";

    nlohmann::json records;
    if (c.named == kInitAndParent) {
      records["box"] = recordOf(init, 1, supervise::childGroupName(server.dataDir(), "box"));
      records["caddy"] =
          recordOf(parent, innerPid(parent), supervise::childGroupName(server.dataDir(), "caddy"));
    } else {
      records["box"] =
          recordOf(program, innerPid(program), supervise::childGroupName(server.dataDir(), "box"));
    }
    ASSERT_TRUE(platform::writeFile(server.dataDir() + "/children.json", records.dump()));
    std::vector<Seen> everyone;
    for (long pid : {init, bystander, parent, program}) {
      const auto who = seen(pid);
      ASSERT_TRUE(who) << pid;
      everyone.push_back(*who);
    }

    // Go: program.sh waits, reading the FIFO, until it is opened for writing.
    int go = -1;
    ASSERT_TRUE(waitFor([&] {
      go = ::open((dir + "/go").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      return go >= 0;
    }));
    ASSERT_EQ(::write(go, "go\n", 3), 3);
    ::close(go);

    EXPECT_TRUE(server.waitUntilServing(seconds(20)))
        << textOf(dir + "/namespace-output.txt") << server.programLog();
    const char* names[] = {"process 1", "the bystander", "the parent", "the program"};
    for (std::size_t i = 0; i < everyone.size(); ++i) {
      EXPECT_TRUE(runs(everyone[i])) << names[i] << " was ended\n" << server.programLog();
    }
    EXPECT_EQ(server.programLog().find("from an earlier run"), std::string::npos)
        << server.programLog();
    EXPECT_FALSE(platform::exists(dir + "/program-exit"));
  }
}

}  // namespace
}  // namespace kelmot::e2e

#endif  // defined(__linux__)
