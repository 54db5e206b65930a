/*
 * Tests the deliver_sm codec in isolation. Bodies are built with encodeDeliverSM from a
 * DeliverSMSpec and decoded back, and tables of cases check field values, malformed bodies that
 * must be refused, receipt reading, MO text extraction and response bodies. Each table case runs
 * under SCOPED_TRACE, so a failure names its case.
 */
#include "upstream/deliver_processing_codec.h"

#include <gtest/gtest.h>

#include <string>

#include "smpp/tlv.h"
#include "deliver_processing_test_util.h"

namespace {

using namespace relaytest;
using namespace std::string_literals;

// Turns octets into a std::string so binary values, NULs included, compare with EXPECT_EQ.
std::string str(std::span<const uint8_t> s) { return std::string(s.begin(), s.end()); }

// Every mandatory field must round-trip. TLVs must come back in order, including one with an empty
// value, and findTLV must find a present tag and report an absent one.
TEST(DeliverSMCodecTest, DecodesEveryField) {
  DeliverSMSpec spec;
  spec.serviceType = "CMT";
  spec.sourceTon = 5;
  spec.sourceNpi = 0;
  spec.source = "Sender";
  spec.destTon = 1;
  spec.destNpi = 9;
  spec.destination = "447700900123";
  spec.esmClass = 0x40;
  spec.dataCoding = 8;
  spec.shortMessage = {1, 2, 0, 3};
  appendTLV(spec.tlvs, 0x1801, {9, 8});
  appendTLV(spec.tlvs, SMPP::kTagMessageState, {});
  Bytes body = encodeDeliverSM(spec);

  SMPP::DeliverSMView v;
  ASSERT_TRUE(SMPP::decodeDeliverSM(body.data(), body.size(), v));
  EXPECT_EQ(v.service_type, "CMT");
  EXPECT_EQ(v.source_addr_ton, 5);
  EXPECT_EQ(v.source_addr, "Sender");
  EXPECT_EQ(v.dest_addr_npi, 9);
  EXPECT_EQ(v.destination_addr, "447700900123");
  EXPECT_EQ(v.esm_class, 0x40);
  EXPECT_EQ(v.data_coding, 8);
  EXPECT_EQ(str(v.short_message), "\1\2\0\3"s);
  // esm_class 0x40 sets only UDHI, so the PDU is not a receipt.
  EXPECT_FALSE(v.isReceipt());

  SMPP::TLVCursor cursor(v.tlvs);
  SMPP::TLVView tlv;
  ASSERT_TRUE(cursor.next(tlv));
  EXPECT_EQ(tlv.tag, 0x1801);
  EXPECT_EQ(str(tlv.value), "\x09\x08");
  ASSERT_TRUE(cursor.next(tlv));
  EXPECT_EQ(tlv.tag, SMPP::kTagMessageState);
  EXPECT_TRUE(tlv.value.empty());
  EXPECT_FALSE(cursor.next(tlv));
  EXPECT_TRUE(SMPP::findTLV(v.tlvs, SMPP::kTagMessageState, tlv));
  EXPECT_FALSE(SMPP::findTLV(v.tlvs, SMPP::kTagReceiptedMessageId, tlv));
}

TEST(DeliverSMCodecTest, RefusesBrokenBodies) {
  struct Case {
    const char* name;
    Bytes body;
    bool ok;
  };
  // Builds a valid body with text "hi", then applies one change, so each case differs from the
  // valid body in a single field.
  auto with = [](auto change) {
    DeliverSMSpec s;
    s.shortMessage = bytesOf("hi");
    change(s);
    return encodeDeliverSM(s);
  };
  Bytes valid = with([](DeliverSMSpec&) {});
  // sm_length says 2, one octet left.
  Bytes smBeyondBody(valid.begin(), valid.end() - 1);
  // One trailing zero octet after short_message is accepted, while two are refused.
  Bytes strayNul = valid;
  strayNul.push_back(0);
  Bytes twoStray = strayNul;
  twoStray.push_back(0);
  // cutTLVHeader ends after the tag and half of the length. cutTLVValue claims a 2-octet value but
  // holds only one.
  Bytes cutTLVHeader = valid;
  cutTLVHeader.insert(cutTLVHeader.end(), {0x04, 0x27, 0x00});
  Bytes cutTLVValue = valid;
  cutTLVValue.insert(cutTLVValue.end(), {0x04, 0x27, 0x00, 0x02, 0x01});
  // The field limits are checked at their edges: a 5-character service_type decodes and 6 does
  // not; a 20-digit source decodes and 21 does not.
  const Case cases[] = {
      {"valid", valid, true},
      {"stray NUL after short_message", strayNul, true},
      {"two stray octets", twoStray, false},
      {"empty body", {}, false},
      {"service_type fills its field", with([](DeliverSMSpec& s) { s.serviceType = "ABCDE"; }), true},
      {"service_type over its field", with([](DeliverSMSpec& s) { s.serviceType = "ABCDEF"; }), false},
      {"source fills its field", with([](DeliverSMSpec& s) { s.source = std::string(20, '1'); }), true},
      {"source over its field", with([](DeliverSMSpec& s) { s.source = std::string(21, '1'); }), false},
      {"destination over its field",
       with([](DeliverSMSpec& s) { s.destination = std::string(21, '1'); }), false},
      {"short_message beyond the body", smBeyondBody, false},
      {"TLV header cut", cutTLVHeader, false},
      {"TLV value cut", cutTLVValue, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SMPP::DeliverSMView v;
    EXPECT_EQ(SMPP::decodeDeliverSM(c.body.data(), c.body.size(), v), c.ok);
  }
  // No prefix that stops inside the mandatory fields decodes.
  const size_t mandatory = valid.size() - 2;  // up to and including sm_length
  for (size_t n = 0; n < mandatory; ++n) {
    SCOPED_TRACE(n);
    SMPP::DeliverSMView v;
    EXPECT_FALSE(SMPP::decodeDeliverSM(valid.data(), n, v));
  }
}

// Checks readReceipt over text and TLV combinations. The expected state 2 comes from stat:DELIVRD
// and 5 from stat:UNDELIV. An explicit message_state TLV overrides either.
TEST(DeliverSMCodecTest, ReceiptFromTextAndTLVs) {
  struct Case {
    const char* name;
    std::string text;
    Bytes tlvs;
    uint8_t esmClass;
    std::string id;
    uint8_t state;
    int32_t error;
    std::string doneDate;
  };
  const std::string full = receiptText("ABC123");
  const std::string noErr =
      "id:ABC123 sub:001 dlvrd:001 submit date:2401011200 done date:2401011201 stat:DELIVRD";
  auto tlv = [](uint16_t tag, Bytes value) {
    Bytes out;
    appendTLV(out, tag, value);
    return out;
  };
  auto cat = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // A complete text with err:7, so the error is 7 unless a well-formed network_error_code replaces
  // it.
  const std::string err7 = "id:A sub:1 dlvrd:1 submit date:1 done date:2 stat:UNDELIV err:7 text:";
  const Case cases[] = {
      {"text alone", full, {}, 0x04, "ABC123", 2, 0, "2401011201"},
      {"no err part: word search, id only from TLV", noErr, {}, 0x04, "", 2, 0, "2401011201"},
      {"no err part with receipted_message_id", noErr,
       tlv(SMPP::kTagReceiptedMessageId, bytesOf("XYZ"s + '\0')), 0x04, "XYZ", 2, 0, "2401011201"},
      {"receipted_message_id without NUL replaces the text id", full,
       tlv(SMPP::kTagReceiptedMessageId, bytesOf("77")), 0x04, "77", 2, 0, "2401011201"},
      {"the last receipted_message_id wins", full,
       cat(tlv(SMPP::kTagReceiptedMessageId, bytesOf("1")), tlv(SMPP::kTagReceiptedMessageId, bytesOf("2"))),
       0x04, "2", 2, 0, "2401011201"},
      {"message_state overrides the stat word", full, tlv(SMPP::kTagMessageState, {5}), 0x04,
       "ABC123", 5, 0, "2401011201"},
      {"empty message_state is ignored", full, tlv(SMPP::kTagMessageState, {}), 0x04, "ABC123", 2,
       0, "2401011201"},
      {"network_error_code 03 00 01", err7, tlv(SMPP::kTagNetworkErrorCode, {3, 0, 1}), 0x04, "A",
       5, 1, "2"},
      {"network_error_code 03 01 02", err7, tlv(SMPP::kTagNetworkErrorCode, {3, 1, 2}), 0x04, "A",
       5, 258, "2"},
      {"network_error_code of another type leaves err", err7,
       tlv(SMPP::kTagNetworkErrorCode, {1, 0, 1}), 0x04, "A", 5, 7, "2"},
      {"network_error_code of another length leaves err", err7,
       tlv(SMPP::kTagNetworkErrorCode, {3, 1}), 0x04, "A", 5, 7, "2"},
      {"no text at all", "", tlv(SMPP::kTagReceiptedMessageId, bytesOf("q")), 0x04, "q", 0, 0, ""},
      {"intermediate notification", full, {}, 0x20, "ABC123", 2, 0, "2401011201"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeliverSMSpec spec = receiptSpec(c.text, c.esmClass);
    spec.tlvs = c.tlvs;
    Bytes body = encodeDeliverSM(spec);
    SMPP::DeliverSMView v;
    ASSERT_TRUE(SMPP::decodeDeliverSM(body.data(), body.size(), v));
    EXPECT_TRUE(v.isReceipt());
    SMPP::Receipt r;
    // The preset id shows that readReceipt replaces it, including clearing it when nothing
    // supplies an id.
    r.messageId = "left over";
    SMPP::readReceipt(v, r);
    EXPECT_EQ(r.messageId, c.id);
    EXPECT_EQ(r.state, c.state);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.doneDate, c.doneDate);
  }
}

// Checks the routing text of an MO. The output is preset to "left over" to show that each call
// clears it first.
TEST(DeliverSMCodecTest, MOText) {
  struct Case {
    const char* name;
    uint8_t esmClass;
    uint8_t dataCoding;
    Bytes sm;
    std::string text;
  };
  // In the header cases the first octet is the header length. {3,0,1,9} strips four octets before
  // the UCS-2 "ST", and {9,...} claims more than the message holds, so the text is empty.
  const Case cases[] = {
      {"plain", 0, 0, bytesOf("KEYWORD"), "KEYWORD"},
      {"octets kept as they are", 0, 3, {'A', 0, 0xE9}, "A\0\xE9"s},
      {"user data header stripped", 0x40, 0, {5, 0, 3, 1, 2, 1, 'H', 'i'}, "Hi"},
      {"header is the whole message", 0x40, 0, {2, 0, 0}, ""},
      {"header longer than the message", 0x40, 0, {9, 0, 3, 'H'}, ""},
      {"UDHI on an empty message", 0x40, 0, {}, ""},
      {"header-like octets without UDHI", 0, 0, {5, 'x'}, "\5x"},
      {"UCS-2", 0, 8, {0, 'H', 0, 0xE9, 0x20, 0xAC}, "H\xC3\xA9\xE2\x82\xAC"},
      {"UCS-2 surrogate pair", 0, 8, {0xD8, 0x3D, 0xDE, 0x00}, "\xF0\x9F\x98\x80"},
      {"UCS-2 lone surrogate", 0, 8, {0xD8, 0x3D, 0, 'a'}, "\xEF\xBF\xBD" "a"},
      {"UCS-2 lone low surrogate", 0, 8, {0xDE, 0x00}, "\xEF\xBF\xBD"},
      {"UCS-2 odd last octet dropped", 0, 8, {0, 'O', 0, 'K', 0}, "OK"},
      {"UCS-2 after a stripped header", 0x40, 8, {3, 0, 1, 9, 0, 'S', 0, 'T'}, "ST"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeliverSMSpec spec;
    spec.esmClass = c.esmClass;
    spec.dataCoding = c.dataCoding;
    spec.shortMessage = c.sm;
    Bytes body = encodeDeliverSM(spec);
    SMPP::DeliverSMView v;
    ASSERT_TRUE(SMPP::decodeDeliverSM(body.data(), body.size(), v));
    std::string text = "left over";
    SMPP::extractMOText(v, text);
    EXPECT_EQ(text, c.text);
  }
}

// Checks the response body: 1 octet without an echo, 5 plus the value length with one, and 5 for
// an empty value.
TEST(DeliverSMCodecTest, ResponseBody) {
  uint8_t out[SMPP::kDeliverSMRespMaxBody];
  EXPECT_EQ(SMPP::buildDeliverSMResp(out, nullptr), 1u);
  EXPECT_EQ(out[0], 0);

  const uint8_t value[] = {0xDE, 0xAD, 0xBE, 0xEF};
  SMPP::TLVView echo{SMPP::kTagMOCorrelation, value};
  ASSERT_EQ(SMPP::buildDeliverSMResp(out, &echo), 9u);
  // The bytes are the NUL, tag 0x1801 big-endian, length 0x0004, then the value copied unchanged.
  EXPECT_EQ(Bytes(out, out + 9), (Bytes{0, 0x18, 0x01, 0, 4, 0xDE, 0xAD, 0xBE, 0xEF}));

  SMPP::TLVView empty{SMPP::kTagMOCorrelation, {}};
  ASSERT_EQ(SMPP::buildDeliverSMResp(out, &empty), 5u);
  EXPECT_EQ(Bytes(out, out + 5), (Bytes{0, 0x18, 0x01, 0, 0}));
}

}  // namespace
