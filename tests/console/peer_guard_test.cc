#include "console/peer_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "console/server.h"
#include "log_capture.h"
#include "loopback_client.h"
#include "other_account.h"

namespace kelmot::console {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The program log of the running test, read in parts: each take gives the lines written
// since the one before.
class LogReader {
 public:
  std::vector<std::string> take() {
    std::vector<std::string> lines = log_.lines();
    std::vector<std::string> fresh(lines.begin() + static_cast<std::ptrdiff_t>(taken_),
                                   lines.end());
    taken_ = lines.size();
    return fresh;
  }

 private:
  kelmot::testing::LogCapture log_;
  std::size_t taken_ = 0;
};

bool endsWith(const std::string& line, const std::string& tail) {
  return line.size() >= tail.size() &&
         line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
}

// A made-up table of connections and a clock the test moves: socket number n is owned by the
// account `owners[n]`, "" is ours, and a number not in it cannot be looked up. Used by one
// thread at a time.
class TableEnv : public app::SystemEnv {
 public:
  Result<platform::PeerAccount> connectionPeer(std::uintptr_t socket) override {
    ++lookups;
    if (socket >= owners.size()) return Error("the connection is not in the table");
    const std::string& owner = owners[socket];
    return platform::PeerAccount{owner.empty(), owner.empty() ? "this account" : owner};
  }
  Clock::time_point now() override { return clock; }

  std::vector<std::string> owners = {"", "uid 65534", "uid 1001"};
  Clock::time_point clock = Clock::time_point() + 1h;
  int lookups = 0;
};

class PeerGuardTest : public ::testing::Test {
 protected:
  std::vector<std::string> takeLog() { return log_.take(); }

  LogReader log_;
  TableEnv env_;
  PeerGuard guard_{env_};
};

TEST_F(PeerGuardTest, AdmitsOnlyOurAccountAndAsksOncePerConnection) {
  EXPECT_TRUE(guard_.admit(0));
  EXPECT_FALSE(guard_.admit(1));
  EXPECT_FALSE(guard_.admit(2));
  EXPECT_FALSE(guard_.admit(9));  // owner unknown
  EXPECT_EQ(env_.lookups, 4);
}

TEST_F(PeerGuardTest, LogsEachRefusedAccountAtMostOnceAMinute) {
  struct Step {
    Clock::duration after;  // time since the previous step
    std::uintptr_t socket;
    const char* logs;  // the end of the line logged, or "" for none
  };
  const Step steps[] = {
      {0s, 0, ""},
      {0s, 1, "Refused a console connection from a program of another account (uid 65534)"},
      {1s, 1, ""},
      {0s, 2, "Refused a console connection from a program of another account (uid 1001)"},
      {0s, 9,
       "Refused a console connection whose account could not be found (the connection is not in "
       "the table)"},
      {1s, 9, ""},
      {57s, 1, ""},  // 59 s after the first line for this account
      {1s, 1, "Refused a console connection from a program of another account (uid 65534)"},
      {0s, 2, ""},  // 59 s after the first line for this one
      {1s, 2, "Refused a console connection from a program of another account (uid 1001)"},
      {58s, 1, ""},
      {1s, 9,
       "Refused a console connection whose account could not be found (the connection is not in "
       "the table)"},
  };
  int i = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE("step " + std::to_string(++i));
    env_.clock += step.after;
    guard_.admit(step.socket);
    const std::vector<std::string> lines = takeLog();
    if (std::string(step.logs).empty()) {
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(endsWith(lines[0], step.logs)) << lines[0];
    }
  }
}

// Says every connection belongs to this account or, until told otherwise, to another one.
// Called on the serving thread while the test changes its mind.
class OwnerEnv : public app::SystemEnv {
 public:
  Result<platform::PeerAccount> connectionPeer(std::uintptr_t) override {
    ++asked;
    if (ours) return platform::PeerAccount{true, "this account"};
    return platform::PeerAccount{false, "uid 4242"};
  }

  std::atomic<bool> ours{false};
  std::atomic<int> asked{0};
};

// The console server asks the Env it is given about every connection it accepts: one the Env
// calls another account's is closed unread, one it calls ours is served.
TEST(ConsoleOfOneAccount, AsksItsEnvWhoIsConnecting) {
  LogReader log;
  OwnerEnv env;
  auto listener = ConsoleListener::claim("0");
  ASSERT_TRUE(listener) << listener.error().message();
  const std::string port = listener->port();
  const auto close = listener->closer();
  std::atomic<int> handled{0};
  std::thread serving([&, l = std::move(*listener)]() mutable {
    (void)serve(
        std::move(l), env,
        [&](const Request&) {
          ++handled;
          Response r;
          r.body = "served";
          return r;
        },
        10s);
  });

  {
    kelmot::testing::LoopbackClient theirs(port);
    ASSERT_TRUE(theirs.connected());
    // The connection may already be closed when the request goes out; either way no answer.
    (void)theirs.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_FALSE(theirs.readAnswer());
  }
  EXPECT_EQ(handled, 0);

  env.ours = true;
  kelmot::testing::LoopbackClient ours(port);
  ASSERT_TRUE(ours.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto answer = ours.readAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "served");

  close();
  serving.join();
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(env.asked, 2);
  const std::vector<std::string> lines = log.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(endsWith(lines[0],
                       "Refused a console connection from a program of another account (uid 4242)"))
      << lines[0];
}

#if !defined(_WIN32)

using kelmot::testing::OtherAccount;

// The real console server with the real guard: a client of another uid is closed before any
// byte is read, and our own keeps being served.
TEST(ConsoleOfOneAccount, ClosesAnotherUidsConnectionUnreadAndServesOurs) {
  if (!OtherAccount::possible()) GTEST_SKIP() << OtherAccount::whyNot();
  LogReader log;
  app::SystemEnv env;
  auto listener = ConsoleListener::claim("0");
  ASSERT_TRUE(listener) << listener.error().message();
  const std::string port = listener->port();
  const auto close = listener->closer();
  Mutex mu;
  int handled = 0;
  std::thread serving([&, l = std::move(*listener)]() mutable {
    (void)serve(
        std::move(l), env,
        [&](const Request&) {
          MutexLock lock(mu);
          ++handled;
          Response r;
          r.body = "served";
          return r;
        },
        10s);
  });

  {
    OtherAccount client({"connect", port, "GET / HTTP/1.1\r\nHost: h\r\n\r\n"});
    ASSERT_TRUE(client.ready()) << client.received();
    EXPECT_TRUE(kelmot::testing::waitFor([&] { return client.received() == "closed\n"; }))
        << client.received();
  }
  {
    MutexLock lock(mu);
    EXPECT_EQ(handled, 0);
  }

  kelmot::testing::LoopbackClient ours(port);
  ASSERT_TRUE(ours.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto answer = ours.readAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "served");
  // Kept alive and not asked again: a second request on the same connection is served too.
  ASSERT_TRUE(ours.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_TRUE(ours.readAnswer());

  close();
  serving.join();
  const std::vector<std::string> lines = log.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Refused a console connection from a program of another account (uid " +
                          std::string(OtherAccount::kUid) + ")");
}

#endif  // !defined(_WIN32)

}  // namespace
}  // namespace kelmot::console
