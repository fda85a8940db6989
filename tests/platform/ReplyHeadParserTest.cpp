// Reading reply heads line by line, as libcurl delivers them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http/ReplyHeadParser.h"

namespace {

using vok::platform::ReplyHeadParser;

// Counts the heads reported complete beside the last one's content, so a head that never ends and
// one that ends twice both show up as a count other than 1.
struct Parsed {
  int finished = 0;
  std::int64_t status = 0;
  ReplyHeadParser::Headers headers;
};

// Status and headers are read only when feed returns true, at the blank line closing a final head.
// A 100 head's blank line must return false, so nothing of it gets here.
Parsed parse(const std::vector<std::string>& lines) {
  ReplyHeadParser parser;
  Parsed out;
  for (const auto& line : lines) {
    if (parser.feed(line)) {
      ++out.finished;
      out.status = parser.status();
      out.headers = parser.takeHeaders();
    }
  }
  return out;
}

// Headers are compared whole, so order, spelling and dropped lines all matter. Blanks around a
// value go, while a folded line joins with one space: "one" and "  two" give "one two". Folding
// onto an empty value adds no space, so X-Late is just "folded". A bare CR inside a value becomes
// a space, which turns "\ra\rb" into "a b" after trimming.
TEST(ReplyHeadParser, Heads) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::int64_t status;
    ReplyHeadParser::Headers headers;
  };
  const Case cases[] = {
      {"plain",
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 5\r\n", "ETag:\t\"abc\"  \r\n", "\r\n"},
       200,
       {{"Content-Length", "5"}, {"ETag", "\"abc\""}}},
      {"interim head is forgotten",
       {"HTTP/1.1 100 Continue\r\n", "X-Interim: 1\r\n", "\r\n", "HTTP/1.1 404 Not Found\r\n",
        "x-vok-request-id: r1\r\n", "\r\n"},
       404,
       {{"x-vok-request-id", "r1"}}},
      {"folded value, empty value, line without colon",
       {"HTTP/1.1 200 OK\r\n", "X-Folded: one\r\n", "  two\r\n", "X-Empty:\r\n", "garbage\r\n",
        "X-Late:\r\n", "\tfolded\r\n", "X-Cr: \ra\rb\r\n", "\r\n"},
       200,
       {{"X-Folded", "one two"}, {"X-Empty", ""}, {"X-Late", "folded"}, {"X-Cr", "a b"}}},
      {"name that is not a token",
       {"HTTP/1.1 200 OK\r\n", "X\rCr: 1\r\n", "Bad Name: 2\r\n", ": 3\r\n", "X-Ok: 4\r\n", "\r\n"},
       200,
       {{"X-Ok", "4"}}},
      {"no status code", {"HTTP/1.1 abc\r\n", "\r\n"}, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed parsed = parse(c.lines);
    // A head without a usable status code still completes once, with status 0.
    EXPECT_EQ(parsed.finished, 1);
    EXPECT_EQ(parsed.status, c.status);
    EXPECT_EQ(parsed.headers, c.headers);
  }
}

// Repeated lengths pass only if they all agree, whether in separate headers or in one comma list.
TEST(ReplyHeadParser, BodyFramingMustNameOneLength) {
  struct Case {
    const char* name;
    std::vector<std::string> lengths;  // one Content-Length header each
    bool valid;
  };
  const Case cases[] = {
      {"none", {}, true},
      {"one", {"5"}, true},
      {"zero", {"0"}, true},
      {"the same twice", {"5", "5"}, true},
      {"a list of one length", {"5, 5"}, true},
      {"two headers, two lengths", {"5", "10"}, false},
      {"a list of two lengths", {"5, 10"}, false},
      {"not a number", {"abc"}, false},
      {"a number and more", {"5x"}, false},
      {"a sign", {"+5"}, false},
      {"negative", {"-5"}, false},
      {"empty", {""}, false},
      {"beyond 64 bits", {"99999999999999999999"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyHeadParser parser;
    EXPECT_FALSE(parser.feed("HTTP/1.1 200 OK\r\n"));
    // A bad length does not stop the parser; the head still completes and framingError tells the
    // outcome.
    for (const auto& length : c.lengths) parser.feed("Content-Length: " + length + "\r\n");
    EXPECT_TRUE(parser.feed("\r\n"));
    EXPECT_EQ(parser.framingError().empty(), c.valid) << parser.framingError();
  }
  // An interim head's error is forgotten with it.
  ReplyHeadParser parser;
  for (const char* line : {"HTTP/1.1 100 Continue\r\n", "Content-Length: x\r\n", "\r\n",
                           "HTTP/1.1 200 OK\r\n", "Content-Length: 2\r\n"}) {
    EXPECT_FALSE(parser.feed(line));
  }
  EXPECT_TRUE(parser.feed("\r\n"));
  EXPECT_EQ(parser.framingError(), "");
}

}  // namespace
