// The settings file under sudden death: a process that saves changing settings in a loop is
// killed at random moments, and config.json must then always be one whole version that was
// written, never empty, cut short or a mix of two.
//
// The saving process is this test executable itself, started again with KELMOT_TEST_SAVE_LOOP
// naming the data folder; in that mode the test below saves without end.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>

#include "app/config.h"
#include "app/env.h"
#include "app/program.h"
#include "app/state.h"
#include "platform/append_file.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/process.h"
#include "test_values.h"
#include "wait_for.h"

namespace kelmot::e2e {
namespace {

using std::chrono::milliseconds;

constexpr char kLoopVariable[] = "KELMOT_TEST_SAVE_LOOP";
constexpr char kFromVariable[] = "KELMOT_TEST_SAVE_FROM";

// Version n of the settings. The organizer's length changes from one version to the next, so a
// file cut short or mixed from two versions cannot pass for a whole one.
app::Config version(unsigned long n) {
  app::Config c;
  c.SetupDone = n % 2 == 0;
  c.Mode = n % 3 == 0 ? "domain" : "home";
  c.Domain = n % 3 == 0 ? "family" + std::to_string(n) + ".example.org" : "";
  c.Reports = n % 5 != 0;
  c.Organizer = "organizer" + std::to_string(n) + "@example.org" + std::string((n % 7) * 700, 'x');
  c.KeepAwake = n % 4 != 0;
  c.StartAtLogin = n % 6 != 0;
  return c;
}

// The version number a saved file claims to be, or 0 when it names none.
unsigned long claimedVersion(const app::Config& c) {
  constexpr std::string_view kPrefix = "organizer";
  if (c.Organizer.rfind(kPrefix, 0) != 0) return 0;
  return std::strtoul(c.Organizer.c_str() + kPrefix.size(), nullptr, 10);
}

// Saves versions from..from+count-1 (without end when count is 0) into dataDir, checking each save.
void saveVersions(const std::string& dataDir, unsigned long from, unsigned long count) {
  app::SystemEnv env;
  app::Program program(env, kelmot::testing::valuesIn(dataDir));
  for (unsigned long n = from; count == 0 || n < from + count; ++n) {
    program.state.setSettings(version(n));
    Status saved = app::saveConfig(program);
    ASSERT_TRUE(saved) << saved.error().message();
    if (count != 0) {
      auto text = platform::readFile(platform::joinPath({dataDir, "config.json"}));
      ASSERT_TRUE(text);
      ASSERT_EQ(*text, app::encodeConfig(version(n)));
    }
  }
}

// In the ordinary run a short loop in this process, checked after every save; as the killed
// child (KELMOT_TEST_SAVE_LOOP set) the same loop without end.
TEST(SettingsFile, EverySaveLeavesTheVersionJustSaved) {
  if (auto dir = platform::getEnv(kLoopVariable)) {
    saveVersions(*dir, std::stoul(platform::getEnv(kFromVariable).value_or("1")), 0);
    return;
  }
  kelmot::testing::TempDir data;
  saveVersions(data.path(), 1, 50);
}

TEST(SettingsFile, KilledWhileSavingLeavesOneWholeVersion) {
  if (platform::getEnv(kLoopVariable)) GTEST_SKIP() << "the saving child runs only the loop";
  const std::string self = platform::executablePath();
  ASSERT_FALSE(self.empty());
  kelmot::testing::TempDir data;
  const std::string file = platform::joinPath({data.path(), "config.json"});
  auto output = platform::AppendFile::open(data.join("child-output.txt"));
  ASSERT_TRUE(output);

  std::mt19937 random(std::random_device{}());
  constexpr int kRounds = 30;
  constexpr unsigned long kStride = 1000000;
  unsigned long lastSeen = 0;
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const unsigned long from = static_cast<unsigned long>(round) * kStride;
    platform::Command command;
    command.argv = {self, "--gtest_filter=SettingsFile.EverySaveLeavesTheVersionJustSaved"};
    command.env =
        platform::childEnvironment({std::string(kLoopVariable) + "=" + data.path(),
                                    std::string(kFromVariable) + "=" + std::to_string(from)});
    auto child = platform::Process::start(command, &*output);
    ASSERT_TRUE(child) << child.error().message();
    (*child)->resume();

    // Wait until this round has saved at least once, then kill it a random while later.
    ASSERT_TRUE(kelmot::testing::waitFor(
        [&] {
          auto text = platform::readFile(file);
          return text && claimedVersion(app::decodeConfig(*text)) >= from;
        },
        std::chrono::seconds(20)))
        << "the saving child never saved";
    std::this_thread::sleep_for(milliseconds(std::uniform_int_distribution<int>(0, 40)(random)));
    (*child)->kill();
    const platform::ExitStatus ended = (*child)->wait();
    ASSERT_NE(ended.signal, 0) << "the saving child ended by itself: " << platform::exitText(ended);

    auto text = platform::readFile(file);
    ASSERT_TRUE(text) << "config.json is gone";
    ASSERT_FALSE(text->empty());
    const app::Config saved = app::decodeConfig(*text);
    const unsigned long n = claimedVersion(saved);
    ASSERT_GE(n, from) << "not a version of this round:\n" << text->substr(0, 200);
    EXPECT_EQ(*text, app::encodeConfig(version(n)));
    EXPECT_EQ(saved, version(n));
    lastSeen = n;
  }
  std::printf("last version seen after the final kill: %lu\n", lastSeen % kStride);
}

}  // namespace
}  // namespace kelmot::e2e
