#include "console/request_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kelmot::console {
namespace {

using Head = RequestReader::Head;

// Feeds `wire` to the header in pieces of `piece` bytes, as a connection delivers it; returns
// the outcome and how much of `wire` was left over.
Head feedInPieces(RequestReader& reader, std::string_view wire, std::size_t piece,
                  std::string& rest) {
  // Bytes delivered but not yet taken by the reader. They are offered again in front of the next
  // piece, so `piece` must be at least 1 for the loop to advance.
  std::string pending;
  std::size_t next = 0;
  for (;;) {
    const std::size_t take = std::min(piece, wire.size() - next);
    pending.append(wire.substr(next, take));
    next += take;
    std::size_t used = 0;
    const Head head = reader.feedHead(pending, used);
    pending.erase(0, used);
    // Stops at the first verdict, or when the wire has run out and the reader still wants more. An
    // empty wire is therefore offered once.
    if (head != Head::kNeedMore || next == wire.size()) {
      // Left over are the delivered bytes the reader did not take and the part of the wire never
      // delivered.
      rest = pending + std::string(wire.substr(next));
      return head;
    }
  }
}

TEST(RequestReader, ReadsTheHeaderWhicheverWayItArrives) {
  const std::string wire =
      "GET /api/status?x=1 HTTP/1.1\r\nHost: 127.0.0.1:47820\r\nX-Two: a\r\nx-two: b\r\n\r\n"
      "GET /next HTTP/1.1\r\n";
  // One byte at a time splits every line ending, seven lets pieces straddle the lines, and the
  // full size delivers the start of the second request together with the first header.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, wire.size()}) {
    SCOPED_TRACE(piece);
    RequestReader reader;
    std::string rest;
    ASSERT_EQ(feedInPieces(reader, wire, piece, rest), Head::kDone);
    // What follows the header is left for the next request.
    EXPECT_EQ(rest, "GET /next HTTP/1.1\r\n");
    const Request& request = reader.request();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/api/status?x=1");
    EXPECT_EQ(request.path, "/api/status");
    EXPECT_FALSE(request.absoluteForm);
    // Repeated names stay separate entries, in order of arrival and with their spelling kept; they
    // are not merged into one.
    const HeaderList want = {{"Host", "127.0.0.1:47820"}, {"X-Two", "a"}, {"x-two", "b"}};
    EXPECT_EQ(request.headers, want);
    EXPECT_TRUE(reader.keepAlive());
    // Without a length or a transfer coding there is no body, so it counts as read as soon as the
    // header is.
    EXPECT_TRUE(reader.bodyDone());
    EXPECT_FALSE(reader.isHead());
  }
}

TEST(RequestReader, RefusesWhatCannotBeServed) {
  struct Case {
    std::string name;
    std::string wire;
    Head want;
  } const cases[] = {
      {"not HTTP", "HELLO\r\n\r\n", Head::kBadRequest},
      {"a blank in the method", "G T / HTTP/1.1\r\nHost: h\r\n\r\n", Head::kBadRequest},
      {"a header line without a colon", "GET / HTTP/1.1\r\nHost h\r\n\r\n", Head::kBadRequest},
      {"two lengths that differ",
       "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", Head::kBadRequest},
      {"a header past the limit", "GET / HTTP/1.1\r\nX-Big: " + std::string(kHeaderBytes, 'a'),
       Head::kTooLarge},
      // Far within the header's limit, but longer than one field may be.
      {"a field value past the field limit",
       "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(kFieldBytes + 1, 'a') + "\r\n\r\n",
       Head::kTooLarge},
      {"a field name past the field limit",
       "GET / HTTP/1.1\r\nHost: h\r\n" + std::string(kFieldBytes + 1, 'X') + ": 1\r\n\r\n",
       Head::kTooLarge},
      {"identity coding", "POST / HTTP/1.1\r\nTransfer-Encoding: identity\r\n\r\n",
       Head::kBadFraming},
      {"xchunked", "POST / HTTP/1.1\r\nTransfer-Encoding: xchunked\r\n\r\n", Head::kBadFraming},
      {"chunked then gzip", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
       Head::kBadFraming},
      // Refused by the HTTP parser itself already.
      {"chunked twice",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       Head::kBadRequest},
      {"a header not yet complete", "GET / HTTP/1.1\r\nHost: h\r\n", Head::kNeedMore},
      {"nothing yet", "", Head::kNeedMore},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestReader reader;
    std::size_t used = 0;
    EXPECT_EQ(reader.feedHead(c.wire, used), c.want);
  }
}

