// Reading and checking the setup form: lower-casing in the Unicode sense, the web
// address's normalisation, the two patterns (linear on long inputs), the password's text form
// and the checks' order and messages.
#include "console/setup_form.h"

#include <gtest/gtest.h>

#include <string>

#include "console/page.h"
#include "console/patterns.h"
#include "console/setup_endpoint.h"
#include "console/unicode_text.h"

namespace kelmot::console {
namespace {

// Lower-casing goes one character at a time and ignores position, so the last sigma of "ΣΑΣ"
// becomes "σ" and not the word-final "ς". A byte that is not valid UTF-8 comes out as U+FFFD while
// its neighbours are kept, as "a\xffz" shows.
TEST(UnicodeText, ToLowerUsesTheSimpleUnicodeMapping) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"ANN@Example.COM", "ann@example.com"},
      {"ÄÖÜ", "äöü"},
      {"ΣΑΣ", "σασ"},
      {"ПРИВЕТ", "привет"},
      {"\u0130", "i"},  // capital I with dot: one character, not two
      {"\u0100\u0101", "\u0101\u0101"},
      {"ＡＢＣ", "ａｂｃ"},
      {"\U00010400", "\U00010428"},  // Deseret
      {"ß and 123 - _", "ß and 123 - _"},
      {"a\xffz", "a\uFFFDz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(toLower(c.in), c.want);
  }
}

// The pattern asks for one "@" with text before it and, after it, a dot with text on both sides.
// That is why "a@b..c" passes, its second dot counting as text, while "ann@.com" fails. Letters
// outside ASCII are accepted, and a trailing line break counts against the address, so callers
// must trim first.
TEST(Patterns, EmailPatternMatchesTheWholeText) {
  struct Case {
    std::string email;
    bool ok;
  } cases[] = {
      {"ann@example.com", true},
      {"a@b.c", true},
      {"ann.lee+x@mail.example.co.uk", true},
      {"ä@ö.ü", true},
      {"a@b..c", true},
      {"ann@example", false},     // no dot after the "@"
      {"annexample.com", false},  // no "@"
      {"ann lee@example.com", false},
      {"ann@exa mple.com", false},
      {"ann@@example.com", false},
      {"ann@ex@ample.com", false},
      {"@example.com", false},
      {"ann@.com", false},      // nothing before the dot
      {"ann@example.", false},  // nothing after the dot
      {"ann@example.com\n", false},
      {"ann\t@example.com", false},
      {"ann@example.com\r", false},
      {"ann\f@example.com", false},
      {"ann\v@example.com", true},  // vertical tab is not in the pattern's \s
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.email);
    EXPECT_EQ(matchesEmailPattern(c.email), c.ok);
  }
}

// Each label starts and ends with a lower-case letter or digit and may hold hyphens between them,
// even two in a row. A port, a path or an upper-case letter fails, so the address has to be
// lower-cased and stripped before it gets here.
TEST(Patterns, DomainPatternNeedsTwoCleanLabels) {
  struct Case {
    std::string domain;
    bool ok;
  } cases[] = {
      {"kelmot.example.com", true},
      {"a.b", true},
      {"my-family.home-server.net", true},
      {"x1.2y", true},
      {"a--b.c", true},
      {"example", false},       // one label
      {"example.com.", false},  // trailing dot
      {".example.com", false},
      {"exa..mple.com", false},
      {"-example.com", false},
      {"example-.com", false},
      {"example.-com", false},
      {"Example.com", false},  // upper case
      {"example.com:8080", false},
      {"example.com/x", false},
      {"exa_mple.com", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.domain);
    EXPECT_EQ(matchesDomainPattern(c.domain), c.ok);
  }
}

// Inputs shaped to make a backtracking matcher explode still get the ordinary answer.
TEST(Patterns, LongHostileInputsGetTheOrdinaryMessage) {
  // The form is filled in directly, without readSetupForm, so the long texts reach the patterns
  // untouched. The name, the eight-byte password and the mode "domain" are chosen to pass or to
  // switch a check on, which leaves the email and then the address to decide the answer.
  SetupForm form{"Ann", "", "password", "domain", "", true};

  form.email = std::string(60000, 'a') + "@";
  EXPECT_EQ(checkSetupForm(form).error().message(), kEmailLooksWrong);
  form.email = "a@" + std::string(60000, '.') + "@";
  EXPECT_EQ(checkSetupForm(form).error().message(), kEmailLooksWrong);
  form.email = std::string(30000, '@') + std::string(30000, 'a');
  EXPECT_EQ(checkSetupForm(form).error().message(), kEmailLooksWrong);

  // The email is checked before the address, so it must be good from here on or the address would
  // not be looked at.
  form.email = "ann@example.com";
  std::string hyphens;
  for (int i = 0; i < 20000; ++i) hyphens += "a-a";
  // The joined text is a single label of 60,000 characters, and the hyphen at its end is what
  // makes it fail.
  form.domain = hyphens + "-";
  EXPECT_EQ(checkSetupForm(form).error().message(), webAddressHint());
  form.domain = std::string(60000, 'a') + "!";
  EXPECT_EQ(checkSetupForm(form).error().message(), webAddressHint());
  std::string labels;
  for (int i = 0; i < 20000; ++i) labels += "a0.";
  form.domain = labels;  // trailing dot
  EXPECT_EQ(checkSetupForm(form).error().message(), webAddressHint());
  // The same 20,000 labels pass once a last label follows the dot, so length alone is no reason to
  // refuse an address.
  form.domain = labels + "com";
  EXPECT_TRUE(checkSetupForm(form).ok());
}

