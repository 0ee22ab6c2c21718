// "Can the phones reach it?" on the real binary, the demo family server and the system's
// Caddy, in the test's own network namespace: a healthy installation raises no alarm, a held
// phones' port is named with its program, a box that keeps ending is named with its last log
// line, and the address checks follow made-up interfaces (veth pairs of the namespace).
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "other_account.h"
#include "server_fixture.h"

namespace kelmot::e2e {
namespace {

using kelmot::testing::OtherAccount;
using kelmot::testing::waitFor;
using nlohmann::json;
using std::chrono::seconds;

// Runs `command` through the shell; true when it succeeded.
bool shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// A veth pair `name`/`name`p in the namespace, up, with `address` (CIDR) on `name`, and the
// default route through `gateway` on it when one is given.
bool addInterface(const std::string& name, const std::string& address,
                  const std::string& gateway = {}) {
  std::string command = "ip link add " + name + " type veth peer name " + name +
                        "p && ip addr add " + address + " dev " + name + " && ip link set " + name +
                        " up && ip link set " + name + "p up";
  if (!gateway.empty()) command += " && ip route add default via " + gateway + " dev " + name;
  return shell(command);
}

json healthOf(ServerFixture& server) {
  auto answer = server.get("/api/health");
  if (!answer || answer->status != 200) return nullptr;
  return json::parse(answer->body, nullptr, false);
}

// The check `id` of the answer; null when it is not there.
json checkOf(const json& health, const std::string& id) {
  if (!health.is_object() || !health["checks"].is_array()) return nullptr;
  for (const json& c : health["checks"]) {
    if (c["id"] == id) return c;
  }
  return nullptr;
}

bool allOk(const json& health) {
  if (!health.is_object() || !health["checks"].is_array() || health["checks"].empty()) {
    return false;
  }
  for (const json& c : health["checks"]) {
    if (c["ok"] != true) return false;
  }
  return true;
}

bool frontTextOn(const std::string& port) {
  auto answer = app::sendHttpRequest("GET", "127.0.0.1", port, "/", {}, "", seconds(2));
  return answer && answer->status == 200 &&
         answer->body.rfind("This is a Kelmot family server", 0) == 0;
}

bool fix(ServerFixture& server, const std::string& id) {
  auto answer = server.postWithToken("/api/fix", json{{"id", id}}.dump());
  return answer && answer->status == 200;
}

TEST(Health, BeforeSetupOnlyTheDiskIsAsked) {
  ServerFixture server;
  ASSERT_TRUE(server.start({"--background"}));
  ASSERT_TRUE(server.waitUntilServing()) << server.output();
  const json health = healthOf(server);
  ASSERT_TRUE(health.is_object()) << server.programLog();
  ASSERT_EQ(health["checks"].size(), 1u) << health.dump();
  EXPECT_EQ(health["checks"][0]["id"], "disk");
  EXPECT_EQ(health["checks"][0]["ok"], true) << health.dump();
  // Fixes act, so they take the token; an unknown one is refused.
  auto untokened = server.post("/api/fix", R"({"id":"restart-caddy"})");
  ASSERT_TRUE(untokened);
  EXPECT_EQ(untokened->status, 403);
  auto unknown = server.postWithToken("/api/fix", R"({"id":"format-the-disk"})");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 400);
  EXPECT_EQ(json::parse(unknown->body)["error"], "Kelmot Server doesn't know that fix.");
}

TEST(Health, AHealthyInstallationRaisesNoAlarmOverAMinuteOfRefreshes) {
  ASSERT_TRUE(addInterface("home0", "192.168.50.2/24", "192.168.50.1"));
  ServerFixture server;
  ASSERT_TRUE(server.startAndSetUp());
  ASSERT_TRUE(waitFor([&] { return allOk(healthOf(server)); }, seconds(20)))
      << healthOf(server).dump() << "\n"
      << server.programLog();
  const json first = healthOf(server);
  std::vector<std::string> ids;
  for (const json& c : first["checks"]) ids.push_back(c["id"]);
  EXPECT_EQ(ids,
            (std::vector<std::string>{"phones-port", "box", "address", "address-changed", "disk"}));

  // The page asks every 15 seconds; here as often as waitFor looks, for a minute.
  int asked = 0;
  json bad;
  const auto until = std::chrono::steady_clock::now() + seconds(60);
  (void)waitFor(
      [&] {
        const json now = healthOf(server);
        ++asked;
        if (!allOk(now)) bad = now;
        return std::chrono::steady_clock::now() >= until;
      },
      seconds(90));
  EXPECT_TRUE(bad.is_null()) << bad.dump();
  EXPECT_GT(asked, 4);
}

TEST(Health, OurOwnListenerOnTheHomePortIsNamedAndRestartCaddyBringsThePhonesBack) {
  if (!OtherAccount::possible()) GTEST_SKIP() << OtherAccount::whyNot();
  // A program of our own account (uid 0, as the tests run) on the phones' port.
  auto squatter = std::make_unique<OtherAccount>(std::vector<std::string>{"listen", "8082"}, "0");
  ASSERT_TRUE(squatter->ready()) << squatter->received();

  ServerFixture server;
  ASSERT_TRUE(server.startAndSetUp());
  // Not our Caddy, so Caddy is not started beside it, and the log names it as it names another
  // account's program.
  ASSERT_TRUE(waitFor(
      [&] {
        return server.programLog().find(
                   "port 8082, which the phones use, is held by another "
                   "program of this account (process ") != std::string::npos;
      },
      seconds(20)))
      << server.programLog();
  json phones;
  EXPECT_TRUE(waitFor(
      [&] {
        phones = checkOf(healthOf(server), "phones-port");
        const std::string text = phones.is_object() ? phones["text"].get<std::string>() : "";
        return phones.is_object() && phones["ok"] == false &&
               text.find("Port 8082") != std::string::npos &&
               text.find("python3 (process ") != std::string::npos;
      },
      seconds(20)))
      << phones.dump();
  EXPECT_EQ(phones["fix"], "restart-caddy");

  squatter.reset();
  ASSERT_TRUE(fix(server, "restart-caddy"));
  EXPECT_TRUE(waitFor([] { return frontTextOn("8082"); }, seconds(20))) << server.programLog();
  EXPECT_TRUE(
      waitFor([&] { return checkOf(healthOf(server), "phones-port")["ok"] == true; }, seconds(20)));
}

TEST(Health, A8096HolderKeepsNoPhoneOff8082AndIsNamed) {
  if (!OtherAccount::possible()) GTEST_SKIP() << OtherAccount::whyNot();
  auto media = std::make_unique<OtherAccount>(std::vector<std::string>{"listen", "8096"}, "0");
  ASSERT_TRUE(media->ready()) << media->received();

  ServerFixture server;
  ASSERT_TRUE(server.startAndSetUp());
  // Caddy serves 8082 alone, and keeps serving it.
  ASSERT_TRUE(waitFor([] { return frontTextOn("8082"); }, seconds(20))) << server.programLog();
  auto caddyfile = platform::readFile(server.dataDir() + "/Caddyfile");
  ASSERT_TRUE(caddyfile);
  EXPECT_EQ(caddyfile->find(":8096 {"), std::string::npos) << *caddyfile;
  EXPECT_NE(server.programLog().find("port 8096 is held by python3 (process "), std::string::npos)
      << server.programLog();
  const json phones = checkOf(healthOf(server), "phones-port");
  EXPECT_EQ(phones["ok"], false) << phones.dump();
  EXPECT_NE(phones["text"].get<std::string>().find("Port 8096 is used by python3 (process "),
            std::string::npos)
      << phones.dump();
  EXPECT_EQ(phones["fix"], "restart-caddy");
  EXPECT_TRUE(frontTextOn("8082"));
  EXPECT_EQ(server.programLog().find("caddy stopped ("), std::string::npos) << server.programLog();

  // Once 8096 is free, the fix writes both sites again.
  media.reset();
  ASSERT_TRUE(fix(server, "restart-caddy"));
  EXPECT_TRUE(waitFor([] { return frontTextOn("8096") && frontTextOn("8082"); }, seconds(20)))
      << server.programLog();
  caddyfile = platform::readFile(server.dataDir() + "/Caddyfile");
  ASSERT_TRUE(caddyfile);
  EXPECT_NE(caddyfile->find(":8096 {"), std::string::npos) << *caddyfile;
}

TEST(Health, ABoxThatKeepsEndingIsNamedWithItsLastLogLine) {
  // An application folder whose box runs the demo's until a file appears, then says why it
  // cannot go on and ends at each start, as a box with a damaged database does.
  ServerFixture server;
  const std::string app = server.scratch().join("app");
  const std::string broken = server.scratch().join("broken");
  const std::string demo = server.appDir();
  ASSERT_TRUE(platform::makeDirs(app).ok());
  ASSERT_TRUE(shell("ln -s " + demo + "/python " + app + "/python && ln -s " + demo +
                    "/caddy.exe " + app + "/caddy.exe && ln -s " + demo + "/backup.py " + app +
                    "/backup.py"));
  const std::string box = R"(import os, runpy, sys, threading, time
broken = )" + json(broken).dump() +
                          R"(
def fail():
    print("sqlite3.DatabaseError: database disk image is malformed", flush=True)
    os._exit(3)
if os.path.exists(broken):
    fail()
def watch():
    while not os.path.exists(broken):
        time.sleep(0.1)
    fail()
threading.Thread(target=watch, daemon=True).start()
sys.argv[0] = )" + json(demo + "/box.py").dump() +
                          R"(