// The query starts at the first question mark, so a second one belongs to it. Percent escapes stay
// as they are, which leaves "/%2e%2e/x" unresolved. A target is absolute only with a well-formed
// scheme before "://"; an empty scheme or one with "@" leaves it an ordinary path. An absolute
// target without a path gets "/", and its host keeps the port.
TEST(SplitTarget, CutsTheQueryAndTakesTheHostOfAnAbsoluteTarget) {
  struct Case {
    std::string target;
    std::string path;
    bool absolute;
    std::string host;
  } const cases[] = {
      {"/", "/", false, ""},
      {"/api/status?a=b?c", "/api/status", false, ""},
      {"/%2e%2e/x", "/%2e%2e/x", false, ""},
      {"http://127.0.0.1:47820/api/status?x", "/api/status", true, "127.0.0.1:47820"},
      {"HTTP://localhost:47820", "/", true, "localhost:47820"},
      {"http://h:1?q", "/", true, "h:1"},
      {"x+y-z.w://h/p", "/p", true, "h"},
      {"*", "*", false, ""},
      {"://h/p", "://h/p", false, ""},
      {"ht@p://h/p", "ht@p://h/p", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Request request;
    splitTarget(c.target, request);
    EXPECT_EQ(request.path, c.path);
    EXPECT_EQ(request.absoluteForm, c.absolute);
    EXPECT_EQ(request.targetHost, c.host);
  }
}

// Reads the body after a complete header, `wire` arriving `piece` bytes at a time and then
// the client closing; returns what was read and leaves in `rest` what was not taken.
std::string readBody(RequestReader& reader, std::string_view wire, std::size_t piece,
                     std::size_t limit, std::string& rest) {
  std::string out;
  std::string pending;
  std::size_t next = 0;
  // As the server does: what is left after a step is offered again before anything new is
  // read, and only a step that took nothing waits for the next piece.
  while (!reader.bodyDone() && !reader.bodyFailed() && out.size() < limit) {
    // The limit counts everything in `out`, not one step's share. With "hello", a limit of 3 and
    // pieces of 4, the step takes "hel", and "l" and the unsent "o" become the rest.
    const std::size_t used = reader.feedBody(pending, out, limit);
    pending.erase(0, used);
    if (used > 0) continue;
    if (next == wire.size()) {
      // A body still unfinished when the client closes has to turn into a failure, as in the row
      // that promises nine bytes and sends five.
      reader.endOfInput();
      break;
    }
    const std::size_t take = std::min(piece, wire.size() - next);
    pending.append(wire.substr(next, take));
    next += take;
  }
  rest = pending + std::string(wire.substr(next));
  return out;
}

TEST(RequestReader, ReadsTheBodyUpToTheLimit) {
  struct Case {
    std::string name;
    std::string header;
    std::string body;  // as sent
    std::size_t limit;
    std::string want;  // what is read
    // With `done` and `failed` both false, the reading stopped at the limit and the body still has
    // bytes to come.
    bool done;         // the body was read to its end
    bool failed;
    std::string rest;  // what is left for the next request
  } const cases[] = {
      {"by length", "Content-Length: 5\r\n", "helloGET", 64, "hello", true, false, "GET"},
      {"by length, cut at the limit", "Content-Length: 5\r\n", "hello", 3, "hel", false, false,
       "lo"},
      {"chunked", "Transfer-Encoding: chunked\r\n", "3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\nGET", 64,
       "hello", true, false, "GET"},
      {"chunked with an extension and a trailer", "Transfer-Encoding: chunked\r\n",
       "5;x=y\r\nhello\r\n0\r\nX-T: 1\r\n\r\n", 64, "hello", true, false, ""},
      // Byte by byte, the parser sees "0\r\n" and then "0\r\nX": the reader must not resume it
      // on fewer bytes than the shortest end of a chunked body.
      {"chunked, empty, with a trailer", "Transfer-Encoding: chunked\r\n", "0\r\nX-T: 1\r\n\r\nGET",
       64, "", true, false, "GET"},
      {"chunked, a trailer arriving after the last chunk", "Transfer-Encoding: chunked\r\n",
       "5\r\nhello\r\n0\r\nX-T: 1\r\n\r\nGET", 64, "hello", true, false, "GET"},
      {"chunked, cut at the limit", "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n", 4,
       "hell", false, false, "o\r\n0\r\n\r\n"},
      {"a broken chunk size", "Transfer-Encoding: chunked\r\n", "zz\r\nhello\r\n", 64, "", false,
       true, ""},
      {"shorter than its length", "Content-Length: 9\r\n", "hello", 64, "hello", false, true, ""},
  };
  for (const Case& c : cases) {
    // The sizes move the cuts to awkward places. In the empty chunked body with a trailer, a piece
    // of 4 ends just after "0\r\nX", and one of 14 ends one byte into the following "GET", as the
    // body is 13 bytes long. The largest holds any of these bodies whole.
    for (const std::size_t piece :
         {std::size_t{1}, std::size_t{4}, std::size_t{14}, std::size_t{4096}}) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
      RequestReader reader;
      std::size_t used = 0;
      const std::string header = "POST /api/set HTTP/1.1\r\nHost: h\r\n" + c.header + "\r\n";
      ASSERT_EQ(reader.feedHead(header, used), Head::kDone);
      // The header must be taken to its last byte, or its blank line would be read as the start of
      // the body.
      ASSERT_EQ(used, header.size());
      ASSERT_FALSE(reader.bodyDone());
      std::string rest;
      const std::string got = readBody(reader, c.body, piece, c.limit, rest);
      EXPECT_EQ(got, c.want);
      EXPECT_EQ(reader.bodyDone(), c.done);
      EXPECT_EQ(reader.bodyFailed(), c.failed);
      // After a failure the leftover is not compared, because no further request can be found in
      // it.
      if (!c.failed) {
        EXPECT_EQ(rest, c.rest);
      }
    }
  }
}

