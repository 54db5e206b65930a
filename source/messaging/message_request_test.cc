/*
 * Checks parseMessageRequest and parseUtcTime against the header's contract. One full JSON body
 * and one binary body are read member by member. A table of bad bodies must each be refused naming
 * the expected member, and a list of UTC times is split into accepted and refused. Each refusal
 * case gets a fresh request and error, so nothing carries over between cases.
 */
#include "messaging/message_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using messaging::MessageRequest;
using messaging::ReceiptWanted;
using messaging::RequestError;
using messaging::TextEncoding;

TEST(MessageRequest, ReadsEveryMember) {
  MessageRequest r;
  RequestError e;
  // Every optional member is set here, so that one parse checks each field of MessageRequest; on
  // failure the assertion prints the member and reason.
  ASSERT_TRUE(messaging::parseMessageRequest(
      R"({"from": "Shop", "to": ["+447700900001", "447700900002"], "text": "Hi €", "encoding": "gsm7",
          "receipt": "final", "validity_s": 3600, "schedule_at": "2026-12-13T10:00:00Z",
          "client_ref": "order-7", "callback_url": "https://example.com/cb"})",
      r, e))
      << e.member << ": " << e.reason;
  EXPECT_EQ(r.from, "Shop");
  EXPECT_EQ(r.to, (std::vector<std::string>{"+447700900001", "447700900002"}));
  EXPECT_EQ(r.content, "Hi €");
  EXPECT_EQ(r.encoding, TextEncoding::Gsm7);
  EXPECT_EQ(r.receipt, ReceiptWanted::Final);
  EXPECT_EQ(r.validitySeconds, 3600u);
  // schedule_at is kept as whole seconds since the epoch, not milliseconds or microseconds.
  EXPECT_EQ(r.scheduleAt, 1797156000);
  EXPECT_EQ(r.clientRef, "order-7");
  EXPECT_EQ(r.callbackUrl, "https://example.com/cb");

  // The same r is reused, so the second parse must reset what the first one set; receipt falling
  // back to None and validitySeconds being empty show that it does.
  ASSERT_TRUE(messaging::parseMessageRequest(R"({"from": "1", "to": "2", "hex": "00fF"})", r, e));
  // Hex digits of either case decode to octets: "00fF" gives 0x00 then 0xff, and "hex" alone
  // implies the binary encoding.
  EXPECT_EQ(r.content, std::string("\x00\xff", 2));
  EXPECT_EQ(r.encoding, TextEncoding::Binary);
  EXPECT_EQ(r.receipt, ReceiptWanted::None);
  EXPECT_FALSE(r.validitySeconds);
}

// Each refusal names the member at fault.
TEST(MessageRequest, RefusesWithTheMemberAtFault) {
  // Builds a JSON list of 1,001 "1" entries, one more than kMaxRecipients allows.
  const std::string many = [] {
    std::string s = "[";
    for (int i = 0; i < 1001; ++i) s += std::string(i ? "," : "") + "\"1\"";
    return s + "]";
  }();
  // An empty expected member means the body as a whole was refused, either as not JSON or as JSON
  // that is not an object.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"from": "1", "to": "2", "text": "x")", ""},  // not JSON
      {R"(["from"])", ""},
      {R"({"to": "2", "text": "x"})", "from"},
      {R"({"from": "", "to": "2", "text": "x"})", "from"},
      {R"({"from": "123456789012345678901", "to": "2", "text": "x"})", "from"},
      {R"({"from": "1", "text": "x"})", "to"},
      {R"({"from": "1", "to": [], "text": "x"})", "to"},
      {R"({"from": "1", "to": ")" + std::string("44 77") + R"(", "text": "x"})", "to"},
      {R"({"from": "1", "to": [2], "text": "x"})", "to"},
      {R"({"from": "1", "to": )" + many + R"(, "text": "x"})", "to"},
      {R"({"from": "1", "to": "2"})", "text"},
      {R"({"from": "1", "to": "2", "text": "x", "hex": "00"})", "text"},
      {R"({"from": "1", "to": "2", "hex": "0"})", "hex"},
      {R"({"from": "1", "to": "2", "hex": "zz"})", "hex"},
      {R"({"from": "1", "to": "2", "hex": "00", "encoding": "ucs2"})", "encoding"},
      {R"({"from": "1", "to": "2", "text": "x", "encoding": "binary"})", "encoding"},
      {R"({"from": "1", "to": "2", "text": "x", "encoding": "utf8"})", "encoding"},
      {R"({"from": "1", "to": "2", "text": "x", "receipt": "always"})", "receipt"},
      {R"({"from": "1", "to": "2", "text": "x", "validity_s": 0})", "validity_s"},
      {R"({"from": "1", "to": "2", "text": "x", "validity_s": "60"})", "validity_s"},
      {R"({"from": "1", "to": "2", "text": "x", "schedule_at": "2026-02-30T00:00:00Z"})", "schedule_at"},
      {R"({"from": "1", "to": "2", "text": "x", "schedule_at": "2026-12-13T10:00:00+01:00"})", "schedule_at"},
      {R"({"from": "1", "to": "2", "text": "x", "client_ref": ")" + std::string(65, 'r') + R"("})", "client_ref"},
      {R"({"from": "1", "to": "2", "text": "x", "callback_url": "ftp://example.com"})", "callback_url"},
      {R"({"from": "1", "to": "2", "text": "x", "txet": "y"})", "txet"},
  };
  // Only the member is compared exactly; the reason just has to be non-empty, so its wording can
  // change without breaking this test.
  for (const auto& [body, member] : cases) {
    MessageRequest r;
    RequestError e;
    EXPECT_FALSE(messaging::parseMessageRequest(body, r, e)) << body;
    EXPECT_EQ(e.member, member) << body;
    EXPECT_FALSE(e.reason.empty());
  }
  MessageRequest r;
  RequestError e;
  // An overflowing number makes the whole body unreadable. The member is empty even though "to"
  // and the text are also missing, because the JSON is judged before any member is.
  EXPECT_FALSE(messaging::parseMessageRequest(R"({"from": "1", "validity_s": 1e999})", r, e));
  EXPECT_EQ(e.member, "");
  // The position is the octet offset the parser reports for the doubled comma; it goes to the log,
  // not to the member.
  EXPECT_FALSE(messaging::parseMessageRequest(R"({"from": "1",,})", r, e));
  EXPECT_EQ(e.position, 14u);
}

// The 2024 leap day is accepted and 2023's is not. Hour 24, a space instead of "T", fractional
// seconds, times before the epoch and the empty string are all refused.
TEST(MessageRequest, UtcTimes) {
  int64_t t = 0;
  EXPECT_TRUE(messaging::parseUtcTime("1970-01-01T00:00:00Z", t));
  EXPECT_EQ(t, 0);
  EXPECT_TRUE(messaging::parseUtcTime("2024-02-29T23:59:59Z", t));
  EXPECT_EQ(t, 1709251199);
  for (const char* bad : {"2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z", "2024-01-01T24:00:00Z",
                          "2024-01-01 00:00:00Z", "2024-01-01T00:00:00.5Z", "1969-12-31T23:59:59Z", ""}) {
    EXPECT_FALSE(messaging::parseUtcTime(bad, t)) << bad;
  }
}

}  // namespace