TEST(SetupForm, WebAddressIsNormalisedOnceEachStep) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"https://kelmot.example.com/", "kelmot.example.com"},
      {"http://kelmot.example.com", "kelmot.example.com"},
      {"https://http://kelmot.example.com", "kelmot.example.com"},
      {"http://https://kelmot.example.com", "https://kelmot.example.com"},
      {"kelmot.example.com//", "kelmot.example.com/"},
      {"https://https://a.b", "https://a.b"},
      {"/", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normaliseWebAddress(c.in), c.want);
  }
}

// A string is taken as it is, spaces included. Numbers are read as doubles and written with the
// fewest digits that identify them, turning to an exponent from 1e+06 upwards and below 0.0001:
// 999999 stays plain and 12345678 becomes "1.2345678e+07". List items are parted by one space, so
// an empty last item leaves a space before the bracket, and the members of an object come in key
// order.
TEST(SetupForm, PasswordIsTheTextFormOfAnyValue) {
  struct Case {
    Json value;
    std::string want;
  } cases[] = {
      {"  secret pw  ", "  secret pw  "},
      {nullptr, "<nil>"},
      {true, "true"},
      {false, "false"},
      {12345678, "1.2345678e+07"},
      {1000000, "1e+06"},
      {999999, "999999"},
      {123456.5, "123456.5"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.000012345, "1.2345e-05"},
      {-2.5, "-2.5"},
      {0, "0"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.1, "0.1"},
      {18446744073709551615ULL, "1.8446744073709552e+19"},
      {Json::array({1, "a", nullptr}), "[1 a <nil>]"},
      {Json{{"b", 2}, {"a", "x"}}, "map[a:x b:2]"},
      {Json::array({Json::array(), Json{{"k", Json::array({true, false})}, {"", "e"}}, ""}),
       "[[] map[:e k:[true false]] ]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(valueText(&c.value), c.want);
  }
  // A null pointer stands for a member the form does not have, and it reads the same as a JSON
  // null.
  EXPECT_EQ(valueText(nullptr), "<nil>");
}

TEST(SetupForm, PasswordNestedDeeperThanAnyStackStillReads) {
  // A 64 KB body holds lists nested 32,000 deep; reading them must not recurse.
  constexpr int kDepth = 200000;
  // The innermost list is empty and every other list holds just one item, so no spaces are written
  // and the result must equal the input exactly.
  const std::string text = std::string(kDepth, '[') + std::string(kDepth, ']');
  const Json deep = Json::parse(text);
  const std::string read = valueText(&deep);
  EXPECT_EQ(read, text);
}

// The name loses its outer spaces, the no-break space among them. The email and the address are
// also lower-cased, and the address is normalised as well. The mode is only trimmed, so "Domain"
// keeps its capital and does not count as "domain". The password is not touched.
TEST(SetupForm, ReadsEachMemberByItsRule) {
  Json body = {{"name", "  Ann Lee\u00a0"},
               {"email", "  Ann@Example.COM \n"},
               {"password", " pass word "},
               {"mode", " Domain "},
               {"domain", "  HTTPS://Kelmot.Example.COM/ "},
               {"reports", false}};
  SetupForm form = readSetupForm(body);
  EXPECT_EQ(form.name, "Ann Lee");
  EXPECT_EQ(form.email, "ann@example.com");
  EXPECT_EQ(form.password, " pass word ");
  EXPECT_EQ(form.mode, "Domain");
  EXPECT_EQ(form.domain, "kelmot.example.com");
  EXPECT_FALSE(form.reports);

  // A missing password does not read as empty but as "<nil>", which is five bytes and therefore
  // still too short for the check. Reports are on unless they are refused.
  SetupForm empty = readSetupForm(Json::object());
  EXPECT_EQ(empty.name, "");
  EXPECT_EQ(empty.email, "");
  EXPECT_EQ(empty.password, "<nil>");
  EXPECT_EQ(empty.mode, "");
  EXPECT_EQ(empty.domain, "");
  EXPECT_TRUE(empty.reports);

  // A text member of another type counts as empty instead of being converted. The password is left
  // out here because it accepts any type.
  SetupForm wrongTypes =
      readSetupForm({{"name", 5}, {"email", true}, {"mode", nullptr}, {"domain", Json::array()}});
  EXPECT_EQ(wrongTypes.name, "");
  EXPECT_EQ(wrongTypes.email, "");
  EXPECT_EQ(wrongTypes.mode, "");
  EXPECT_EQ(wrongTypes.domain, "");
}

// The text "false", the number 0 and null all leave reports on, so a page has to send a real
// boolean to switch them off.
TEST(SetupForm, ReportsIsFalseOnlyForTheBooleanFalse) {
  struct Case {
    Json value;
    bool want;
  } cases[] = {{false, false}, {true, true}, {"false", true}, {0, true}, {nullptr, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(readSetupForm({{"reports", c.value}}).reports, c.want);
  }
}

TEST(SetupForm, ChecksInOrderWithTheirMessages) {
  const Json good = {{"name", "Ann"}, {"email", "ann@example.com"}, {"password", "12345678"}};
  // Each case starts from a fresh copy of the good form, so its changes are the one thing that can
  // make it fail.
  auto with = [&](std::initializer_list<std::pair<const char*, Json>> changes) {
    Json body = good;
    for (const auto& [key, value] : changes) {
      // A discarded value marks a member to take out. Null could not serve for this, as it is a
      // value a form can really carry.
      if (value.is_discarded()) {
        body.erase(key);
      } else {
        body[key] = value;
      }
    }
    return body;
  };
  const Json kRemove = Json(Json::value_t::discarded);
  // The first failing check decides the message, in the order name, email, password, address, and
  // the address counts only in mode "domain". The password's length is in bytes of its text form:
  // "ääää" has 8 and passes, "äää" has 6 and true has 4, so both fail.
  struct Case {
    const char* what;
    Json body;
    std::string want;  // empty: passes
  } cases[] = {
      {"all good", good, ""},
      {"name of spaces, email wrong too", with({{"name", "   "}, {"email", "x"}}), kTypeYourName},
      {"no name", with({{"name", kRemove}}), kTypeYourName},
      {"email spaced and capitalised", with({{"email", "  ANN@Example.com "}}), ""},
      {"email with inner space", with({{"email", "ann lee@example.com"}}), kEmailLooksWrong},
      {"email without @", with({{"email", "ann.example.com"}}), kEmailLooksWrong},
      {"email without dot after @", with({{"email", "ann@example"}}), kEmailLooksWrong},
      {"email wrong, password short", with({{"email", "x"}, {"password", "1"}}), kEmailLooksWrong},
      {"password of 7", with({{"password", "1234567"}}), kPasswordTooShort},
      {"password of four 2-byte chars", with({{"password", "ääää"}}), ""},
      {"password of three 2-byte chars", with({{"password", "äää"}}), kPasswordTooShort},
      {"no password", with({{"password", kRemove}}), kPasswordTooShort},
      {"password of 8 spaces", with({{"password", "        "}}), ""},
      {"password true", with({{"password", true}}), kPasswordTooShort},
      {"domain mode, bad address", with({{"mode", "domain"}, {"domain", "nodots"}}),
       webAddressHint()},
      {"domain mode, messy good address",
       with({{"mode", "domain"}, {"domain", " HTTPS://Kelmot.Example.com/ "}}), ""},
      {"domain mode, https://http://",
       with({{"mode", "domain"}, {"domain", "https://http://a.bc"}}), ""},
      {"domain mode, doubled slash", with({{"mode", "domain"}, {"domain", "a.bc//"}}),
       webAddressHint()},
      {"mode Domain is home", with({{"mode", "Domain"}, {"domain", "nodots"}}), ""},
      {"other mode, bad address", with({{"mode", "cloud"}, {"domain", "!!"}}), ""},
      {"spaced domain mode", with({{"mode", " domain "}, {"domain", "!!"}}), webAddressHint()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Reading comes before checking, as the spaced and capitalised cases pass or fail on the
    // cleaned text and not on what was typed.
    Status s = checkSetupForm(readSetupForm(c.body));
    if (c.want.empty()) {
      EXPECT_TRUE(s.ok()) << s.error().message();
    } else {
      // This has to stop the test when the form passed, because there is then no error to read a
      // message from.
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message(), c.want);
    }
  }
  EXPECT_EQ(webAddressHint(), std::string("Type the web address like ") + kExampleWebAddress + ".");
}

}  // namespace
}  // namespace kelmot::console
