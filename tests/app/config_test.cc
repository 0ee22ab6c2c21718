/*
 * Checks how settings text becomes a Config and back, and how the settings file behaves on disk.
 * The decode and encode tests work on strings alone, comparing whole Config values with the
 * defaults as baseline. The file tests share a fixture whose Program lives in a temporary folder:
 * they put settings into the program's state, save from there, and load again by folder path.
 * Loading reports no error, so a refused file shows only as a default Config, and good test texts
 * therefore set something that differs from the defaults. The last tests run savers in parallel
 * and look at the file only after joining them.
 */
#include "app/config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "app/env.h"
#include "app/program.h"
#include "app/state.h"
#include "files.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "test_values.h"
#include "wait_for.h"

namespace kelmot::app {
namespace {

// Starts from the defaults, so a case names only the fields it expects to differ. The plain
// function pointer accepts only lambdas without captures.
Config with(void (*change)(Config&)) {
  Config c;
  change(c);
  return c;
}

// Two kinds of failure are told apart here. Text that is not one whole JSON object gives the
// defaults even when a good member came first, as in the case cut short after setupDone. A member
// of the wrong kind loses only itself, and its neighbours still count.
TEST(DecodeConfig, LaysTheFileOverTheDefaults) {
  const Config defaults;
  struct Case {
    const char* name;
    std::string text;
    Config want;
  } cases[] = {
      {"empty file", "", defaults},
      {"cut short", "{\n  \"setupDone\": true,\n  \"mode\": \"ho", defaults},
      {"byte-order mark", "\xEF\xBB\xBF{\"setupDone\": true}", defaults},
      {"trailing text", "{\"setupDone\": true} x", defaults},
      {"two values", "{\"setupDone\": true} {}", defaults},
      {"trailing white space", "{\"setupDone\": true}\r\n\t ",
       with([](Config& c) { c.SetupDone = true; })},
      {"array", "[true]", defaults},
      {"string", "\"setupDone\"", defaults},
      {"null", "null", defaults},
      {"wrong kind keeps that field only", R"({"keepAwake": "no", "setupDone": true})",
       with([](Config& c) { c.SetupDone = true; })},
      {"other letter case", R"({"SetupDone": true, "MODE": "domain", "KEEPAWAKE": false})",
       with([](Config& c) {
         // Keys match whatever their letter case, which is also why "mode" and "Mode" count as
         // duplicates in a later case.
         c.SetupDone = true;
         c.Mode = "domain";
         c.KeepAwake = false;
       })},
      {"unknown keys ignored", R"({"colour": "red", "nested": {"setupDone": true}})", defaults},
      {"null changes nothing", R"({"reports": null, "mode": null})", defaults},
      {"numbers are the wrong kind", R"({"setupDone": 1, "mode": 2, "reports": 0})", defaults},
      {"objects and arrays are the wrong kind",
       R"({"organizer": {"a": 1}, "domain": ["x"], "setupDone": [true]})", defaults},
      {"last duplicate wins", R"({"mode": "home", "Mode": "domain", "reports": false,
                                 "reports": true})",
       with([](Config& c) { c.Mode = "domain"; })},
      {"missing switches stay on", R"({"setupDone": true, "mode": "home"})", with([](Config& c) {
         // The three switches that default to true are absent from the text and must not turn
         // false for that.
         c.SetupDone = true;
         c.Mode = "home";
       })},
      {"every field", R"({"setupDone": true, "mode": "domain", "domain": "kelmot.example.com",
        "reports": false, "organizer": "ana@example.com", "keepAwake": false,
        "startAtLogin": false})",
       with([](Config& c) {
         // The values go by position: SetupDone, Mode, Domain, Reports, Organizer, KeepAwake,
         // StartAtLogin. Swapping two members of the same type in Config would still compile but
         // change what this case means.
         c = {true, "domain", "kelmot.example.com", false, "ana@example.com", false, false};
       })},
      {"escapes decoded", R"({"organizer": "a\u003cb\u0026c\u2028"})",
       with([](Config& c) { c.Organizer = "a<b&c\u2028"; })},
      {"Kelvin sign folds to k",
       "{\"\xE2\x84\xAA"
       "eepAwake\": false}",
       with([](Config& c) { c.KeepAwake = false; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeConfig(c.text), c.want);
  }
}

