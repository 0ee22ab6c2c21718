// Bug reports from the phones: with reports on, Caddy passes /report on to the desk upstream
// without the headers that would tell it the family's addresses; with reports off, it refuses.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/append_file.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/process.h"
#include "server_fixture.h"

namespace kelmot::e2e {
namespace {

using std::chrono::seconds;

// A stand-in desk on loopback that records each request's path and headers, one JSON a line.
constexpr char kStandInDesk[] = R"(import http.server, json, sys
record = sys.argv[2]
class Desk(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        with open(record, "a") as f:
            f.write(json.dumps({"path": self.path, "headers": {k.lower(): v for k, v in self.headers.items()}}) + "\n")
        self.send_response(200)
        self.end_headers()
        self.wfile.write(b"desk")
    do_GET = do_POST
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), Desk).serve_forever()
)";

Result<app::HttpAnswer> postReport() {
  return app::sendHttpRequest("POST", "127.0.0.1", "8082", "/report",
                              {{"X-Forwarded-For", "203.0.113.9"},
                               {"X-Real-Ip", "203.0.113.9"},
                               {"Content-Type", "application/octet-stream"}},
                              "sealed report", seconds(10));
}

TEST(Desk, ReportsReachTheDeskWithoutTheFamilysAddressesAndStopWhenTurnedOff) {
  ServerFixture server;
  const std::string script = server.scratch().join("desk.py");
  const std::string record = server.scratch().join("desk.txt");
  ASSERT_TRUE(platform::writeFile(script, kStandInDesk));
  platform::Command desk;
  desk.argv = {"/usr/bin/python3", script, "47990", record};
  desk.env = platform::childEnvironment({});
  auto deskOut = platform::AppendFile::open(server.scratch().join("desk-out.txt"));
  ASSERT_TRUE(deskOut);
  auto deskProcess = platform::Process::start(desk, &*deskOut);
  ASSERT_TRUE(deskProcess);
  (*deskProcess)->resume();
  struct KillAtEnd {
    std::shared_ptr<platform::Process> p;
    ~KillAtEnd() { p->kill(); }
  } killAtEnd{*deskProcess};

  // Reports are on, as a setup that does not mention them leaves them.
  ASSERT_TRUE(server.startAndSetUp(
      {"--background"}, {"KELMOT_DESK_UPSTREAM=http://127.0.0.1:47990"},
      R"({"name": "Ana", "email": "ana@example.com", "password": "correct horse", "mode": "home"})"));

  ASSERT_TRUE(kelmot::testing::waitFor(
      [] {
        auto answer = postReport();
        return answer && answer->status == 200 && answer->body == "desk";
      },
      seconds(20)))
      << server.programLog();
  auto recorded = platform::readFile(record);
  ASSERT_TRUE(recorded);
  const auto last =
      nlohmann::json::parse(recorded->substr(recorded->rfind('\n', recorded->size() - 2) + 1));
  EXPECT_EQ(last["path"], "/cloud/desk/report");
  EXPECT_EQ(last["headers"]["host"], "127.0.0.1:47990");
  for (const char* name : {"x-forwarded-for", "x-forwarded-host", "x-real-ip"}) {
    EXPECT_FALSE(last["headers"].contains(name)) << name << " reached the desk";
  }

  // Turned off: Caddy is restarted with the refusal, and the desk hears nothing more.
  auto off = server.postWithToken("/api/set", R"({"reports": false})");
  ASSERT_TRUE(off);
  ASSERT_EQ(off->status, 200) << off->body;
  ASSERT_TRUE(kelmot::testing::waitFor(
      [] {
        auto answer = postReport();
        return answer && answer->status == 403;
      },
      seconds(20)));
  const std::string heardBefore = *platform::readFile(record);
  auto refused = postReport();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->body,
            "This family's Kelmot server is set not to send bug reports to the Kelmot team.");
  EXPECT_EQ(*platform::readFile(record), heardBefore);
}

}  // namespace
}  // namespace kelmot::e2e