// The field limit is the parser's own, not one below it: a field of kFieldBytes is read whole.
TEST(RequestReader, TakesAFieldAsLongAsTheFieldLimit) {
  const std::string value(kFieldBytes, 'a');
  RequestReader reader;
  std::size_t used = 0;
  ASSERT_EQ(reader.feedHead("GET / HTTP/1.1\r\nX-Big: " + value + "\r\n\r\n", used), Head::kDone);
  ASSERT_EQ(reader.request().headers.size(), 1u);
  EXPECT_EQ(reader.request().headers[0].second, value);
}

TEST(RequestReader, ATrailerFieldPastTheFieldLimitFailsTheBody) {
  RequestReader reader;
  std::size_t used = 0;
  const std::string header =
      "POST /api/set HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  ASSERT_EQ(reader.feedHead(header, used), Head::kDone);
  std::string rest;
  const std::string body = "2\r\n{}\r\n0\r\nX-T: " + std::string(kFieldBytes + 1, 'a') + "\r\n\r\n";
  readBody(reader, body, body.size(), 64, rest);
  EXPECT_TRUE(reader.bodyFailed());
  EXPECT_FALSE(reader.bodyDone());
}

// HTTP/1.1 keeps the connection open unless told to close, and HTTP/1.0 closes it unless told to
// keep it. The Expect value is matched without regard to case. Rows without a Host are still
// accepted by the reader.
TEST(RequestReader, TellsWhatTheClientAsksOfTheConnection) {
  struct Case {
    std::string wire;
    bool keepAlive;
    bool expectsContinue;
    bool head;
  } const cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", true, false, false},
      {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", false, false, false},
      {"GET / HTTP/1.0\r\n\r\n", false, false, false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true, false, false},
      {"HEAD / HTTP/1.1\r\n\r\n", true, false, true},
      {"POST / HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 1\r\n\r\n", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    RequestReader reader;
    std::size_t used = 0;
    // The header is complete without its body: a client that expects a go-ahead may hold back its
    // one byte until it gets an answer.
    ASSERT_EQ(reader.feedHead(c.wire, used), Head::kDone);
    EXPECT_EQ(reader.keepAlive(), c.keepAlive);
    EXPECT_EQ(reader.expectsContinue(), c.expectsContinue);
    EXPECT_EQ(reader.isHead(), c.head);
  }
}

}  // namespace
}  // namespace kelmot::console
