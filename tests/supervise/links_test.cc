// Files the program writes in the data folder are never written through a link: a Caddyfile,
// config.json or child log that someone replaced by a symbolic link to a file elsewhere leaves
// that file as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "app/config.h"
#include "files.h"
#include "fixture.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "supervise/caddy.h"
#include "supervise/supervisor.h"

namespace kelmot::supervise {
namespace {

using testing::FakeEnv;
using testing::SuperviseTest;
using testing::testChild;
using testing::waitFor;

using kelmot::testing::makeLink;

class Links : public SuperviseTest {
 protected:
  void SetUp() override {
    SuperviseTest::SetUp();
    useEnv(hooks_);
    precious_ = outside_.join("precious.txt");
    ASSERT_TRUE(platform::writeFile(precious_, "precious\n").ok());
  }

  FakeEnv hooks_;
  kelmot::testing::TempDir outside_;
  std::string precious_;
};

TEST_F(Links, ASavedFileTakesThePlaceOfTheLink) {
  struct Case {
    const char* file;
    std::function<Status()> save;
  } cases[] = {{"Caddyfile", [this] { return writeCaddyfile(program()); }},
               {"config.json", [this] { return app::saveConfig(program()); }}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = platform::joinPath({values().dataDir, c.file});
    if (!makeLink(precious_, path)) GTEST_SKIP() << "this system makes no symbolic links";
    Status saved = c.save();
    ASSERT_TRUE(saved.ok()) << saved.error().message();
    EXPECT_FALSE(std::filesystem::is_symlink(path));
    auto text = platform::readFile(path);
    ASSERT_TRUE(text.ok());
    EXPECT_NE(*text, "precious\n");
    EXPECT_EQ(platform::readFile(precious_).value(), "precious\n");
  }
}

TEST_F(Links, AChildsLogReplacedByALinkLeavesWhatItPointsAtAlone) {
  if (!makeLink(precious_, logPath("box"))) GTEST_SKIP() << "this system makes no symbolic links";
  // One pass of the supervisor, whatever it makes of the log; the next waits for the stop.
  hooks_.holdAfter = 1;
  EXPECT_TRUE(run(program(), "box", {}, testChild({"print", "written by the child"})).ok());
  ASSERT_TRUE(waitFor([&] { return hooks_.waits().size() == 1; }));
  EXPECT_TRUE(std::filesystem::is_symlink(logPath("box")));
  EXPECT_EQ(platform::readFile(precious_).value(), "precious\n");
}

}  // namespace
}  // namespace kelmot::supervise
