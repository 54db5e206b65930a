/*
 * Tests two webhook paths: turning a deliver_sm body into a JSON webhook event, and encoding a
 * queued webhook call and decoding it back. The receipt test also checks that the event's numbers
 * come out reversed relative to the body.
 */
#include "messaging/webhook_relay.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using nlohmann::json;

namespace {

// A deliver_sm body: no service_type, international numbers, no times.
std::vector<uint8_t> deliverSM(const std::string& from, const std::string& to, uint8_t esmClass,
                               uint8_t dataCoding, const std::string& sm, const std::string& tlvs = {}) {
  // The empty service_type is a single NUL; each address follows its one-byte TON and NPI and ends
  // with a NUL.
  std::string b(1, '\0');
  b += std::string("\x01\x01", 2) + from + '\0' + std::string("\x01\x01", 2) + to + '\0';
  // After esm_class come protocol_id and priority_flag, then the empty schedule_delivery_time and
  // validity_period, each one NUL.
  b += std::string(1, char(esmClass)) + std::string(2, '\0') + std::string(2, '\0');
  // registered_delivery and replace_if_present are zero, and sm_default_msg_id follows
  // data_coding. sm_length is a single byte, so short_message here must stay under 256 bytes; TLVs
  // follow it.
  b += std::string(2, '\0') + char(dataCoding) + '\0' + char(sm.size()) + sm + tlvs;
  return std::vector<uint8_t>(b.begin(), b.end());
}

TEST(WebhookEvent, ReceiptsAndMOReadAsTheirJSONEvents) {
  const std::string receiptText =
      "id:smsc-9 sub:001 dlvrd:000 submit date:2612131000 done date:2612131001 stat:UNDELIV err:034 text:";
  // Each row pairs a body with only the event members it checks.
  struct Case {
    const char* name;
    std::vector<uint8_t> body;
    json expected;  // the members checked
  } cases[] = {
      {"receipt: numbers the other way round, state, error and dates",
       deliverSM("447700900002", "447700900001", 0x04, 0, receiptText),
       {{"type", "receipt"}, {"id", "smsc-9"}, {"from", "+447700900001"}, {"to", "+447700900002"},
        {"state", "UNDELIV"}, {"error", 34}, {"submitted_at", "2026-12-13T10:00:00Z"},
        {"done_at", "2026-12-13T10:01:00Z"}}},
      {"MO in UCS-2 with a surrogate pair", deliverSM("447700900555", "447700900100", 0, 8,
                                                      std::string("\x00G\x00r\x00\xfc\xd8\x3c\xdf\x89", 10)),
       {{"type", "mo"}, {"from", "+447700900555"}, {"to", "+447700900100"}, {"text", "Grü🎉"}}},
      {"MO with a user data header: the header is not text",
       deliverSM("447700900555", "447700900100", 0x40, 0, std::string("\x05\x00\x03\x07\x02\x01hello", 11)),
       {{"type", "mo"}, {"text", "hello"}}},
      {"MO in message_payload", deliverSM("447700900555", "447700900100", 0, 0, "",
                                          std::string("\x04\x24\x00\x05hello", 9)),
       {{"type", "mo"}, {"text", "hello"}, {"received_at", "2026-12-13T10:00:00Z"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    // The receipt's done_at and the MO's received_at are both expected from this fixed microsecond
    // time. The receipt row's dates come from its text.
    ASSERT_TRUE(messaging::webhookEventOf(c.body.data(), c.body.size(), 1797156000000000ULL, text));
    const json event = json::parse(text);
    // Members absent from a row's expected object are not compared, so rows can check just the
    // members they care about.
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(event[key], value) << key;
  }
  // Ten bytes end inside the source address, so parsing must fail and report false.
  const std::vector<uint8_t> cut(cases[0].body.begin(), cases[0].body.begin() + 10);
  std::string text;
  EXPECT_FALSE(messaging::webhookEventOf(cut.data(), cut.size(), 0, text));
}

TEST(WebhookEvent, AQueuedCallReadsBackAsItWasWritten) {
  const messaging::WebhookCall call{"web1", "https://example.com/cb?x=1", "{\"a\":\"é\"}", true};
  messaging::WebhookCall back;
  // Every field written, including the get flag and the non-ASCII body, must be read back
  // unchanged.
  ASSERT_TRUE(messaging::decodeWebhookCall(messaging::encodeWebhookCall(call), back));
  EXPECT_EQ(back.esme, call.esme);
  EXPECT_EQ(back.url, call.url);
  EXPECT_EQ(back.body, call.body);
  EXPECT_TRUE(back.get);
  // An object lacking the other members must be refused, and so must text that is not JSON.
  EXPECT_FALSE(messaging::decodeWebhookCall("{\"esme\":\"web1\"}", back));
  EXPECT_FALSE(messaging::decodeWebhookCall("not json", back));
}

}  // namespace