runpy.run_path(sys.argv[0], run_name="__main__")
)";
  ASSERT_TRUE(platform::writeFile(app + "/box.py", box).ok());
  ASSERT_TRUE(server.startAndSetUp({"--background"}, {"KELMOT_APP_DIR=" + app}));
  ASSERT_TRUE(waitFor([&] { return checkOf(healthOf(server), "box")["ok"] == true; }, seconds(20)))
      << healthOf(server).dump();

  ASSERT_TRUE(platform::writeFile(broken, "").ok());
  json boxCheck;
  // Three ends come after waits of 1 and 2 seconds.
  EXPECT_TRUE(waitFor(
      [&] {
        boxCheck = checkOf(healthOf(server), "box");
        return boxCheck["ok"] == false &&
               boxCheck["text"].get<std::string>().find("keeps stopping") != std::string::npos;
      },
      seconds(30)))
      << boxCheck.dump() << "\n"
      << server.programLog();
  EXPECT_NE(boxCheck["text"].get<std::string>().find(
                "\"sqlite3.DatabaseError: database disk image is malformed\""),
            std::string::npos)
      << boxCheck.dump();
}

TEST(Health, TheAddressTowardTheRouterIsNamedAndAChangedAddressIsSaid) {
  ASSERT_TRUE(addInterface("lan0", "192.168.70.2/24", "192.168.70.1"));
  ASSERT_TRUE(addInterface("vbox0", "10.9.0.1/24"));
  ServerFixture server;
  ASSERT_TRUE(server.startAndSetUp());

  // The status lists both, sorted as text; the check names the one toward the router.
  const json status = server.status();
  ASSERT_EQ(status["addresses"].size(), 2u) << status.dump();
  EXPECT_EQ(status["addresses"][0]["url"], "http://10.9.0.1:8082");
  json address = checkOf(healthOf(server), "address");
  EXPECT_EQ(address["ok"], false) << address.dump();
  const std::string text = address["text"];
  EXPECT_EQ(text.rfind("The phones should use http://192.168.70.2:8082", 0), 0u) << text;
  EXPECT_NE(text.find("10.9.0.1 (vbox0)"), std::string::npos) << text;
  EXPECT_EQ(checkOf(healthOf(server), "address-changed")["ok"], true);

  // The router hands out another address, and the second adapter goes.
  ASSERT_TRUE(
      shell("ip link del vbox0 && ip addr del 192.168.70.2/24 dev lan0 && "
            "ip addr add 192.168.70.9/24 dev lan0 && "
            "ip route add default via 192.168.70.1 dev lan0"));
  const json health = healthOf(server);
  EXPECT_EQ(checkOf(health, "address")["ok"], true) << health.dump();
  const json changed = checkOf(health, "address-changed");
  EXPECT_EQ(changed["ok"], false) << changed.dump();
  EXPECT_NE(changed["text"].get<std::string>().find("from 10.9.0.1 and 192.168.70.2 to "
                                                    "192.168.70.9"),
            std::string::npos)
      << changed.dump();
  EXPECT_NE(changed["text"].get<std::string>().find("http://192.168.70.9:8082"), std::string::npos);
  EXPECT_EQ(changed["fix"], "confirm-address");

  ASSERT_TRUE(fix(server, "confirm-address"));
  EXPECT_EQ(checkOf(healthOf(server), "address-changed")["ok"], true);
}

}  // namespace
}  // namespace kelmot::e2e
