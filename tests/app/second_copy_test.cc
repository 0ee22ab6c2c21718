// A copy that finds the console port taken: it shows its own account's console, and tells the
// person, never a quiet start at sign-in, when another account runs the family's server.
#include "app/second_copy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "recording_env.h"

namespace kelmot::app {
namespace {

using platform::PortHolder;
using platform::PortUse;

// The result of looking up the port's holder is passed in, so each situation can be tested without
// a real port or a second account.
TEST(SecondCopy, OpensItsOwnConsoleAndTellsOfAnotherAccountOnlyWhenStartedByThePerson) {
  const Result<PortUse> ours = PortUse{PortHolder::kUs, "", ""};
  const Result<PortUse> nobody = PortUse{PortHolder::kNobody, "", ""};
  const Result<PortUse> anna = PortUse{PortHolder::kOther, "user S-1-5-21-1-2-3-1001", "Anna"};
  // An account whose name is unknown: otherUserName is empty, while otherAccount still has words
  // for the log.
  const Result<PortUse> unnamed =
      PortUse{PortHolder::kOther, "a program whose account cannot be read", ""};
  // A failed lookup is no proof of another account, so it is expected to end like our own copy:
  // console opened, status 0, nothing logged.
  const Result<PortUse> unreadable = Error("TCP table: GetExtendedTcpTable failed with error 5");
  struct Case {
    const char* name;
    // Points at the results above, which outlive the table.
    const Result<PortUse>* holder;
    // True for a start at sign-in, which must open no browser and show no message, whoever holds
    // the port.
    bool background;
    // What leaveAsSecondCopy returns: 1 only when another account holds the port, otherwise 0.
    int status;
    std::vector<std::string> opened;
    bool message;
    bool logged;
  };
  const std::vector<std::string> browser{"browser http://127.0.0.1:47820/"};
  const Case cases[] = {
      {"our copy, from the Start menu", &ours, false, 0, browser, false, false},
      {"our copy, at sign-in", &ours, true, 0, {}, false, false},
      {"a port that was let go meanwhile", &nobody, false, 0, browser, false, false},
      {"a table that cannot be read", &unreadable, false, 0, browser, false, false},
      {"another account, from the Start menu", &anna, false, 1, {}, true, true},
      {"another account, at sign-in", &anna, true, 1, {}, false, true},
      {"an account without a name, from the Start menu", &unnamed, false, 1, {}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new log and environment for each case, so that nothing recorded in one counts in the next.
    kelmot::testing::LogCapture log;
    kelmot::testing::RecordingEnv env;
    EXPECT_EQ(leaveAsSecondCopy(env, "47820", c.background, *c.holder), c.status);
    EXPECT_EQ(env.opened(), c.opened);
    const std::vector<std::string> messages = env.messages();
    // Has to stop the test on a wrong count, since messages[0] is read next.
    ASSERT_EQ(messages.size(), c.message ? 1u : 0u);
    if (c.message) {
      // Reached only in cases where another account holds the port, so the holder has a value here
      // and is not the error.
      EXPECT_EQ(messages[0], otherAccountMessage((*c.holder)->otherUserName, "47820"));
    }
    const std::vector<std::string> lines = log.lines();
    if (c.logged) {
      ASSERT_EQ(lines.size(), 1u);
      // The log names the holder by otherAccount, the message by otherUserName. At sign-in this
      // line is the only trace the person can find later.
      EXPECT_EQ(lines[0], "console port 47820 is held by another account's program (" +
                              (*c.holder)->otherAccount + "); Kelmot Server is not started");
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

TEST(SecondCopy, TheMessageNamesTheOtherAccountWhenTheSystemGivesIt) {
  const std::string named = otherAccountMessage("Anna", "47820");
  // The search is tied to position 0, so the message has to begin with this sentence, the name in
  // brackets included.
  EXPECT_EQ(named.rfind("Kelmot Server already runs for another account of this computer (Anna), "
                        "and only one account at a time can run the family's server.",
                        0),
            0u)
      << named;
  EXPECT_NE(named.find("sign in as the account Anna"), std::string::npos) << named;
  EXPECT_NE(named.find("port 47820"), std::string::npos) << named;

  // A different port from the one above shows that the number comes from the argument. Without a
  // name the comma follows "computer" directly.
  const std::string unnamed = otherAccountMessage("", "47821");
  EXPECT_EQ(unnamed.rfind("Kelmot Server already runs for another account of this computer, and "
                          "only one account",
                          0),
            0u)
      << unnamed;
  EXPECT_NE(unnamed.find("sign in as the account that runs it"), std::string::npos) << unnamed;
  EXPECT_NE(unnamed.find("port 47821"), std::string::npos) << unnamed;
  // An empty name must not leave empty brackets anywhere in the text, not just in the first
  // sentence.
  EXPECT_EQ(unnamed.find("()"), std::string::npos) << unnamed;
}

}  // namespace
}  // namespace kelmot::app
