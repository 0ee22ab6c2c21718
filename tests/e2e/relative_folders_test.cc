// Folders given relative to the working folder: the program makes them absolute at start, so
// the family server (which runs inside the data folder), Caddy and the backup tool all use the
// same folders as the program itself.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "server_fixture.h"

namespace kelmot::e2e {
namespace {

using std::chrono::seconds;

TEST(RelativeFolders, TheBoxCaddyAndBackupsAllUseTheFoldersGiven) {
  namespace fs = std::filesystem;
  ServerFixture server;
  // The program starts in the scratch folder and is told both folders relative to it; the data
  // folder so given is the fixture's own.
  const fs::path work = fs::canonical(server.scratch().path());
  const fs::path data = work / fs::path(server.dataDir()).filename();
  const std::string relativeApp = fs::relative(server.appDir(), work).string();
  ASSERT_EQ(relativeApp.rfind("..", 0), 0u) << relativeApp;
  server.setWorkDir(work.string());
  ASSERT_TRUE(server.start({"--background"}, {"KELMOT_DATA=" + data.filename().string(),
                                              "KELMOT_APP_DIR=" + relativeApp}));
  ASSERT_TRUE(server.waitUntilServing()) << server.output();
  EXPECT_EQ(server.status()["dataDir"], data.string());

  auto setup =
      server.postSetup(R"({"name":"Ana","email":"ana@example.com","password":"correct horse"})");
  ASSERT_TRUE(setup);
  ASSERT_EQ(setup->status, 200) << setup->body << "\n" << server.programLog();

  // The box keeps its database in the data folder's data folder, and nowhere deeper.
  EXPECT_TRUE(fs::exists(data / "data" / "box.db"));
  EXPECT_FALSE(fs::exists(data / data.filename()));
  // Caddy read the Caddyfile it was given and passes the phones' requests to the box.
  EXPECT_TRUE(kelmot::testing::waitFor(
      [] {
        auto answer =
            app::sendHttpRequest("GET", "127.0.0.1", "8082", "/api/server", {}, "", seconds(2));
        return answer && answer->status == 200;
      },
      seconds(15)))
      << server.programLog();
  // The first backup copied that same database into the data folder's backups.
  ASSERT_TRUE(
      kelmot::testing::waitFor([&] { return server.status()["backups"] == 1; }, seconds(15)))
      << server.programLog();
  auto backup = server.postWithToken("/api/backup", "");
  ASSERT_TRUE(backup);
  EXPECT_EQ(backup->status, 200) << backup->body;
  std::size_t copies = 0;
  for (const auto& entry : fs::directory_iterator(data / "backups")) {
    EXPECT_EQ(entry.path().extension(), ".db");
    EXPECT_TRUE(fs::file_size(entry.path()) > 0);
    ++copies;
  }
  EXPECT_GE(copies, 1u);
  for (const char* log : {"box.log", "caddy.log", "kelmot-server.log"}) {
    EXPECT_TRUE(fs::exists(data / "logs" / log)) << log;
  }

  auto quit = server.postWithToken("/api/quit", "");
  ASSERT_TRUE(quit);
  EXPECT_TRUE(server.waitForExit());
}

}  // namespace
}  // namespace kelmot::e2e
