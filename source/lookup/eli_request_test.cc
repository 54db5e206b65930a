/*
 * Pins the exact compact, key-sorted request body for a sample submission. It checks that the
 * schedule time and TLVs appear only when set and that a zero validity period still prints. It
 * also checks that text which is not UTF-8 is re-encoded one code point per octet, while TLV
 * lengths keep the raw octet count.
 */
#include "lookup/eli_request.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

// The sample has no schedule time and no TLVs, so neither member appears in the expected body.
SMPP::T_SubmitSM sample() {
  SMPP::T_SubmitSM s;
  s.service_type = "CMT";
  s.source_addr_ton = 5;
  s.source_addr_npi = 0;
  s.source_addr = "Shop";
  s.dest_addr_ton = 1;
  s.dest_addr_npi = 1;
  s.destination_addr = "447700900123";
  s.esm_class = 0x40;
  s.protocol_id = 0;
  s.priority_flag = 1;
  s.validity_period = 1767225600000000ULL;  // 2026-01-01T00:00:00Z
  s.registered_delivery = 1;
  s.data_coding = 8;
  s.short_message = {0, 255, 65};
  return s;
}

}  // namespace

// Compared as a whole string, so any change to key order, spacing or member choice breaks this
// test.
TEST(ELIRequest, BodyIsCompactWithMembersInByteOrder) {
  EXPECT_EQ(buildELIRequestBody("alice", "10.0.0.1", sample(), 0),
            "{\"ipaddr\":\"10.0.0.1\",\"submitsm\":{\"data_coding\":8,\"dest_addr_npi\":1,"
            "\"dest_addr_ton\":1,\"destination_addr\":\"447700900123\",\"esm_class\":64,"
            "\"priority_flag\":1,\"protocol_id\":0,\"registered_delivery\":1,"
            "\"replace_if_present_flag\":0,\"service_type\":\"CMT\",\"short_message\":[0,255,65],"
            "\"sm_default_msg_id\":0,\"source_addr\":\"Shop\",\"source_addr_npi\":0,"
            "\"source_addr_ton\":5,\"validity_period\":\"2026-01-01T00:00:00\"},"
            "\"systemid\":\"alice\",\"type\":0}");
}

TEST(ELIRequest, ScheduleAndTLVsOnlyWhenPresent) {
  SMPP::T_SubmitSM s = sample();
  // 61 seconds past the sample's validity time, so it prints one minute and one second later.
  s.schedule_delivery_time = 1767225661000000ULL;
  s.validity_period = 0;
  s.tlvs.push_back({0x0204, {0x00, 0x07}});
  s.tlvs.push_back({0x1403, {'o', 'k'}});
  nlohmann::json j = nlohmann::json::parse(buildELIRequestBody("a", "b", s, 0));
  EXPECT_EQ(j["submitsm"]["schedule_delivery_time"], "2026-01-01T00:01:01");
  EXPECT_EQ(j["submitsm"]["validity_period"], "1970-01-01T00:00:00");
  ASSERT_EQ(j["submitsm"]["tlvs"].size(), 2u);
  EXPECT_EQ(j["submitsm"]["tlvs"][0].dump(),
            "{\"length\":2,\"tag\":516,\"value\":\"\\u0000\\u0007\"}");
  EXPECT_EQ(j["submitsm"]["tlvs"][1]["value"], "ok");
}

// Octets that are not UTF-8 travel one code point per octet, so the
// document still serialises and nothing is lost.
TEST(ELIRequest, TextsThatAreNotUTF8StillMakeValidJSON) {
  // Each case pairs an input with the bytes jsonSafeText must return.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},              // valid UTF-8 stays
      {"\xFF\x41", "\xC3\xBF\x41"},                // 0xFF -> U+00FF
      {"\xC3", "\xC3\x83"},                        // cut sequence
      {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80"},  // surrogate
      {"\xC0\xAF", "\xC3\x80\xC2\xAF"},            // overlong
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(jsonSafeText(c.in), c.out);
  }
  SMPP::T_SubmitSM s = sample();
  // FE and FF are never valid leads, so the source address takes the one-code-point-per-octet
  // path.
  s.source_addr = "\xFE\xFF";
  s.tlvs.push_back({0x1500, {0x80, 0x81}});
  std::string body = buildELIRequestBody("sys\xFF", "1.2.3.4", s, 0);
  nlohmann::json j = nlohmann::json::parse(body);
  // The length stays 2 although the encoded value is four octets, which is how the service can
  // tell that the value was re-encoded.
  EXPECT_EQ(j["submitsm"]["tlvs"][0]["length"], 2);
  EXPECT_EQ(j["submitsm"]["tlvs"][0]["value"], "\xC2\x80\xC2\x81");
  // The system id is re-encoded too: its FF becomes C3 BF.
  EXPECT_EQ(j["systemid"], "sys\xC3\xBF");
}