// Valid JSON is never taken for invalid JSON: odd numbers, escapes and bytes keep every member
// the settings know, so an installation that is set up stays set up.
TEST(DecodeConfig, ValidButOddTextKeepsEveryKnownMember) {
  // SetupDone differs from its default, so a decoder that rejected the whole text could not pass
  // by accident. In the keepAwake case the unusable number leaves that switch at its default,
  // true, hence the same expected value.
  const Config setUp = with([](Config& c) { c.SetupDone = true; });
  struct Case {
    const char* name;
    std::string text;
    Config want;
  } cases[] = {
      {"number past double range", R"({"setupDone":true,"x":1e400})", setUp},
      {"negative number past double range", R"({"x":-1e400,"setupDone":true})", setUp},
      {"number past double range in a known key", R"({"setupDone":true,"keepAwake":1e400})", setUp},
      {"number below double range", R"({"setupDone":true,"x":1e-400})", setUp},
      {"huge integer", R"({"setupDone":true,"x":)" + std::string(400, '9') + "}", setUp},
      {"lone surrogate elsewhere", R"({"setupDone":true,"x":"\ud800"})", setUp},
      {"lone surrogate in a text", R"({"setupDone":true,"organizer":"a\ud800@b.c"})",
       with([](Config& c) {
         // Half a surrogate pair names no character, so U+FFFD takes its place and the text around
         // it stays.
         c.SetupDone = true;
         c.Organizer = "a\uFFFD@b.c";
       })},
      {"raw invalid UTF-8 in a text", "{\"setupDone\":true,\"mode\":\"ho\xffme\"}",
       with([](Config& c) {
         // The single byte 0xFF becomes one U+FFFD; the field is repaired, not dropped.
         c.SetupDone = true;
         c.Mode = "ho\uFFFDme";
       })},
      {"raw invalid UTF-8 in a key", "{\"x\xff\":1,\"setupDone\":true}", setUp},
      {"escaped key", R"({"setup\u0044one":true})", setUp},
      {"deep nesting",
       R"({"setupDone":true,"x":)" + std::string(50000, '[') + std::string(50000, ']') + "}",
       setUp},
      {"other odd members",
       R"({"":0,"n":-0.0E+0,"nul":"\u0000","e":"\ud83d\ude00","setupDone":true,"o":{"a":[{}]}})",
       setUp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeConfig(c.text), c.want);
  }
}

// In texts such as the one with a trailing comma, setupDone is complete before the error, so
// getting the defaults shows that no member is applied from a text that fails later. The last text
// pairs a byte-order mark with the 1e400 that is accepted elsewhere: the lenient handling of odd
// numbers must not let the mark through.
TEST(DecodeConfig, TextThatBreaksTheGrammarLeavesTheDefaults) {
  const Config defaults;
  const char* cases[] = {
      R"({"setupDone":true,})",
      R"({"setupDone":true,"x":01})",
      R"({"setupDone":True})",
      R"({'setupDone':true})",
      R"({"setupDone":true,"x":NaN})",
      R"({"setupDone":true,"x":"\x"})",
      "{\"setupDone\":true,\"x\":\"a\tb\"}",
      R"({"setupDone":true,"x":+1})",
      "\xEF\xBB\xBF{\"setupDone\":true,\"x\":1e400}",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(decodeConfig(text), defaults);
  }
}

