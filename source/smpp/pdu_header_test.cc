/*
 * Tests the header codec. The cases cover each framing boundary of extractFrame, an encode and
 * extract round trip against a fixed octet pattern, and the exact trace text, including the blank
 * fields left by unknown names. A final test checks that every request with a response counterpart
 * names it with a Resp suffix. The header() helper builds a bare 16-octet header with status zero,
 * which the framing cases then cut short or pad.
 */
#include "smpp/pdu_header.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// command_length is written as given and need not match the buffer size, which is how the cases
// fake short, oversized and undersized frames.
std::vector<uint8_t> header(uint32_t length, uint32_t id = SMPP::ENQUIRE_LINK, uint32_t seq = 1) {
  std::vector<uint8_t> b(16);
  SMPP::writeU32(b.data(), length);
  SMPP::writeU32(b.data() + 4, id);
  SMPP::writeU32(b.data() + 8, 0);
  SMPP::writeU32(b.data() + 12, seq);
  return b;
}

}  // namespace

TEST(PDUHeader, FrameLimits) {
  struct Case {
    const char* name;
    uint32_t commandLength;
    size_t buffered;
    SMPP::FrameResult expected;
  } cases[] = {
      {"short header", 16, 15, SMPP::FrameResult::NeedMore},
      {"bare header", 16, 16, SMPP::FrameResult::Ok},
      {"largest accepted", 66560, 66560, SMPP::FrameResult::Ok},
      {"largest, partial", 66560, 66559, SMPP::FrameResult::NeedMore},
      {"one over the limit", 66561, 16, SMPP::FrameResult::Invalid},
      {"huge", 0xffffffff, 16, SMPP::FrameResult::Invalid},
      {"below header", 15, 16, SMPP::FrameResult::Invalid},
      {"zero", 0, 16, SMPP::FrameResult::Invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> buf = header(c.commandLength);
    // resize cuts the header to 15 octets for the short case and zero-pads it for the long ones,
    // so only the announced length and the buffered count vary between cases.
    buf.resize(c.buffered, 0);
    SMPP::PDUHeader h;
    EXPECT_EQ(SMPP::extractFrame(buf.data(), buf.size(), h), c.expected);
  }
}

TEST(PDUHeader, EncodeThenExtractRoundTrip) {
  // 20 octets hold the 16-octet header plus the 4-octet body it announces, so extractFrame sees
  // the whole PDU and returns Ok rather than NeedMore.
  uint8_t buf[20] = {};
  SMPP::encodeHeader(buf, 4, SMPP::SUBMIT_SM_RESP, SMPP::ESME_RTHROTTLED, 0x01020304);
  // The octets are big-endian: length 20, the response bit in the top octet of the id, status
  // 0x58, then the sequence octets 1 to 4 in order.
  const uint8_t expected[16] = {0, 0, 0, 20, 0x80, 0, 0, 4, 0, 0, 0, 0x58, 1, 2, 3, 4};
  EXPECT_EQ(0, memcmp(buf, expected, 16));
  SMPP::PDUHeader h;
  ASSERT_EQ(SMPP::extractFrame(buf, sizeof buf, h), SMPP::FrameResult::Ok);
  EXPECT_EQ(h.commandLength, 20u);
  EXPECT_EQ(h.bodyLength(), 4u);
  EXPECT_EQ(h.commandId, SMPP::SUBMIT_SM_RESP);
  EXPECT_EQ(h.commandStatus, 0x58u);
  EXPECT_EQ(h.sequenceNumber, 0x01020304u);
}

TEST(PDUHeader, TraceText) {
  char out[128];
  SMPP::formatPDUTrace(out, sizeof out, 0x10, SMPP::ENQUIRE_LINK, 0, 7);
  EXPECT_STREQ(out, "0x0010 0x00000015 0x0000 0x0007 EnquireLink ESME_ROK");
  SMPP::formatPDUTrace(out, sizeof out, 0, SMPP::SUBMIT_SM_RESP, SMPP::ESME_RTHROTTLED, 0x12345);
  // An unnamed status leaves an empty last field after its separating space, and the sequence
  // prints five digits despite the four-digit width.
  EXPECT_STREQ(out, "0x0000 0x80000004 0x0058 0x12345 SubmitSMResp ");
  SMPP::formatPDUTrace(out, sizeof out, 0x20, 0x1234, 5, 1);
  // An unknown command id gives an empty name, hence the two spaces before the status name.
  EXPECT_STREQ(out, "0x0020 0x00001234 0x0005 0x0001  ESME_RALYBND");
}

TEST(PDUHeader, EveryKnownCommandHasItsResponseName) {
  // Request ids that have a _RESP enumerator. OUTBIND and ALERT_NOTIFICATION have none, so they
  // are checked separately below.
  const uint32_t requests[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x15,
                               0x21, 0x103, 0x111, 0x112, 0x113};
  for (uint32_t id : requests) {
    SCOPED_TRACE(id);
    std::string req = SMPP::commandName(id);
    std::string resp = SMPP::commandName(id | SMPP::kResponseBit);
    ASSERT_FALSE(req.empty());
    EXPECT_EQ(resp, req + "Resp");
  }
  EXPECT_STREQ(SMPP::commandName(SMPP::OUTBIND), "Outbind");
  EXPECT_STREQ(SMPP::commandName(SMPP::ALERT_NOTIFICATION), "AlertNotification");
  EXPECT_STREQ(SMPP::commandName(SMPP::GENERIC_NACK), "GenericNack");
  // ALERT_NOTIFICATION with the response bit set is not a named command, so its name is empty.
  EXPECT_STREQ(SMPP::commandName(0x80000102), "");
}
