// The organizer's account on the box: the exact requests (order, content types, bodies, the
// session cookie), and the errors a box's refusal or silence gives.
#include "console/organizer.h"

#include <gtest/gtest.h>

#include "app/state.h"
#include "fake_box.h"
#include "log_capture.h"
#include "other_account.h"

namespace kelmot::console {
namespace {

using testing::FakeBox;

// A space becomes "+", so a real plus sign has to become %2B to stay distinct. Other reserved
// characters are escaped byte by byte in UTF-8: ä is two bytes and gives %C3%A4.
TEST(Organizer, FormEscapeKeepsUnreservedAndUsesUpperCaseHex) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"ann@example.com", "ann%40example.com"},
      {"a b+c&d=e", "a+b%2Bc%26d%3De"},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"ä/?:;#%", "%C3%A4%2F%3F%3A%3B%23%25"},
      {"\x7f\n", "%7F%0A"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(formEscape(c.in), c.want);
  }
}

TEST(Organizer, BodiesAreCompactWithKeysInOrder) {
  EXPECT_EQ(
      userJson("Ann \"A\"", "ann@example.com", "p<a>ss&word"),
      R"({"email":"ann@example.com","name":"Ann \"A\"","password":"p\u003ca\u003ess\u0026word"})");
  EXPECT_EQ(sessionForm("ann+x@example.com", "pass word&"),
            "email=ann%2Bx%40example.com&password=pass+word%26");
}

// The value is cut at the first semicolon and otherwise left alone, so " sid=abc ;x" keeps both
// spaces. Without a Set-Cookie header the result is empty, which makeOrganizer takes to mean that
// no cookie is to be sent.
TEST(Organizer, SessionCookieIsTheFirstSetCookieUpToItsFirstSemicolon) {
  struct Case {
    base::HeaderList headers;
    std::string want;
  } cases[] = {
      {{{"Set-Cookie", "sid=abc; Path=/; HttpOnly"}, {"Set-Cookie", "other=1"}}, "sid=abc"},
      {{{"set-cookie", "sid=abc"}}, "sid=abc"},
      {{{"Set-Cookie", " sid=abc ;x"}}, " sid=abc "},
      {{{"Content-Type", "text/plain"}}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    app::HttpAnswer answer;
    answer.status = 200;
    answer.headers = c.headers;
    EXPECT_EQ(sessionCookie(answer), c.want);
  }
}

// GoogleTest builds a new fixture for each test, so scripts and recorded requests don't carry
// over. Paths a test leaves unscripted answer 200, which is why scripting a single path is enough.
class MakeOrganizerTest : public ::testing::Test {
 protected:
  FakeBox box_;
};

TEST_F(MakeOrganizerTest, SendsTheThreeRequestsInOrder) {
  // Of this header just the part before the first semicolon may come back; Path and HttpOnly are
  // instructions to the client.
  box_.script("/api/session",
              {200, {{"Set-Cookie", "kelmot_session=s3cr3t; Path=/; HttpOnly"}}, ""});
  Status made = makeOrganizer(box_.port(), "Ann Lee", "ann@example.com", "pass word+&");
  ASSERT_TRUE(made.ok()) << made.error().message();

  auto requests = box_.requests();
  // Has to be an ASSERT, because the lines below index into the list.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/users");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body,
            R"({"email":"ann@example.com","name":"Ann Lee","password":"pass word+\u0026"})");
  // There is no session until the second answer, so the cookie must appear on the third request
  // and not before.
  EXPECT_FALSE(requests[0].hasHeader("Cookie"));

  EXPECT_EQ(requests[1].target, "/api/session");
  EXPECT_EQ(requests[1].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[1].body, "email=ann%40example.com&password=pass+word%2B%26");
  EXPECT_FALSE(requests[1].hasHeader("Cookie"));

  EXPECT_EQ(requests[2].target, "/api/groups");
  EXPECT_EQ(requests[2].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[2].body, R"({"name":"Family"})");
  EXPECT_EQ(requests[2].header("Cookie"), "kelmot_session=s3cr3t");
}

