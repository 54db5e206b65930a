/*
 * Table-driven checks for request framing, request-line and header parsing, form and percent
 * decoding, and route matching. Most tests loop over a Case array under SCOPED_TRACE, so a failure
 * names its row. The expected sizes are byte counts of the literal inputs.
 */
#include "management/http_request.h"

#include <gtest/gtest.h>

#include "management/http_route.h"

namespace {

using http::FrameStatus;

TEST(FrameRequest, DecidesWhenARequestIsWhole) {
  struct Case {
    const char* name;
    std::string data;
    size_t limit;
    FrameStatus status;
    size_t size;  // checked when Complete
  };
  // This head is 43 bytes, so a Complete frame built on it ends at 48 bytes, after exactly five
  // body bytes.
  const std::string head = "POST /esme HTTP/1.1\r\nContent-Length: 5\r\n\r\n";
  // The sizes are traced byte by byte. "GET /esme HTTP/1.1\r\n\r\n" is 18 + 4 = 22 bytes. "PUT /x
  // HTTP/1.1\r\n\r\n" is 19 bytes plus "abc", also 22 bytes, because without a length the whole
  // buffer is the body. "P / H\r\n" is 7 bytes, so "Content-Length: 994" gives a 30-byte header,
  // and 30 + 994 lands exactly on the 1024 limit. The overflowing length is clamped to 1025 and
  // reported as TooLarge. A headerless 2012-byte buffer reaches the limit before any blank line.
  // The duplicate-length case gives 7 + 19 + 19 + 2 + 1 = 48 bytes.
  const Case cases[] = {
      {"headers incomplete", "GET /esme HTTP/1.1\r\nHost: x\r\n", 1024, FrameStatus::NeedMore, 0},
      {"no length, no body", "GET /esme HTTP/1.1\r\n\r\n", 1024, FrameStatus::Complete, 22},
      {"no length, body taken as it came", "PUT /x HTTP/1.1\r\n\r\nabc", 1024, FrameStatus::Complete, 22},
      {"body short", head + "abc", 1024, FrameStatus::NeedMore, 0},
      {"body exact", head + "abcde", 1024, FrameStatus::Complete, head.size() + 5},
      {"bytes after body ignored", head + "abcdefgh", 1024, FrameStatus::Complete, head.size() + 5},
      {"length with trailing blank", "P / H\r\ncontent-length: 2 \r\n\r\nab", 1024, FrameStatus::Complete, 31},
      {"length not a number", "P / H\r\nContent-Length: 5x\r\n\r\n", 1024, FrameStatus::BadLength, 0},
      {"length negative", "P / H\r\nContent-Length: -1\r\n\r\n", 1024, FrameStatus::BadLength, 0},
      {"length empty", "P / H\r\nContent-Length:\r\n\r\n", 1024, FrameStatus::BadLength, 0},
      {"length beyond limit", "P / H\r\nContent-Length: 2000\r\n\r\n", 1024, FrameStatus::TooLarge, 0},
      {"length overflowing", "P / H\r\nContent-Length: 99999999999999999999999\r\n\r\n", 1024,
       FrameStatus::TooLarge, 0},
      {"headers beyond limit", "GET / H\r\nX: " + std::string(2000, 'a'), 1024, FrameStatus::TooLarge, 0},
      {"total exactly at limit", "P / H\r\nContent-Length: 994\r\n\r\n" + std::string(994, 'b'), 1024,
       FrameStatus::Complete, 1024},
      {"total one beyond limit", "P / H\r\nContent-Length: 995\r\n\r\n", 1024, FrameStatus::TooLarge, 0},
      {"first length wins", "P / H\r\nContent-Length: 1\r\nContent-Length: 9\r\n\r\nz", 1024,
       FrameStatus::Complete, 48},
      {"chunked without length", "P / H\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n", 1024,
       FrameStatus::LengthRequired, 0},
      {"chunked before the body arrived", "P / H\r\nTransfer-Encoding: chunked\r\n\r\n", 1024,
       FrameStatus::LengthRequired, 0},
      {"length wins over transfer coding", "P / H\r\nTransfer-Encoding: x\r\nContent-Length: 1\r\n\r\nz", 1024,
       FrameStatus::Complete, 51},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Frame frame = http::frameRequest(c.data, c.limit);
    EXPECT_EQ(frame.status, c.status);
    // Size is defined only for Complete frames, so other rows carry a placeholder 0.
    if (c.status == FrameStatus::Complete) {
      EXPECT_EQ(frame.size, c.size);
    }
  }
}

TEST(FrameRequest, ReportsExpectContinueOnceHeadersAreIn) {
  // The value is mixed case on purpose; header values are lower-cased before they are compared
  // with "100-continue".
  http::Frame frame = http::frameRequest(
      "POST /esme HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 3\r\n\r\n");
  // NeedMore because the three body bytes have not arrived. The headers are already done, so a
  // "100 Continue" reply can be sent now.
  EXPECT_EQ(frame.status, FrameStatus::NeedMore);
  EXPECT_TRUE(frame.headersDone);
  EXPECT_TRUE(frame.expectContinue);
  // Without an Expect header the flag stays false.
  EXPECT_FALSE(http::frameRequest("POST /esme HTTP/1.1\r\nContent-Length: 3\r\n\r\n").expectContinue);
}

TEST(ParseRequest, RequestLine) {
  struct Case {
    const char* name;
    const char* data;
    http::ParseStatus status;
    const char* method;
    const char* path;
  };
  // "GET /metrics" finds the '/' but no blank after the path, so it gives NoReply. "OPTIONS *
  // HTTP" has no '/', so it is Ok with an empty path. In the last row the line feeds vanish,
  // leaving "GET /a HTTP".
  const Case cases[] = {
      {"plain", "GET /esme HTTP/1.1\r\n\r\n", http::ParseStatus::Ok, "GET", "/esme"},
      {"case kept", "gEt /Esme HTTP/1.1\r\n\r\n", http::ParseStatus::Ok, "gEt", "/Esme"},
      {"query kept", "GET /metrics?x=1 HTTP/1.1\r\n\r\n", http::ParseStatus::Ok, "GET", "/metrics?x=1"},
      {"no slash gives empty path", "OPTIONS * HTTP\r\n\r\n", http::ParseStatus::Ok, "OPTIONS", ""},
      {"no blank", "GET\r\n\r\n", http::ParseStatus::NoReply, "", ""},
      {"path not ended by a blank", "GET /metrics\r\n\r\n", http::ParseStatus::NoReply, "", ""},
      {"empty input", "", http::ParseStatus::NoReply, "", ""},
      {"line feeds are skipped", "GE\nT /a\n HTTP\r\n\r\n", http::ParseStatus::Ok, "GET", "/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request request;
    ASSERT_EQ(http::parseRequest(c.data, request), c.status);
    // Method and path are checked only for rows that parse.
    if (c.status != http::ParseStatus::Ok) continue;
    EXPECT_EQ(request.method, c.method);
    EXPECT_EQ(request.path, c.path);
  }
}

TEST(ParseRequest, HeadersBodyAndBlankLine) {
  http::Request request;
  // The blank before the colon is trimmed from the name, and leading blanks are trimmed from the
  // value. The second content-type loses to the first. "no colon here" is dropped. Only the text
  // after the word "authorization" keeps its case.
  ASSERT_EQ(http::parseRequest("POST /esme HTTP/1.1\r\n"
                               "Content-Type :  Application/JSON; Charset=UTF-8\r\n"
                               "AUTHORIZATION: Bearer AbCdEf\r\n"
                               "X-Note: Say authorization Keep THIS\r\n"
                               "content-type: text/plain\r\n"
                               "no colon here\r\n"
                               "\r\n"
                               "{\"a\":\r\n\"B\"}",
                               request),
            http::ParseStatus::Ok);
  EXPECT_TRUE(request.hasBlankLine);
  EXPECT_EQ(request.headers.at("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(request.headers.at("authorization"), "Bearer AbCdEf");
  EXPECT_EQ(request.headers.at("x-note"), "say authorization Keep THIS");
  // Three headers remain: content-type, authorization and x-note. The "\r\n" inside the body is
  // not read as a header break.
  EXPECT_EQ(request.headers.size(), 3u);  // body lines are not headers
  EXPECT_EQ(request.body, "{\"a\":\r\n\"B\"}");

  http::Request noBlank;
  // With no blank line, every line after the request line is parsed as a header, and the body
  // stays empty.
  ASSERT_EQ(http::parseRequest("GET /metrics HTTP/1.1\r\nHost: x\r\n", noBlank), http::ParseStatus::Ok);
  EXPECT_FALSE(noBlank.hasBlankLine);
  EXPECT_EQ(noBlank.headers.at("host"), "x");
}

TEST(ParseForm, DecodesKeysAndValues) {
  http::FormMap form =
      http::parseForm("a=1&b=x%41+y&novalue&c==2&a=3&=e&d=&s=%26%3D%2B%25&k%5Fy=v&bad=%4");
  // The eight keys are a, b, c, "", d, s, k_y and bad. "novalue" has no '=' and is skipped, and
  // the second a replaces the first.
  EXPECT_EQ(form.size(), 8u);
  EXPECT_EQ(form.at("a"), "3");
  EXPECT_EQ(form.at("b"), "xA y");
  EXPECT_EQ(form.at("c"), "=2");
  EXPECT_EQ(form.at(""), "e");
  EXPECT_EQ(form.at("d"), "");
  EXPECT_EQ(form.at("s"), "&=+%");
  EXPECT_EQ(form.at("k_y"), "v");
  // "%4" is an incomplete escape and stays as it is.
  EXPECT_EQ(form.at("bad"), "%4");
  EXPECT_EQ(form.count("novalue"), 0u);
  // An empty body is a single piece without '=', so the map is empty.
  EXPECT_TRUE(http::parseForm("").empty());
  // What the command-line client sends comes back unchanged.
  EXPECT_EQ(http::parseForm("x=" + http::percentEncode("a b&c=d+e%")).at("x"), "a b&c=d+e%");
}

TEST(PercentCoding, DecodesEscapesAndKeepsBrokenOnes) {
  struct Case {
    const char* raw;
    const char* decoded;
  };
  // In paths "+" stays a plus sign; only formDecode turns it into a blank. "%%41" gives "%A",
  // because the first '%' cannot start an escape.
  const Case cases[] = {
      {"a%20b", "a b"}, {"a%2Fb", "a/b"}, {"a%2fb", "a/b"}, {"%", "%"},       {"%4", "%4"},
      {"%zz", "%zz"},   {"a+b", "a+b"},   {"%41%42", "AB"}, {"100%", "100%"}, {"%%41", "%A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(http::percentDecode(c.raw), c.decoded);
  }
  // Only unreserved characters are kept, so '/', a blank and '%' are escaped in upper-case hex.
  EXPECT_EQ(http::percentEncode("a b/c~d-e.f_g%"), "a%20b%2Fc~d-e.f_g%25");
  const std::string awkward = "id with blanks/slash?&=#%\xff";
  // Encoding and then decoding returns every byte unchanged, including '%', '#' and 0xff.
  EXPECT_EQ(http::percentDecode(http::percentEncode(awkward)), awkward);
}

TEST(MatchRoute, CutsPathsPerMethod) {
  using http::RouteKind;
  struct Case {
    const char* method;
    const char* path;
    RouteKind kind;
    const char* first;
    const char* second;
  };
  // Only all-upper or all-lower method names are recognised. Lower-case put and post do not reach
  // the target-modify, target-add or control routes. Encoded slashes are decoded after the cut, so
  // "A%2Ftargets%2Fx" stays a single set name. A trailing '/' after a set or an esme name matches
  // nothing.
  const Case cases[] = {
      {"GET", "/esme", RouteKind::EsmeList, "", ""},
      {"get", "/esme/e1", RouteKind::EsmeView, "e1", ""},
      {"GET", "/esme/", RouteKind::None, "", ""},
      {"GET", "/esme/a%20b", RouteKind::EsmeView, "a b", ""},
      {"GET", "/targetsets", RouteKind::TargetSetList, "", ""},
      {"GET", "/targetsets/", RouteKind::None, "", ""},
      {"GET", "/targetsets/A", RouteKind::TargetSetView, "A", ""},
      {"GET", "/targetsets/A/", RouteKind::None, "", ""},
      {"GET", "/targetsets/A%2FB", RouteKind::TargetSetView, "A/B", ""},
      {"GET", "/targetsets/A/targets", RouteKind::TargetList, "A", ""},
      {"GET", "/targetsets/A/targetsXYZ", RouteKind::TargetList, "A", ""},
      {"GET", "/targetsets/A/targets/t1", RouteKind::TargetView, "A", "t1"},
      {"GET", "/targetsets/A/targets/t1/targets/t2", RouteKind::TargetView, "A", "t1/targets/t2"},
      {"GET", "/targetsets/A%2Ftargets%2Fx/targets/t%201", RouteKind::TargetView, "A/targets/x", "t 1"},
      {"GET", "/nothing", RouteKind::None, "", ""},
      {"PUT", "/esme/e1", RouteKind::EsmeModify, "e1", ""},
      {"put", "/esme/e1", RouteKind::EsmeModify, "e1", ""},
      {"PUT", "/targetsets/A", RouteKind::TargetSetModify, "A", ""},
      {"put", "/targetsets/A", RouteKind::TargetSetModify, "A", ""},
      {"PUT", "/targetsets/A/targets/t1", RouteKind::TargetModify, "A", "t1"},
      {"put", "/targetsets/A/targets/t1", RouteKind::None, "", ""},
      {"PUT", "/esme", RouteKind::None, "", ""},
      {"POST", "/esme", RouteKind::EsmeAdd, "", ""},
      {"post", "/esme", RouteKind::EsmeAdd, "", ""},
      {"POST", "/targetsets", RouteKind::TargetSetAdd, "", ""},
      {"post", "/targetsets", RouteKind::TargetSetAdd, "", ""},
      {"POST", "/targetsets/A", RouteKind::TargetAdd, "A", ""},
      {"POST", "/targetsets/A/targets", RouteKind::TargetAdd, "A", ""},
      {"POST", "/targetsets/A/targets/x/targets", RouteKind::TargetAdd, "A/targets/x", ""},
      {"post", "/targetsets/A/targets", RouteKind::None, "", ""},
      {"POST", "/control", RouteKind::Control, "", ""},
      {"post", "/control", RouteKind::None, "", ""},
      {"POST", "/esme/e1", RouteKind::None, "", ""},
      {"DELETE", "/targetsets/A", RouteKind::TargetSetRemove, "A", ""},
      {"delete", "/esme/e1", RouteKind::EsmeRemove, "e1", ""},
      {"DELETE", "/targetsets/A/targets/t1", RouteKind::TargetRemove, "A", "t1"},
      {"DELETE", "/targetsets/A/x", RouteKind::None, "", ""},
      {"PATCH", "/esme/e1", RouteKind::None, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    http::Route route = http::matchRoute(c.method, c.path);
    // Route kinds are compared through routeName, so a failure prints readable names instead of
    // enum values.
    EXPECT_STREQ(http::routeName(route.kind), http::routeName(c.kind));
    EXPECT_EQ(route.first, c.first);
    EXPECT_EQ(route.second, c.second);
  }
}

}  // namespace
