// The HTTP server's request parser: what it takes, in whatever pieces the
// bytes come, and what it refuses with which status.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "http/request_parser.h"

namespace {

using gw::http::Request;
using gw::http::RequestParser;
using State = RequestParser::State;

// Drives a RequestParser by hand, with no socket: each parser test builds one through parser(),
// feeds it bytes and looks at its state. The parser goes from Head, through Body when there is
// one, to Done or Failed. Only in Done do the tests read request(), and only in Failed the status
// and reason. feed() returns how many bytes it took, so the caller keeps the rest and passes it in
// again after reset(). The last test needs no parser, as parseQuery is a free function.
constexpr std::size_t kBodyLimit = 64;

// Default limits for the head; the body limit comes from a callback that is handed the request,
// here the same 64 for every request.
RequestParser parser() {
  return RequestParser(RequestParser::Limits{}, [](const Request&) { return kBodyLimit; });
}

// Feeds text in pieces of `step` bytes; returns the bytes taken.
std::size_t feedInSteps(RequestParser& p, const std::string& text, std::size_t step) {
  std::size_t used = 0;
  while (used < text.size() && (p.state() == State::Head || p.state() == State::Body)) {
    std::size_t n = std::min(step, text.size() - used);
    std::size_t took = p.feed(text.data() + used, n);
    used += took;
    // A short take means the parser wants no more of this piece. Without the break, a take of 0 in
    // Head or Body would loop forever.
    if (took < n) break;
  }
  return used;
}

TEST(HttpParserTest, ARequestInAnyPiecesIsTheSameRequest) {
  const std::string text =
      "\r\nPUT http://gw:8080/api/units/a%2Db/outputs?x=1 HTTP/1.1\r\n"
      "Host: gw\r\ncontent-LENGTH:  5 \r\nExpect: 100-continue\nX-Empty:\r\n\r\nhelloGET";
  // Step 1 splits every CRLF and the %2D escape between calls; 1000 is longer than the text, so it
  // goes in whole.
  for (std::size_t step : {1u, 2u, 7u, 1000u}) {
    SCOPED_TRACE(step);
    RequestParser p = parser();
    std::size_t used = feedInSteps(p, text, step);
    ASSERT_EQ(p.state(), State::Done);
    EXPECT_EQ(used, text.size() - 3);  // the next request's bytes stay
    const Request& r = p.request();
    EXPECT_EQ(r.method, "PUT");
    // Scheme, host and port are dropped from the absolute target, %2D is decoded, and the query is
    // split off without its question mark.
    EXPECT_EQ(r.path, "/api/units/a-b/outputs");
    EXPECT_EQ(r.query, "x=1");
    EXPECT_EQ(r.body, "hello");
    EXPECT_EQ(r.header("content-length"), "5");
    EXPECT_EQ(r.header("x-empty"), "");
    EXPECT_TRUE(r.expectContinue);
    EXPECT_FALSE(r.closeAfter);
  }
}

TEST(HttpParserTest, WithoutContentLengthThereIsNoBody) {
  for (const char* method : {"POST", "PUT", "GET"}) {
    RequestParser p = parser();
    std::string text = std::string(method) + " /api/search HTTP/1.1\r\nHost: x\r\n\r\n";
    EXPECT_EQ(p.feed(text.data(), text.size()), text.size());
    EXPECT_EQ(p.state(), State::Done) << method;
    EXPECT_EQ(p.request().body, "");
  }
}

TEST(HttpParserTest, ConnectionKeepAliveAndClose) {
  // HTTP/1.1 stays open and 1.0 closes unless the Connection field says otherwise. Close counts in
  // any case, within a list, and wins over keep-alive.
  struct Case {
    const char* text;
    bool close;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nConnection: keep-alive, Close\r\n\r\n", true},
      {"GET / HTTP/1.0\r\n\r\n", true},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    RequestParser p = parser();
    p.feed(c.text, std::char_traits<char>::length(c.text));
    ASSERT_EQ(p.state(), State::Done) << c.text;
    EXPECT_EQ(p.request().closeAfter, c.close) << c.text;
  }
}

TEST(HttpParserTest, RefusesWhatItDoesNotTake) {
  const std::string longLine = "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n";
  std::string manyFields = "GET / HTTP/1.1\r\n";
  // 101 fields come to only about 900 bytes, so the 431 is for their number; bigFields gets it for
  // the size of a single field.
  for (int i = 0; i < 101; ++i) manyFields += "X-" + std::to_string(i) + ": v\r\n";
  const std::string bigFields = "GET / HTTP/1.1\r\nX-A: " + std::string(17000, 'v') + "\r\n\r\n";
  // The text is a std::string so that the row with a NUL keeps its bytes after it; its length, 26,
  // is given by hand and must follow any edit.
  struct Case {
    std::string text;
    // A length of 65 is one over kBodyLimit and fails on the head alone, before any body byte.
    int status;
  } cases[] = {
      {"GET /\r\n\r\n", 400},
      {"GET  / HTTP/1.1\r\n\r\n", 400},
      {"G\"T / HTTP/1.1\r\n\r\n", 400},
      {"GET{} / HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/2.0\r\n\r\n", 505},
      {"GET / HTTPS/1.1\r\n\r\n", 400},
      {"GET nowhere HTTP/1.1\r\n\r\n", 400},
      {"GET /a\x01 HTTP/1.1\r\n\r\n", 400},
      {"GET /%4 HTTP/1.1\r\n\r\n", 400},
      {"GET /%zz HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nNo colon\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nX: a\r\n folded\r\n\r\n", 400},
      {std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 26), 400},
      {"GET / HTTP/1.1\r\nX: a\x7f\r\n\r\n", 400},
      {"PUT / HTTP/1.1\r\nContent-Length: 5x\r\n\r\n", 400},
      {"PUT / HTTP/1.1\r\nContent-Length: -5\r\n\r\n", 400},
      {"PUT / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", 400},
      {"PUT / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", 400},
      {"PUT / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"PUT / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 411},
      {"PUT / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 411},
      {"PUT / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"PUT / HTTP/1.1\r\nContent-Length: 65\r\n\r\n", 413},
      {longLine, 414},
      {manyFields + "\r\n", 431},
      {bigFields, 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    RequestParser p = parser();
    p.feed(c.text.data(), c.text.size());
    ASSERT_EQ(p.state(), State::Failed);
    EXPECT_EQ(p.failStatus(), c.status);
    EXPECT_FALSE(p.failReason().empty());
  }
}

TEST(HttpParserTest, TwoEqualLengthsAreOneAndResetReadsTheNextRequest) {
  RequestParser p = parser();
  std::string text = "PUT / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nokGET /b HTTP/1.1\r\n\r\n";
  // Stops after 56 bytes of head and the 2 of the body, so used is 58 and the second feed starts
  // at GET.
  std::size_t used = p.feed(text.data(), text.size());
  ASSERT_EQ(p.state(), State::Done);
  EXPECT_EQ(p.request().body, "ok");
  p.reset();
  EXPECT_FALSE(p.started());
  p.feed(text.data() + used, text.size() - used);
  ASSERT_EQ(p.state(), State::Done);
  EXPECT_EQ(p.request().path, "/b");
}

TEST(HttpParserTest, StartsWithTheFirstByteOfARequest) {
  RequestParser p = parser();
  p.feed("\r\n\r\n", 4);
  EXPECT_FALSE(p.started());  // empty lines before a request are not one
  p.feed("G", 1);
  EXPECT_TRUE(p.started());
  EXPECT_EQ(p.state(), State::Head);
}

TEST(HttpParserTest, AQueryStringIsItsPairsDecoded) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Pieces are split before decoding, and a plus turns into a space while %2B stays a plus: c+d%2B
  // gives "c d+". The empty piece between two ampersands is dropped.
  struct Case {
    const char* query;
    bool ok;
    Pairs pairs;
  };
  const Case cases[] = {
      {"", true, {}},
      {"from=2026-12-24T08%3A00%2B01%3A00&limit=5", true,
       {{"from", "2026-12-24T08:00+01:00"}, {"limit", "5"}}},
      {"a+b=c+d%2B&&flag&e=", true, {{"a b", "c d+"}, {"flag", ""}, {"e", ""}}},
      {"x=%zz", false, {}},
      {"x=%4", false, {}},
      {"%=1", false, {}},
  };
  for (const Case& c : cases) {
    Pairs out;
    std::string why;
    EXPECT_EQ(gw::http::parseQuery(c.query, &out, &why), c.ok) << c.query;
    if (c.ok) {
      EXPECT_EQ(out, c.pairs) << c.query;
    } else {
      EXPECT_FALSE(why.empty());
    }
  }
}

}  // namespace