// Empty domain and organizer are left out, while an empty mode is still written.
TEST(EncodeConfig, WritesOneKeyALineWithoutAFinalLineFeed) {
  EXPECT_EQ(encodeConfig(Config{}),
            "{\n"
            "  \"setupDone\": false,\n"
            "  \"mode\": \"\",\n"
            "  \"reports\": true,\n"
            "  \"keepAwake\": true,\n"
            "  \"startAtLogin\": true\n"
            "}");
  const Config full{true,  "domain", "kelmot.example.com", false, "<ana>&b@example.com",
                    false, true};
  EXPECT_EQ(encodeConfig(full),
            "{\n"
            "  \"setupDone\": true,\n"
            "  \"mode\": \"domain\",\n"
            "  \"domain\": \"kelmot.example.com\",\n"
            "  \"reports\": false,\n"
            "  \"organizer\": \"\\u003cana\\u003e\\u0026b@example.com\",\n"
            "  \"keepAwake\": false,\n"
            "  \"startAtLogin\": true\n"
            "}");
  // Decoding undoes the escapes, so the organizer comes back with its original characters.
  EXPECT_EQ(decodeConfig(encodeConfig(full)), full);
}

// Member order matters: program_ is built from env_ and dir_, and state_ refers into program_, so
// they must be declared in this order. Destruction runs in reverse, so the folder object outlives
// the program.
class SettingsFile : public ::testing::Test {
 protected:
  std::string file(const char* name) { return platform::joinPath({dir_.path(), name}); }
  kelmot::testing::TempDir dir_;
  SystemEnv env_;
  Program program_{env_, kelmot::testing::valuesIn(dir_.path())};
  ProgramState& state_ = program_.state;
};

TEST_F(SettingsFile, SavedSettingsLoadAgain) {
  const Config saved{true, "home", "", false, "ana@example.com", true, false};
  state_.setSettings(saved);
  // saveConfig is given no settings; it writes those the program's state holds, so setSettings has
  // to come first.
  ASSERT_TRUE(saveConfig(program_));
  EXPECT_FALSE(platform::exists(file("config.json.new")));
  EXPECT_EQ(loadConfig(dir_.path()), saved);
}

TEST_F(SettingsFile, MissingOrUnreadableFileGivesDefaults) {
  EXPECT_EQ(loadConfig(dir_.path()), Config{});
  // A folder where the file should be cannot be read as settings.
  ASSERT_TRUE(platform::makeDirs(file("config.json")));
  EXPECT_EQ(loadConfig(dir_.path()), Config{});
}

// Whoever can write the data folder can put anything in config.json's place. What is not a
// regular file of at most kConfigLimit bytes is no settings file: the defaults, at once, as
// for a file that cannot be read, even where the file it leads to holds good settings.
TEST_F(SettingsFile, WhatIsNotASmallRegularFileGivesTheDefaults) {
  const std::string path = file("config.json");
  const std::string good = "{\"setupDone\": true, \"mode\": \"home\"}";
  const std::string elsewhere = file("elsewhere.json");
  ASSERT_TRUE(platform::writeFile(elsewhere, good));
  struct Case {
    const char* what;
    std::function<bool()> make;  // false when this system cannot make the case
  };
  std::vector<Case> cases = {
      {"good settings one byte past the limit",
       [&] {
         // The padding brings the total to exactly kConfigLimit + 1: good is 35 bytes, and
         // kConfigLimit - 35 + 1 spaces follow. Trailing spaces are valid JSON, so only the size
         // can be the reason for refusal.
         return platform::writeFile(path, good + std::string(kConfigLimit - good.size() + 1, ' '))
             .ok();
       }},
      {"a link to good settings", [&] { return kelmot::testing::makeLink(elsewhere, path); }},
  };
#if !defined(_WIN32)
  cases.push_back({"a link to a device without end (read whole, it exhausts the memory)",
                   [&] { return ::symlink("/dev/zero", path.c_str()) == 0; }});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    (void)platform::removeAll(path);
    // Made only after the previous case's entry is removed, since symlink fails on a name that
    // exists.
    if (!c.make()) {
      // Only Windows may refuse a link to an account without the privilege for one.
      EXPECT_TRUE(kelmot::testing::windowsBuild()) << "cannot make the case here";
      continue;
    }
    EXPECT_EQ(loadConfig(dir_.path()), Config{});
  }
  // The same settings at the limit, in a plain file, are read.
  (void)platform::removeAll(path);
  ASSERT_TRUE(platform::writeFile(path, good + std::string(kConfigLimit - good.size(), ' ')));
  // SetupDone is false by default, so true proves that the file was read.
  EXPECT_TRUE(loadConfig(dir_.path()).SetupDone);
}

