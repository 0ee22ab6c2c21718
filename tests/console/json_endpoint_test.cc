/*
 * Checks how jsonEndpoint turns a function over Json into an HTTP handler, together with the token
 * check, body decoder and encoder it relies on. A POST must carry the token before its body is
 * read, up to kBodyLimit, and decoded; other methods reach the endpoint with an empty object. The
 * endpoint's value or error is then encoded as the answer, and an error's detail goes to the log
 * instead. Handlers are called directly, without sockets, on requests whose body reader can count
 * its calls.
 */
#include "console/json_endpoint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf8.h"
#include "log_capture.h"

namespace kelmot::console {
namespace {

// The cases below depend on its shape: 32 characters with lower-case letters and a final f, so
// that the upper-case variant and the one ending in e really differ from it.
constexpr char kToken[] = "0123456789abcdef0123456789abcdef";

// An endpoint that answers with what it was given.
Result<Json> echo(const EndpointRequest& request, const Json& body) {
  Json answer = Json::object();
  answer["method"] = request.method;
  answer["path"] = request.path;
  answer["body"] = body;
  return answer;
}

// A request whose body is handed out by readBody and whose reads are counted.
Request postRequest(std::string body, HeaderList headers, int* reads) {
  Request request;
  request.method = "POST";
  request.path = "/api/set";
  request.headers = std::move(headers);
  // Held by shared_ptr because a std::function may be copied; copies of the request then draw on
  // the same remaining text instead of each starting over.
  auto rest = std::make_shared<std::string>(std::move(body));
  // Hands out at most limit bytes and removes them, so later calls continue where the last one
  // stopped and an empty piece means the end. The reads counter is the caller's and must outlive
  // the request.
  request.bodyReader = [rest, reads](std::size_t limit) {
    ++*reads;
    std::string piece = rest->substr(0, limit);
    rest->erase(0, piece.size());
    return piece;
  };
  return request;
}

TEST(TokenCheck, AdmitsOnlyTheExactToken) {
  struct Case {
    const char* name;
    HeaderList headers;
    int status;
  };
  const std::string token = kToken;
  // Header names match in any case, but the value must match exactly. With repeated headers the
  // first decides, so a right token in second place is still refused.
  const std::vector<Case> cases = {
      {"right token", {{"X-Kelmot-Token", token}}, 200},
      {"header name in lower case", {{"x-kelmot-token", token}}, 200},
      {"first of two counts", {{"X-Kelmot-Token", token}, {"X-Kelmot-Token", "x"}}, 200},
      {"wrong first of two", {{"X-Kelmot-Token", "x"}, {"X-Kelmot-Token", token}}, 403},
      {"missing", {}, 403},
      {"empty", {{"X-Kelmot-Token", ""}}, 403},
      {"one character more", {{"X-Kelmot-Token", token + "0"}}, 403},
      {"one character less", {{"X-Kelmot-Token", token.substr(1)}}, 403},
      {"upper case", {{"X-Kelmot-Token", "0123456789ABCDEF0123456789ABCDEF"}}, 403},
      {"last byte differs", {{"X-Kelmot-Token", token.substr(0, 31) + "e"}}, 403},
  };
  Handler handler = jsonEndpoint(echo, kToken);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int reads = 0;
    Response response = handler(postRequest("{\"a\":1}", c.headers, &reads));
    EXPECT_EQ(response.status, c.status);
    // A refusal is plain text, not the JSON object that endpoint errors give, and it comes before
    // the body is touched.
    if (c.status == 403) {
      EXPECT_EQ(response.body, "forbidden\n");
      EXPECT_EQ(response.get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(reads, 0) << "the body of a refused request is not read";
    }
  }
}

TEST(TokenCheck, EmptyTokenMatchesNothing) {
  // Equality isn't enough here: two empty strings are equal and must still be refused, or an empty
  // header would pass wherever the token is empty.
  EXPECT_FALSE(tokenMatches("", ""));
  EXPECT_FALSE(tokenMatches("a", ""));
  EXPECT_TRUE(tokenMatches("ab", "ab"));
}

TEST(JsonEndpoint, OtherMethodsSkipTheTokenAndTheBody) {
  Handler handler = jsonEndpoint(echo, kToken);
  // Methods are compared with case, so "post" counts as another method. The endpoint still runs
  // for these, without a token, which is why one that changes something has to refuse them itself.
  for (const char* method : {"GET", "HEAD", "PUT", "post"}) {
    SCOPED_TRACE(method);
    int reads = 0;
    Request request = postRequest("{\"a\":1}", {}, &reads);
    request.method = method;
    Response response = handler(request);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(reads, 0);
    // The body was never read, so the endpoint sees {} rather than {"a":1}. The keys come out
    // sorted and the answer ends in a newline.
    EXPECT_EQ(response.body,
              std::string("{\"body\":{},\"method\":\"") + method + "\",\"path\":\"/api/set\"}\n");
  }
}

TEST(JsonEndpoint, ReadsNoMoreThanTheLimit) {
  Handler handler = jsonEndpoint(
      [](const EndpointRequest&, const Json& body) -> Result<Json> { return body; }, kToken);
  std::size_t asked = 0;
  Request request;
  request.method = "POST";
  request.headers = {{"X-Kelmot-Token", kToken}};
  // Keeps the limit it was asked for, so the test can tell that kBodyLimit is passed down to the
  // reader and not applied after reading everything.
  request.bodyReader = [&](std::size_t limit) {
    asked = limit;
    return std::string("{\"a\":true}");
  };
  Response response = handler(request);
  EXPECT_EQ(asked, kBodyLimit);
  EXPECT_EQ(response.body, "{\"a\":true}\n");
}

TEST(JsonEndpoint, EndpointErrorBecomes400WithItsSentence) {
  Handler handler = jsonEndpoint(
      [](const EndpointRequest& request, const Json&) -> Result<Json> {
        // The handler lets every method through to the endpoint, so the POST-only rule is the
        // endpoint's own and comes back as an ordinary 400.
        if (request.method != "POST") return Error(kPostOnly);
        return Error("Type <your> name & \"more\".");
      },
      kToken);
  Request get;
  get.method = "GET";
  Response postOnly = handler(get);
  EXPECT_EQ(postOnly.status, 400);
  EXPECT_EQ(postOnly.get("Content-Type"), "application/json");
  EXPECT_EQ(postOnly.body, "{\"error\":\"POST only\"}\n");

  int reads = 0;
  // An empty body decodes to {}, so the endpoint is reached and its second error is the one
  // returned.
  Response escaped = handler(postRequest("", {{"X-Kelmot-Token", kToken}}, &reads));
  EXPECT_EQ(escaped.status, 400);
  EXPECT_EQ(escaped.body, "{\"error\":\"Type \\u003cyour\\u003e name \\u0026 \\\"more\\\".\"}\n");
}

TEST(JsonEndpoint, TheAnswerCarriesTheSentenceAndTheLogItsDetailOnce) {
  struct Case {
    const char* name;
    Error error;
    // The line expected after the date and time; none when the error has no detail.
    const char* line;
  };
  // An error with a detail logs one line made of path, message and the detail in parentheses. One
  // without a detail logs nothing, even if its message quotes the system's reason.
  const Case cases[] = {
      {"a reason from the system",
       Error("The organizer's account wasn't made (cannot tell who holds box port 47882). "
             "Try again.",
             "sock_diag query: operation not permitted"),
       "/api/setup: The organizer's account wasn't made (cannot tell who holds box port 47882). "
       "Try again. (sock_diag query: operation not permitted)"},
      {"a sentence that says it all", Error("Type your name."), nullptr},
      {"a sentence that embeds the system's reason itself",
       Error("open /d/config.json.new: permission denied"), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Handler handler = jsonEndpoint(
        [&c](const EndpointRequest&, const Json&) -> Result<Json> { return c.error; }, kToken);
    int reads = 0;
    Request post = postRequest("{}", {{"X-Kelmot-Token", kToken}}, &reads);
    post.path = "/api/setup";
    // Must exist before the handler runs, since the line is written during the call.
    testing::LogCapture log;
    const Response response = handler(post);

    EXPECT_EQ(response.status, 400);
    Json body = Json::parse(response.body);
    EXPECT_EQ(body, (Json{{"error", c.error.message()}}));
    // Searching for an empty string finds it at position 0, so without this guard the check would
    // fail for each error that has no detail.
    if (!c.error.detail().empty()) {
      EXPECT_EQ(response.body.find(c.error.detail()), std::string::npos) << response.body;
    }
    const std::vector<std::string> lines = log.lines();
    if (c.line == nullptr) {
      EXPECT_TRUE(lines.empty()) << log.text();
    } else {
      // Comparing the whole list also fails if the line is logged twice.
      EXPECT_EQ(lines, std::vector<std::string>{c.line}) << log.text();
    }
  }
}

TEST(JsonEndpoint, AnswersAreUtf8WhateverBytesTheyCarry) {
  // A backup tool's output or a system program's message in some code page, in an error and
  // in an answer.
  const std::string raw = "Zugriff verweigert \x81 cut \xe2\x82 \xff";
  // Covers both ways out: GET returns the bytes as an error, POST returns them as a value and also
  // as a member name, since names need the same cleaning.
  Handler handler = jsonEndpoint(
      [&raw](const EndpointRequest& request, const Json&) -> Result<Json> {
        if (request.method != "POST") return Error(raw);
        return Json{{"output", raw}, {raw, true}};
      },
      kToken);
  Request get;
  get.method = "GET";
  int reads = 0;
  const Response answers[] = {handler(get),
                              handler(postRequest("{}", {{"X-Kelmot-Token", kToken}}, &reads))};
  for (const Response& response : answers) {
    SCOPED_TRACE(response.body);
    EXPECT_EQ(base::validUtf8(response.body), response.body);
    // Each bad byte gives one replacement character: \x81 stands alone, \xe2\x82 is a three-byte
    // sequence missing its end and gives two, and \xff gives one.
    EXPECT_NE(response.body.find("Zugriff verweigert \\ufffd cut \\ufffd\\ufffd \\ufffd"),
              std::string::npos);
  }
}

TEST(DecodeBody, KeepsOnlyACompleteLeadingObject) {
  struct Case {
    const char* name;
    std::string bytes;
    Json expected;
  };
  // Six bytes of opening and then kBodyLimit letters. Cut to kBodyLimit, the string never closes,
  // just as when a longer body is cut off by the reader.
  const std::string open = "{\"a\":\"" + std::string(kBodyLimit, 'x');
  // The object must come first after white space and be complete; whatever follows is ignored, so
  // {"a":1}{"b": still gives {"a":1}. Anything else gives an empty object, not an error. Bad text
  // or numbers inside a good object don't spoil the rest: 1e400 becomes null and 1e-400 becomes 0,
  // while the name beside them survives.
  const std::vector<Case> cases = {
      {"empty", "", Json::object()},
      {"white space only", " \n\t ", Json::object()},
      {"object", "{\"name\":\"Ann\",\"on\":true}", Json{{"name", "Ann"}, {"on", true}}},
      {"leading white space", "\r\n {\"a\":null}", Json{{"a", nullptr}}},
      {"followed by garbage", "{\"a\":\"b\"} not json at all {", Json{{"a", "b"}}},
      {"followed by many spaces", "{\"a\":\"b\"}" + std::string(100000, ' '), Json{{"a", "b"}}},
      {"repeated member keeps the last", "{\"a\":1,\"a\":2}", Json{{"a", 2.0}}},
      {"numbers become doubles", "{\"n\":[1,{\"m\":-7}]}",
       Json{{"n", Json::array({1.0, Json{{"m", -7.0}}})}}},
      {"invalid json", "{\"a\":}", Json::object()},
      {"array", "[{\"a\":1}]", Json::object()},
      {"null", "null", Json::object()},
      {"string", "\"text\"", Json::object()},
      {"number", "12", Json::object()},
      {"boolean", "true", Json::object()},
      {"unfinished object", "{\"a\":1", Json::object()},
      {"object cut by the limit", open.substr(0, kBodyLimit), Json::object()},
      {"invalid UTF-8 in a string", "{\"a\":\"x\xff y\"}", Json{{"a", "x\xEF\xBF\xBD y"}}},
      {"lone surrogate", R"({"a":"x\ud800y","b":true})", Json{{"a", "x\uFFFDy"}, {"b", true}}},
      {"surrogate pair", R"({"e":"\ud83d\ude00"})", Json{{"e", "\U0001F600"}}},
      {"number past double range", R"({"n":1e400,"m":-1e400,"name":"Ann"})",
       Json{{"n", nullptr}, {"m", nullptr}, {"name", "Ann"}}},
      {"number below double range", R"({"t":1e-400})", Json{{"t", 0.0}}},
      {"byte-order mark is not white space", "\xEF\xBB\xBF{\"a\":1}", Json::object()},
      {"trailing comma", R"({"a":1,})", Json::object()},
      {"object then an unfinished one", R"({"a":1}{"b":)", Json{{"a", 1.0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json body = decodeBody(c.bytes);
    // Holds for every input, so an endpoint can look up members without first checking what kind
    // of value it got.
    EXPECT_TRUE(body.is_object());
    EXPECT_EQ(body, c.expected);
  }
}

TEST(DecodeBody, SurvivesDeepNesting) {
  // The arrays nest 30000 deep in about 60 kB. Code that calls itself once per level, in parsing
  // or in freeing the value, could run out of stack here.
  const std::string deep = "{\"a\":" + std::string(30000, '[') + std::string(30000, ']') + "}";
  const Json body = decodeBody(deep);
  // Either decoded or refused as too deep; never a crash.
  EXPECT_TRUE(body.is_object());
}

TEST(EncodeJson, WritesWhatThePageExpects) {
  struct Case {
    const char* name;
    Json value;
    std::string text;
  };
  // Names sort by byte, so "B" comes before "a". Doubles with whole values lose their fraction
  // part, and exponents start at 1e21: 1e20 is still written out in full. U+2028 and U+2029 are
  // escaped too, although JSON allows them as they are.
  const std::vector<Case> cases = {
      {"sorted keys, compact", Json{{"b", 1}, {"a", Json::array({true, false})}, {"B", nullptr}},
       "{\"B\":null,\"a\":[true,false],\"b\":1}"},
      {"escapes", Json("<a href=\"x\">&\u2028\u2029\\\n"),
       "\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u2028\\u2029\\\\\\n\""},
      {"invalid UTF-8", Json(std::string("a\xff")), "\"a\\ufffd\""},
      {"integer-valued double", Json(3.0), "3"},
      {"large integer-valued double", Json(1e20), "100000000000000000000"},
      {"fraction", Json(0.25), "0.25"},
      {"negative integer", Json(-42), "-42"},
      {"tiny", Json(1e-7), "1e-7"},
      {"huge", Json(1e21), "1e+21"},
      {"null", Json(), "null"},
      {"empty object", Json::object(), "{}"},
      {"empty array", Json::array(), "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The text has no newline at its end; the one in the handler's answers is added outside
    // encodeJson.
    EXPECT_EQ(encodeJson(c.value), c.text);
  }
}

}  // namespace
}  // namespace kelmot::console