// A sign-in answer without a cookie isn't treated as a failure: the group request still goes out,
// without a Cookie header, and the box's status decides.
TEST_F(MakeOrganizerTest, GroupRequestHasNoCookieWithoutSetCookie) {
  ASSERT_TRUE(makeOrganizer(box_.port(), "Ann", "ann@example.com", "12345678").ok());
  auto requests = box_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_FALSE(requests[2].hasHeader("Cookie"));
}

TEST_F(MakeOrganizerTest, AnyStatusButTwoHundredFailsWithPathAndTrimmedBody) {
  // Success means exactly 200, so even 201 fails. The first failure stops the sequence, which
  // requestsSent shows: 1 for /api/users, 2 for /api/session, 3 for /api/groups. An empty body
  // leaves the path, colon and space.
  struct Case {
    std::string path;
    int status;
    std::string body;
    std::string want;
    std::size_t requestsSent;
  } cases[] = {
      {"/api/users", 201, "  created\n", "/api/users: created", 1},
      {"/api/users", 409, "\n email taken \r\n", "/api/users: email taken", 1},
      {"/api/session", 401, "", "/api/session: ", 2},
      {"/api/groups", 500, "oops", "/api/groups: oops", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.status));
    FakeBox box;
    box.script(c.path, {c.status, {}, c.body});
    Status made = makeOrganizer(box.port(), "Ann", "ann@example.com", "12345678");
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().message(), c.want);
    EXPECT_EQ(box.requests().size(), c.requestsSent);
  }
}

TEST_F(MakeOrganizerTest, TwoHundredBodiesAreNeverReadSoACutOneStillGoesOn) {
  // Each 200 announces more than it sends: one closes the connection, one holds it open.
  box_.script("/api/users", {.status = 200, .body = "{\"id\":", .announced = 500});
  // With the connection held open, reading this body to its end would wait until the timeout. The
  // cookie is still usable because it arrives in the headers.
  box_.script("/api/session", {.status = 200,
                               .headers = {{"Set-Cookie", "sid=1; Path=/"}},
                               .body = "ok",
                               .announced = 500,
                               .hold = true});
  // The raw answer gives no length, so its body would end just when the connection closes, and
  // hold prevents that.
  box_.script("/api/groups", {.status = 200, .hold = true, .raw = "HTTP/1.1 200 OK\r\n\r\n{"});
  Status made = makeOrganizer(box_.port(), "Ann", "ann@example.com", "12345678");
  ASSERT_TRUE(made.ok()) << made.error().message();
  auto requests = box_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].header("Cookie"), "sid=1");
}

// Once a status other than 200 has arrived, a broken body must not replace it with a transport
// error. The user sees whatever part came, trimmed.
TEST_F(MakeOrganizerTest, OtherStatusesGiveWhatOfTheBodyCameNeverTheTransportsWords) {
  struct Case {
    const char* name;
    testing::FakeBox::Answer answer;
    std::string want;
  } cases[] = {
      {"body cut short",
       {.status = 409, .body = " email ta", .announced = 100},
       "/api/users: email ta"},
      {"nothing of the body came", {.status = 500, .announced = 40}, "/api/users: "},
      {"chunked body cut mid-chunk",
       {.raw = "HTTP/1.1 400 Bad\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n  too short"},
       "/api/users: too short"},
      {"body until the connection closes",
       {.raw = "HTTP/1.0 422 No\r\n\r\n\tname missing\n"},
       "/api/users: name missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBox box;
    box.script("/api/users", c.answer);
    Status made = makeOrganizer(box.port(), "Ann", "ann@example.com", "12345678");
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().message(), c.want);
    // A failed first step must not be followed by a sign-in, even when its body was incomplete.
    EXPECT_EQ(box.requests().size(), 1u);
  }
}