#if !defined(_WIN32)
// A FIFO would hold the start for good, waiting for a writer that never comes.
TEST_F(SettingsFile, AFifoGivesTheDefaultsWithoutWaitingForAWriter) {
  const std::string path = file("config.json");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // The flag is set after got is written, and got is read only after the join, so got itself needs
  // no lock.
  std::atomic<bool> loaded{false};
  Config got;
  std::thread reader([&] {
    got = loadConfig(dir_.path());
    loaded = true;
  });
  const bool returned = kelmot::testing::waitFor([&] { return loaded.load(); });
  // O_NONBLOCK keeps this open from hanging in turn: with no reader on the FIFO it fails at once,
  // hence the check before close. With a reader waiting, opening releases it and closing gives it
  // end of file.
  if (!returned) {
    // A reader that waits is let go by a writer that comes and goes, so the test can end.
    const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  }
  reader.join();
  EXPECT_TRUE(returned) << "loadConfig waited for a writer";
  EXPECT_EQ(got, Config{});
}
#endif

TEST_F(SettingsFile, FailedSaveKeepsTheOldFile) {
  ASSERT_TRUE(platform::writeFile(file("config.json"), "{\"setupDone\": true}"));
  // config.json.new cannot be created while a folder holds its name.
  ASSERT_TRUE(platform::makeDirs(file("config.json.new")));
  auto saved = saveConfig(program_);
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().message().find("config.json.new"), std::string::npos)
      << saved.error().message();
  // Compared byte for byte: a rewrite by encodeConfig would have added line breaks and the other
  // keys.
  EXPECT_EQ(*platform::readFile(file("config.json")), "{\"setupDone\": true}");
}

TEST_F(SettingsFile, OverlappingSavesLeaveOneWholeVersion) {
  std::vector<std::string> versions;
  std::vector<std::thread> savers;
  for (int i = 0; i < 8; ++i) {
    Config c;
    // Versions differ in letter and length, from 2000 times 'a' to 5500 times 'h', so a mixture of
    // two, or a short one written over the tail of a longer one, matches none of them.
    c.Organizer = std::string(2000 + i * 500, static_cast<char>('a' + i)) + "@example.com";
    versions.push_back(encodeConfig(c));
    // c is captured by value because the loop's own copy is gone before the thread has finished.
    savers.emplace_back([this, c] {
      for (int round = 0; round < 20; ++round) {
        // Setting and saving are two steps, so another thread's settings may be the ones saved
        // here. That is why the end check accepts any of the versions.
        state_.setSettings(c);
        EXPECT_TRUE(saveConfig(program_));
      }
    });
  }
  for (auto& t : savers) t.join();
  auto text = platform::readFile(file("config.json"));
  ASSERT_TRUE(text);
  EXPECT_NE(std::find(versions.begin(), versions.end(), *text), versions.end());
}

// Of two saves that overlap, the file keeps the settings as the later one found them: a save
// that read older settings never lands after it.
TEST_F(SettingsFile, TheFileEndsWithTheLatestSettings) {
  std::vector<std::thread> changers;
  for (int i = 0; i < 8; ++i) {
    changers.emplace_back([this, i] {
      for (int round = 0; round < 20; ++round) {
        // Thread 3 in round 7 writes "307"; with 20 rounds the ranges of the threads never meet,
        // so a stale value in the file cannot pass for the latest.
        state_.updateSettings([&](Config& c) { c.Organizer = std::to_string(i * 100 + round); });
        EXPECT_TRUE(saveConfig(program_));
      }
    });
  }
  for (auto& t : changers) t.join();
  // Whichever change came last was followed by a save from its own thread, so once all have
  // joined, the file and the state must agree.
  EXPECT_EQ(loadConfig(dir_.path()), state_.settings());
}

}  // namespace
}  // namespace kelmot::app
