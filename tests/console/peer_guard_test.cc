#include "console/peer_guard.h"

#include <gtest/gtest.h>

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

// A guard over a made-up table: socket number n is owned by the account `owners[n]`, "" is
// ours, and a number not in it cannot be looked up.
class PeerGuardTest : public ::testing::Test {
 protected:
  std::vector<std::string> takeLog() { return log_.take(); }

  LogReader log_;

  PeerGuard guard_{
      [this](std::uintptr_t socket) -> Result<platform::PeerAccount> {
        ++lookups_;
        if (socket >= owners_.size()) return Error("the connection is not in the table");
        const std::string& owner = owners_[socket];
        return platform::PeerAccount{owner.empty(), owner.empty() ? "this account" : owner};
      },
      [this] { return now_; }};
  std::vector<std::string> owners_ = {"", "uid 65534", "uid 1001"};
  Clock::time_point now_ = Clock::time_point() + 1h;
  int lookups_ = 0;
};

TEST_F(PeerGuardTest, AdmitsOnlyOurAccountAndAsksOncePerConnection) {
  EXPECT_TRUE(guard_.admit(0));
  EXPECT_FALSE(guard_.admit(1));
  EXPECT_FALSE(guard_.admit(2));
  EXPECT_FALSE(guard_.admit(9));  // owner unknown
  EXPECT_EQ(lookups_, 4);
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
    now_ += step.after;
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

#if !defined(_WIN32)

using kelmot::testing::OtherAccount;

// The real console server with the real guard: a client of another uid is closed before any
// byte is read, and our own keeps being served.
TEST(ConsoleOfOneAccount, ClosesAnotherUidsConnectionUnreadAndServesOurs) {
  if (!OtherAccount::possible()) GTEST_SKIP() << OtherAccount::whyNot();
  LogReader log;
  auto listener = ConsoleListener::claim("0");
  ASSERT_TRUE(listener) << listener.error().message();
  const std::string port = listener->port();
  const auto close = listener->closer();
  Mutex mu;
  int handled = 0;
  std::thread serving([&, l = std::move(*listener)]() mutable {
    (void)serve(
        std::move(l),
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