TEST_F(MakeOrganizerTest, ErrorNeverRepeatsThePassword) {
  // The box's own text goes into the error, so a box that echoes the password would put it on
  // screen. It appears twice here because replacing the first alone would not do.
  box_.script("/api/users", {400, {}, "password hunter2hunter2 is too common; hunter2hunter2!"});
  Status made = makeOrganizer(box_.port(), "Ann", "ann@example.com", "hunter2hunter2");
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().message().find("hunter2hunter2"), std::string::npos);
  EXPECT_EQ(made.error().message(), "/api/users: password ******** is too common; ********!");
}

TEST(Organizer, WithoutPasswordMasksTheMessageAndTheDetail) {
  struct Case {
    const char* name;
    const char* password;
    Error error;
    const char* message;
    const char* detail;
  };
  // Each occurrence becomes eight asterisks whatever the password's length, so the mask doesn't
  // give the length away. The doubled password is two matches side by side and gives sixteen. An
  // empty password has to be left out of the search, since it would match at every position.
  const Case cases[] = {
      {"in both, more than once", "hunter2hunter2",
       Error("/api/users: hunter2hunter2 is too common", "echo: hunter2hunter2hunter2hunter2"),
       "/api/users: ******** is too common", "echo: ****************"},
      {"in the detail only", "correct horse",
       Error("The box refused.", "form: password=correct horse"), "The box refused.",
       "form: password=********"},
      {"nowhere", "correct horse", Error("connection refused"), "connection refused", ""},
      {"an empty password masks nothing", "", Error("a b", "c"), "a b", "c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Error masked = withoutPassword(c.error, c.password);
    EXPECT_EQ(masked.message(), c.message);
    EXPECT_EQ(masked.detail(), c.detail);
  }
}

TEST(MakeOrganizer, UnreachableBoxGivesTheTransportsError) {
  std::string port;
  {
    FakeBox closed;  // take a free port, then let it go
    port = closed.port();
  }
  Status made = makeOrganizer(port, "Ann", "ann@example.com", "12345678");
  ASSERT_FALSE(made.ok());
  // The wording is left open; what matters is that there is some text and that the password isn't
  // in it.
  EXPECT_NE(made.error().message(), "");
  EXPECT_EQ(made.error().message().find("12345678"), std::string::npos);
}

#if !defined(_WIN32)

TEST(MakeOrganizer, SendsNothingToAPortHeldByAnotherAccount) {
  using kelmot::testing::OtherAccount;
  // Needs a program running under a second account, so it is skipped with the reason where that
  // can't be arranged.
  if (!OtherAccount::possible()) GTEST_SKIP() << OtherAccount::whyNot();
  std::string port;
  {
    FakeBox closed;  // take a free port, then let it go
    port = closed.port();
  }
  OtherAccount impostor({"listen", port});
  // The other program must hold the port before makeOrganizer runs; otherwise the connection might
  // simply be refused and the ownership check would not be tested.
  ASSERT_TRUE(impostor.ready()) << impostor.received();
  // In place before the call, because the refusal is logged while makeOrganizer runs.
  testing::LogCapture log;
  Status made = makeOrganizer(port, "Ann", "ann@example.com", "correct horse battery");
  ASSERT_FALSE(made.ok());
  const std::string refusal = "box port " + port + " is held by another account's program";
  EXPECT_EQ(made.error().message(), refusal);
  // The refusal is logged where it is decided; what goes on to the user carries nothing more
  // to log, so the console's adapter does not write it a second time.
  EXPECT_EQ(made.error().detail(), "");
  // The whole log must be this single line, so a second report of the same refusal would fail as
  // well.
  EXPECT_EQ(log.lines(), std::vector<std::string>{refusal}) << log.text();
  EXPECT_EQ(log.count("correct horse battery"), 0) << log.text();
  // Nothing at all may reach the other program, not even a request line: the port's owner is
  // checked before any byte is sent.
  EXPECT_EQ(impostor.received(), "");
}

#endif  // !defined(_WIN32)

}  // namespace
}  // namespace kelmot::console
