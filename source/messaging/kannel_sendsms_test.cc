/*
 * Exercises parseSendsms on queries an application would send and on one query per refusal, and
 * fillDlrUrl on every escape.
 */
#include "messaging/kannel_sendsms.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using messaging::SendsmsAnswer;
using messaging::SendsmsRequest;
using messaging::TextEncoding;

TEST(KannelSendsms, ReadsWhatApplicationsSend) {
  SendsmsRequest r;
  SendsmsAnswer a{};
  // One query covers percent escapes in the password and dlr-url, a + that separates two
  // receivers, and an unknown smsc key that is ignored.
  ASSERT_TRUE(messaging::parseSendsms(
      "username=shop&password=p%26w%3Dd&from=Shop&to=%2B447700900001+447700900002&text=Hello+w%C3%B6rld"
      "&dlr-mask=3&dlr-url=http%3A%2F%2Fapp%2Fdlr%3Fid%3D7%26s%3D%25d&validity=60&smsc=ignored",
      r, a));
  EXPECT_EQ(r.username, "shop");
  EXPECT_EQ(r.password, "p&w=d");
  EXPECT_EQ(r.from, "Shop");
  EXPECT_EQ(r.to, (std::vector<std::string>{"+447700900001", "447700900002"}));
  EXPECT_EQ(r.content, "Hello wörld");
  EXPECT_EQ(r.encoding, TextEncoding::Auto);
  EXPECT_EQ(r.dlrMask, 3);
  // %25d decodes to a literal %d, which is left for fillDlrUrl to fill.
  EXPECT_EQ(r.dlrUrl, "http://app/dlr?id=7&s=%d");
  EXPECT_EQ(r.validityMinutes, 60u);

  // Latin-1 text, UCS-2 octets, 8-bit octets as they are.
  ASSERT_TRUE(messaging::parseSendsms("username=u&from=1&to=2&text=caf%E9&charset=ISO-8859-1", r, a));
  EXPECT_EQ(r.content, "café");
  // The two octets are one UCS-2 unit, checked by decoding it to UTF-8.
  ASSERT_TRUE(messaging::parseSendsms("username=u&from=1&to=2&text=%04%16&charset=UTF-16BE&coding=2", r, a));
  EXPECT_EQ(r.content, "Ж");
  EXPECT_EQ(r.encoding, TextEncoding::Ucs2);
  // With coding=1 the octets skip conversion, the zero octet included, and udh keeps its raw
  // octets.
  ASSERT_TRUE(messaging::parseSendsms("username=u&from=1&to=2&text=%00%FF&coding=1&udh=%06%05%04%0B%84%23%F0", r, a));
  EXPECT_EQ(r.content, std::string("\x00\xff", 2));
  EXPECT_EQ(r.encoding, TextEncoding::Binary);
  EXPECT_EQ(r.udh, "\x06\x05\x04\x0b\x84\x23\xf0");
}

TEST(KannelSendsms, AnswersAsKannelDoes) {
  // Each query holds exactly one fault; "to=+" decodes to a blank, so it counts as no receiver
  // rather than a bad one.
  const std::vector<std::pair<const char*, SendsmsAnswer>> cases = {
      {"from=1&to=2&text=x", messaging::kSendsmsAuthFailed},
      {"username=u&from=1&text=x", messaging::kSendsmsNoReceiver},
      {"username=u&from=1&to=+&text=x", messaging::kSendsmsNoReceiver},
      {"username=u&to=2&text=x", messaging::kSendsmsNoSender},
      {"username=u&from=1&to=12a&text=x", messaging::kSendsmsBadReceiver},
      {"username=u&from=1&to=2", messaging::kSendsmsEmpty},
      {"username=u&from=1&to=2&text=%C3%28", messaging::kSendsmsConversion},
      {"username=u&from=1&to=2&text=x&charset=KOI8-R", messaging::kSendsmsConversion},
      {"username=u&from=1&to=2&text=x&dlr-mask=32", messaging::kSendsmsBadParameter},
      {"username=u&from=1&to=2&text=x&coding=3", messaging::kSendsmsBadParameter},
  };
  for (const auto& [query, expected] : cases) {
    SendsmsRequest r;
    SendsmsAnswer a{};
    EXPECT_FALSE(messaging::parseSendsms(query, r, a)) << query;
    EXPECT_EQ(a.status, expected.status) << query;
    // Bodies are compared by content, since they are C strings.
    EXPECT_STREQ(a.body, expected.body) << query;
  }
}

TEST(KannelSendsms, FillsTheDlrUrlEscapes) {
  messaging::DlrEvent e;
  e.type = 1;
  e.smscAnswer = "id:abc stat:DELIVRD";
  e.messageId = "m-1";
  e.sender = "Shop";
  e.receiver = "00447700900001";
  e.unixTime = 1700000000;
  e.smscMessageId = "abc";
  e.smscName = "smsc A";
  // %Q writes the 00 prefix as an encoded +, %P keeps it, %% gives %, and the unknown %z stays.
  EXPECT_EQ(messaging::fillDlrUrl("http://app/dlr?s=%d&a=%A&i=%I&f=%p&t=%P&q=%Q&T=%T&w=%t&F=%F&c=%i&p=100%%&x=%z", e),
            "http://app/dlr?s=1&a=id%3Aabc%20stat%3ADELIVRD&i=m-1&f=Shop&t=00447700900001&q=%2B447700900001"
            "&T=1700000000&w=2023-11-14%2022%3A13%3A20&F=abc&c=smsc%20A&p=100%&x=%z");
}

}  // namespace
