/*
 * Merges lists of NAME=value strings and checks the list made for a child process. The merge test
 * works on plain tables and picks case folding by a flag, so both systems' behaviour is checked on
 * either one. The other tests change this process's real environment through ScopedEnv and read it
 * back with getEnv or childEnvironment.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "scoped_env.h"

namespace kelmot::platform {
namespace {

using Env = std::vector<std::string>;

TEST(MergeEnvironment, LaterEntriesWinInTheFirstOnesPlace) {
  // A name may itself start with '=': in =C:=C:\x it is =C:. Split at the first '=', both drive
  // entries would have an empty name and the second would replace the first.
  struct Case {
    const char* name;
    Env base, extra;
    bool foldCase;
    Env want;
  } const cases[] = {
      {"extra appended", {"A=1", "B=2"}, {"C=3"}, false, {"A=1", "B=2", "C=3"}},
      {"extra overrides in place", {"A=1", "B=2", "C=3"}, {"B=x"}, false, {"A=1", "B=x", "C=3"}},
      {"last of several wins", {"A=1"}, {"A=2", "A=3"}, false, {"A=3"}},
      {"repeats in the base merge too", {"A=1", "B=2", "A=9"}, {}, false, {"A=9", "B=2"}},
      {"case matters on Linux", {"Path=/bin"}, {"PATH=/x"}, false, {"Path=/bin", "PATH=/x"}},
      {"case folded on Windows",
       {"Path=C:\\bin", "TEMP=C:\\t"},
       {"PATH=C:\\x"},
       true,
       {"PATH=C:\\x", "TEMP=C:\\t"}},
      {"value may hold '='", {"A=x=y"}, {"B=1"}, false, {"A=x=y", "B=1"}},
      {"empty value replaces", {"A=1"}, {"A="}, false, {"A="}},
      {"drive entries kept whole",
       {"=C:=C:\\x", "=D:=D:\\y", "A=1"},
       {"a=2"},
       true,
       {"=C:=C:\\x", "=D:=D:\\y", "a=2"}},
      {"drive entry replaced by its own name",
       {"=C:=C:\\x", "=D:=D:\\y"},
       {"=c:=C:\\z"},
       true,
       {"=c:=C:\\z", "=D:=D:\\y"}},
      {"nothing at all", {}, {}, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mergeEnvironment(c.base, c.extra, c.foldCase), c.want);
  }
}

TEST(GetEnv, EmptyCountsAsUnset) {
  testing::ScopedEnv set("KELMOT_PLATFORM_TEST", "value");
  EXPECT_EQ(getEnv("KELMOT_PLATFORM_TEST"), "value");
  {
    testing::ScopedEnv empty("KELMOT_PLATFORM_TEST", "");
    EXPECT_EQ(getEnv("KELMOT_PLATFORM_TEST"), std::nullopt);
  }
  testing::ScopedEnv unset("KELMOT_PLATFORM_TEST", std::nullopt);
  EXPECT_EQ(getEnv("KELMOT_PLATFORM_TEST"), std::nullopt);
}

TEST(ChildEnvironment, IsThisProgramsEnvironmentWithExtrasWinning) {
  testing::ScopedEnv inherited("KELMOT_PLATFORM_TEST", "inherited");
  testing::ScopedEnv kept("KELMOT_PLATFORM_KEPT", "kept");
  const Env env = childEnvironment({"KELMOT_PLATFORM_TEST=extra", "KELMOT_PLATFORM_NEW=new"});
  EXPECT_EQ(std::count(env.begin(), env.end(), "KELMOT_PLATFORM_TEST=extra"), 1);
  EXPECT_EQ(std::count(env.begin(), env.end(), "KELMOT_PLATFORM_TEST=inherited"), 0);
  EXPECT_EQ(std::count(env.begin(), env.end(), "KELMOT_PLATFORM_KEPT=kept"), 1);
  EXPECT_EQ(env.back(), "KELMOT_PLATFORM_NEW=new");
  // KELMOT_PLATFORM_TEST replaces the inherited entry and only KELMOT_PLATFORM_NEW adds one, which
  // holds as long as that name is not already set where the tests run.
  EXPECT_EQ(env.size(), environment().size() + 1);
}

}  // namespace
}  // namespace kelmot::platform
