// The health question and the fixes as the console answers them, over a program whose world is
// fake: the answer's shape, the fixes' ids, and a fix that acts.
#include "console/health_endpoint.h"

#include <gtest/gtest.h>

#include "console/routes.h"
#include "health/check.h"
#include "health/health.h"
#include "platform/files.h"
#include "program_fixture.h"

namespace kelmot::console {
namespace {

// fix() calls the endpoint function directly, so the fix tests see its Result rather than an HTTP
// answer.
class HealthTest : public testing::EndpointTest {
 protected:
  Result<Json> fix(const Json& body) { return fixEndpoint(program(), {"POST", "/api/fix"}, body); }
};

TEST(HealthJson, EachCheckWithItsFourMembersAndNullWhenItCannotTell) {
  // One check for each value of ok: true, null and false. The dumped text is compared whole, so
  // the order of the checks and the names of their members count as well as the values.
  const Json answer = healthJson({health::passed(health::kPhonesPort),
                                  health::unknown(health::kBox, "It may still be starting."),
                                  health::notOk(health::kDisk, "Make room.")});
  EXPECT_EQ(answer.dump(), R"({"checks":[{"fix":"","id":"phones-port","ok":true,"text":""},)"
                           R"({"fix":"","id":"box","ok":null,"text":"It may still be starting."},)"
                           R"({"fix":"","id":"disk","ok":false,"text":"Make room."}]})");
  EXPECT_EQ(healthJson({}).dump(), R"({"checks":[]})");
}

TEST_F(HealthTest, BeforeSetupTheAnswerHoldsOnlyTheDisk) {
  auto answer = healthEndpoint(program(), {"GET", "/api/health"}, Json::object());
  ASSERT_TRUE(answer.ok());
  // An assertion rather than an expectation: it ends the test before the next line indexes a list
  // that may be empty.
  ASSERT_EQ((*answer)["checks"].size(), 1u) << answer->dump();
  EXPECT_EQ((*answer)["checks"][0]["id"], "disk");
}

TEST_F(HealthTest, OnlyTheListedFixesAreRun) {
  // In turn: no id, an unknown id, an id that is a number, and a known id in the wrong case, since
  // ids match case-sensitively. They share one message.
  for (const Json& body : {Json::object(), Json{{"id", "format-the-disk"}}, Json{{"id", 1}},
                           Json{{"id", "RESTART-CADDY"}}}) {
    SCOPED_TRACE(body.dump());
    auto answer = fix(body);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().message(), health::kUnknownFix);
  }
  // A start may come from another thread after the answer; only once everything has landed does an
  // empty list prove that nothing was started.
  settle();
  EXPECT_TRUE(env_.started().empty());
}

TEST_F(HealthTest, RestartCaddyStartsCaddyWithAFreshCaddyfile) {
  auto answer = fix(Json{{"id", "restart-caddy"}});
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_EQ(*answer, (Json{{"ok", true}}));
  // The data folder is new for each test, so this file can only come from the fix.
  EXPECT_TRUE(platform::exists(dir_.join("Caddyfile")));
  EXPECT_TRUE(program().state.isRegistered("caddy"));
  supervise::stopProc(program(), "caddy");
}

// Every id the table of fixes holds is one of check.h's, and none twice.
TEST(Fixes, TheTableNamesEachKnownFixOnce) {
  std::vector<std::string_view> ids;
  for (const health::FixRow& row : health::commonFixes()) ids.push_back(row.id);
  // Vectors compare in order, so a missing, repeated, moved or added row fails here; a new fix has
  // to be added to this list too.
  EXPECT_EQ(ids, (std::vector<std::string_view>{health::kRestartCaddy, health::kConfirmAddress}));
}

}  // namespace
}  // namespace kelmot::console
