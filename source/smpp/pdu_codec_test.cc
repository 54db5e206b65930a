/*
 * Tests the SMPP codec's decoding, encoding and framing of bind, submit_sm, data_sm, response and
 * receipt bodies against octets built and read by two small helpers that never call the codec.
 * Bytes writes C-octet strings, single octets, big-endian 16-bit values and tag-length-value
 * entries. Reader reads them back and flags any read past the end, so a body that is short or has
 * extra octets fails atEnd. Every call that takes a clock gets kNowUs, so relative times, default
 * validity and past-time checks resolve to exact microsecond values. The relay path is checked
 * against the codec path: forwarding a read view must yield the same octets as decoding the body
 * and encoding the record.
 */
#include "smpp/pdu_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// 2025-01-01 12:00:00.250 UTC, the decode time of every case.
constexpr uint64_t kNowUs = 1735732800250000ULL;
// kNowUs with its 250 ms fraction dropped. Relative and absolute times in the cases resolve to
// whole seconds measured from this value, while an empty validity field becomes kNowUs plus one
// day with the fraction kept.
constexpr uint64_t kNowWholeUs = 1735732800000000ULL;

// Writes bodies octet by octet, independently of the codec.
struct Bytes {
  // Octets written so far; tests hand v.data() and v.size() to the codec.
  std::vector<uint8_t> v;
  // Writes the characters followed by one NUL, as SMPP string fields are framed. A NUL inside s is
  // written as it stands, ahead of the closing one.
  Bytes& c(const std::string& s) {
    v.insert(v.end(), s.begin(), s.end());
    v.push_back(0);
    return *this;
  }
  // Like c without the closing NUL; used for fixed octets and for strings deliberately left
  // unterminated.
  Bytes& raw(const std::string& s) {
    v.insert(v.end(), s.begin(), s.end());
    return *this;
  }
  Bytes& u8(uint8_t x) {
    v.push_back(x);
    return *this;
  }
  // Big-endian, high octet first, so 0x0424 is written as 04 then 24.
  Bytes& u16(uint16_t x) {
    v.push_back(uint8_t(x >> 8));
    v.push_back(uint8_t(x));
    return *this;
  }
  // The length field counts value octets only, not the four-octet header, matching how the decoder
  // walks a TLV list.
  Bytes& tlv(uint16_t tag, const std::string& value) {
    u16(tag).u16(uint16_t(value.size()));
    return raw(value);
  }
};

// Reads bodies the codec built, independently of the codec. Every read past
// the end records a failure instead of reading.
struct Reader {
  const uint8_t* p;
  size_t n;
  // Offset of the next unread octet; it never grows past n, because every read checks the
  // remaining room first.
  size_t pos = 0;
  // Sticky: once set, atEnd stays false for the rest of this Reader's life.
  bool overrun = false;
  Reader(const uint8_t* data, size_t size) : p(data), n(size) {}
  uint8_t u8() {
    // Past the end, this sets overrun and yields 0, so a chain of reads can go on and be judged
    // once through atEnd.
    if (pos >= n) return overrun = true, 0;
    return p[pos++];
  }
  uint16_t u16() {
    // The high octet is read in its own statement because the two operands of | are unsequenced;
    // reading both inside one expression could swap them.
    uint16_t hi = u8();
    return uint16_t((hi << 8) | u8());
  }
  // Reads up to the next NUL and consumes it. With no NUL before the end it returns what it read
  // and sets overrun, so an unterminated string never passes as complete.
  std::string c() {
    std::string s;
    while (pos < n && p[pos] != 0) s.push_back(char(p[pos++]));
    if (pos >= n) return overrun = true, s;
    ++pos;
    return s;
  }
  std::string bytes(size_t count) {
    // n - pos cannot underflow because pos never exceeds n; comparing this way also keeps pos +
    // count from overflowing.
    if (n - pos < count) return overrun = true, std::string();
    std::string s(reinterpret_cast<const char*>(p + pos), count);
    pos += count;
    return s;
  }
  // True only when every read stayed in bounds and all n octets were consumed, so bodies that are
  // short and bodies that are too long both fail.
  bool atEnd() const { return !overrun && pos == n; }
};

// Variable fields of a submit_sm body. The defaults make a valid message with empty schedule and
// validity; the octets submitBody writes itself never change.
struct SubmitFields {
  std::string serviceType = "CMT";
  std::string source = "4915112345";
  std::string destination = "4917698765";
  uint8_t esmClass = 0x40;
  std::string schedule;
  std::string validity;
  uint8_t registeredDelivery = 1;
  std::string message = "hello";
};

// Layout: service_type, source ton 1, npi 1 and address, destination ton 2, npi 3 and address,
// esm_class, protocol_id 0x7F, priority 2, schedule, validity, registered_delivery,
// replace_if_present 1, data_coding 8, sm_default_msg_id 9, one length octet and the message. The
// length is the size cast to 8 bits, so messages here stay under 256.
Bytes submitBody(const SubmitFields& f) {
  Bytes b;
  b.c(f.serviceType).u8(1).u8(1).c(f.source).u8(2).u8(3).c(f.destination).u8(f.esmClass);
  b.u8(0x7F).u8(2).c(f.schedule).c(f.validity).u8(f.registeredDelivery).u8(1).u8(8).u8(9);
  b.u8(uint8_t(f.message.size())).raw(f.message);
  return b;
}

// Turns octets into a string, so gtest shows mismatches as text and binary values compare with
// embedded NULs intact.
std::string text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

}  // namespace

// The maximum counts the NUL: a maximum of 6 allows five characters, so a NUL at offset 6 is one
// too far. A failure must leave both out and position as they were, which the "untouched" sentinel
// and the start position check.
TEST(PDUCodec, ReadCString) {
  struct Case {
    const char* name;
    std::string body;
    size_t start;
    size_t maxSize;
    bool ok;
    std::string expected;
    size_t next;
  } cases[] = {
      {"plain", std::string("abc\0x", 5), 0, 6, true, "abc", 4},
      {"empty string", std::string("\0", 1), 0, 1, true, "", 1},
      {"NUL at the last allowed octet", std::string("abcde\0", 6), 0, 6, true, "abcde", 6},
      {"NUL one past the maximum", std::string("abcdef\0", 7), 0, 6, false, "", 0},
      {"no NUL before the end", "abc", 0, 6, false, "", 0},
      {"from the middle", std::string("ab\0cd\0", 6), 3, 6, true, "cd", 6},
      {"position at the end", std::string("ab\0", 3), 3, 6, false, "", 3},
      {"position past the end", std::string("ab\0", 3), 9, 6, false, "", 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t position = c.start;
    std::string out = "untouched";
    bool ok = SMPP::readCString(reinterpret_cast<const uint8_t*>(c.body.data()), c.body.size(),
                                position, out, c.maxSize);
    ASSERT_EQ(ok, c.ok);
    EXPECT_EQ(out, c.ok ? c.expected : "untouched");
    EXPECT_EQ(position, c.ok ? c.next : c.start);
  }
}

// Decodes every field of a default body followed by two TLVs. The empty schedule decodes to 0,
// meaning immediate, and the empty validity to kNowUs plus one day; TLVs come back in received
// order with raw values.
TEST(PDUCodec, DecodeSubmitSMFields) {
  SubmitFields f;
  Bytes b = submitBody(f);
  // A two-octet value with a leading zero checks that TLV values are kept as binary and not cut at
  // a NUL.
  b.tlv(0x020C, std::string("\x00\x07", 2)).tlv(0x0424, "payload");
  SMPP::T_SubmitSM s;
  uint32_t status = 0;
  ASSERT_TRUE(SMPP::decodeSubmitSM(SMPP::SUBMIT_SM, b.v.data(), b.v.size(), s, true, status, kNowUs));
  EXPECT_EQ(s.service_type, "CMT");
  EXPECT_EQ(s.source_addr_ton, 1);
  EXPECT_EQ(s.source_addr_npi, 1);
  EXPECT_EQ(s.source_addr, "4915112345");
  EXPECT_EQ(s.dest_addr_ton, 2);
  EXPECT_EQ(s.dest_addr_npi, 3);
  EXPECT_EQ(s.destination_addr, "4917698765");
  EXPECT_EQ(s.esm_class, 0x40);
  EXPECT_EQ(s.protocol_id, 0x7F);
  EXPECT_EQ(s.priority_flag, 2);
  EXPECT_EQ(s.schedule_delivery_time, 0u);
  EXPECT_EQ(s.validity_period, kNowUs + 86400000000ULL);
  EXPECT_EQ(s.registered_delivery, 1);
  EXPECT_EQ(s.replace_if_present_flag, 1);
  EXPECT_EQ(s.data_coding, 8);
  EXPECT_EQ(s.sm_default_msg_id, 9);
  EXPECT_EQ(text(s.short_message), "hello");
  ASSERT_EQ(s.tlvs.size(), 2u);
  EXPECT_EQ(s.tlvs[0].tag, 0x020C);
  EXPECT_EQ(text(s.tlvs[0].value), std::string("\x00\x07", 2));
  EXPECT_EQ(s.tlvs[1].tag, 0x0424);
  EXPECT_EQ(text(s.tlvs[1].value), "payload");
}

// Each case decodes one body under a chosen past-time policy and checks result and status. The
// expected status is 0x45 for layout failures and also after every successful decode; 0x61 marks a
// past or unparsable absolute schedule and 0x62 a past validity, both only when past times are
// rejected.
TEST(PDUCodec, DecodeSubmitSMCases) {
  // Builds the default body with one field changed by the given callback.
  auto with = [](auto change) {
    SubmitFields f;
    change(f);
    return submitBody(f);
  };
  struct Case {
    const char* name;
    Bytes body;
    bool rejectPast;
    bool ok;
    uint32_t status;
    uint64_t schedule;  // checked when ok
    uint64_t validity;  // checked when ok
  } cases[] = {
      {"plain", with([](SubmitFields&) {}), true, true, 0x45, 0, kNowUs + 86400000000ULL},
      {"one trailing NUL is ignored", with([](SubmitFields&) {}).u8(0), true, true, 0x45, 0,
       kNowUs + 86400000000ULL},
      {"two trailing NULs are a broken TLV", with([](SubmitFields&) {}).u8(0).u8(0), true, false,
       0x45, 0, 0},
      {"one trailing non-NUL octet", with([](SubmitFields&) {}).u8(1), true, false, 0x45, 0, 0},
      {"TLV cut short", with([](SubmitFields&) {}).u16(0x0424).u16(5).raw("abc"), true, false,
       0x45, 0, 0},
      {"destination of 20 digits",
       with([](SubmitFields& f) { f.destination = std::string(20, '9'); }), true, true, 0x45, 0,
       kNowUs + 86400000000ULL},
      {"destination of 21 digits",
       with([](SubmitFields& f) { f.destination = std::string(21, '9'); }), true, false, 0x45, 0, 0},
      {"service_type too long", with([](SubmitFields& f) { f.serviceType = "ABCDEF"; }), true,
       false, 0x45, 0, 0},
      {"short message beyond the body",
       [] {
         // Drops the last message octet, so sm_length 5 claims one octet more than the four left.
         Bytes b = submitBody(SubmitFields());
         b.v.pop_back();
         return b;
       }(),
       true, false, 0x45, 0, 0},
      {"relative schedule of one hour",
       with([](SubmitFields& f) { f.schedule = "000000010000000R"; }), true, true, 0x45,
       kNowWholeUs + 3600000000ULL, kNowUs + 86400000000ULL},
      {"relative zero is now, not the past",
       with([](SubmitFields& f) { f.schedule = "000000000000000R"; }), true, true, 0x45,
       kNowWholeUs, kNowUs + 86400000000ULL},
      {"unparsable relative time is immediate", with([](SubmitFields& f) { f.schedule = "xR"; }),
       true, true, 0x45, kNowWholeUs, kNowUs + 86400000000ULL},
      {"absolute schedule one minute ago",
       with([](SubmitFields& f) { f.schedule = "250101115900000+"; }), true, false, 0x61, 0, 0},
      {"absolute schedule one minute ago, past allowed",
       with([](SubmitFields& f) { f.schedule = "250101115900000+"; }), false, true, 0x45,
       kNowWholeUs - 60000000ULL, kNowUs + 86400000000ULL},
      {"absolute schedule at the decode second",
       with([](SubmitFields& f) { f.schedule = "250101120000000+"; }), true, true, 0x45,
       kNowWholeUs, kNowUs + 86400000000ULL},
      {"unparsable absolute schedule", with([](SubmitFields& f) { f.schedule = "garbage"; }), true,
       false, 0x61, 0, 0},
      {"unparsable absolute schedule, past allowed",
       with([](SubmitFields& f) { f.schedule = "garbage"; }), false, true, 0x45, 0,
       kNowUs + 86400000000ULL},
      {"schedule with quarter hours ahead",
       with([](SubmitFields& f) { f.schedule = "250101140000004+"; }), true, true, 0x45,
       kNowWholeUs + 3600000000ULL, kNowUs + 86400000000ULL},
      {"schedule with quarter hours behind",
       with([](SubmitFields& f) { f.schedule = "250101120000004-"; }), true, true, 0x45,
       kNowWholeUs + 3600000000ULL, kNowUs + 86400000000ULL},
      {"validity in the past",
       with([](SubmitFields& f) { f.validity = "241231120000000+"; }), true, false, 0x62, 0, 0},
      {"validity in the past, past allowed",
       with([](SubmitFields& f) { f.validity = "241231120000000+"; }), false, true, 0x45, 0,
       kNowWholeUs - 86400000000ULL},
      {"relative validity of two days",
       with([](SubmitFields& f) { f.validity = "000002000000000R"; }), true, true, 0x45, 0,
       kNowWholeUs + 2 * 86400000000ULL},
      {"past schedule is reported before past validity",
       with([](SubmitFields& f) {
         // Both times are long past, and the expected 0x61 rather than 0x62 shows the schedule is
         // judged first.
         f.schedule = "200101000000000+";
         f.validity = "200101000000000+";
       }),
       true, false, 0x61, 0, 0},
      {"broken TLV wins over a past time",
       with([](SubmitFields& f) { f.schedule = "200101000000000+"; }).u8(0).u8(0), true, false,
       0x45, 0, 0},
      {"time field without NUL within 17 octets",
       with([](SubmitFields& f) { f.schedule = "250101120000000+0"; }), true, false, 0x45, 0, 0},
  };
  // Traced values: a relative schedule with hour field 01 gives kNowWholeUs plus 3600 s; hour 14
  // with offset 004+ is four quarter hours ahead of UTC and hour 12 with 004- one hour behind, so
  // both land one hour after the decode second. One trailing NUL is skipped, but two are read as a
  // TLV header shorter than four octets. A 16-character time plus an extra digit and its NUL
  // exceeds the 17-octet field limit.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SMPP::T_SubmitSM s;
    uint32_t status = 0;
    bool ok = SMPP::decodeSubmitSM(SMPP::SUBMIT_SM, c.body.v.data(), c.body.v.size(), s,
                                   c.rejectPast, status, kNowUs);
    ASSERT_EQ(ok, c.ok);
    EXPECT_EQ(status, c.status);
    // The record's contents are only checked after a successful decode.
    if (!ok) continue;
    // None of these bodies carries a TLV; a single trailing NUL must not turn into one.
    EXPECT_TRUE(s.tlvs.empty());
    EXPECT_EQ(s.schedule_delivery_time, c.schedule);
    EXPECT_EQ(s.validity_period, c.validity);
  }
}

// Every proper prefix of a valid body, from empty up to one octet short, must be refused with
// 0x45; this covers a cut inside each field, the message included.
TEST(PDUCodec, DecodeSubmitSMRefusesEveryTruncation) {
  Bytes b = submitBody(SubmitFields());
  for (size_t length = 0; length < b.v.size(); ++length) {
    SCOPED_TRACE(length);
    // A copy of exactly the prefix, so a read past it is caught by ASan.
    std::vector<uint8_t> prefix(b.v.begin(), b.v.begin() + length);
    SMPP::T_SubmitSM s;
    uint32_t status = 0;
    EXPECT_FALSE(SMPP::decodeSubmitSM(SMPP::SUBMIT_SM, prefix.data(), prefix.size(), s, true,
                                      status, kNowUs));
    EXPECT_EQ(status, 0x45u);
  }
}

// A data_sm body has no protocol_id, priority, times, replace flag, default message id or short
// message: esm_class is followed by registered_delivery and data_coding, then TLVs only. Fields it
// lacks must come back as 0 or empty, and validity still defaults to kNowUs plus one day.
TEST(PDUCodec, DecodeDataSM) {
  Bytes b;
  b.c("").u8(5).u8(0).c("Shop").u8(1).u8(1).c("4917698765").u8(0x03).u8(0x11).u8(0x08);
  b.tlv(0x0424, "payload text").tlv(0x0204, std::string("\x00\x01", 2));
  SMPP::T_SubmitSM s;
  // Values a previous decode left behind must not survive.
  s.protocol_id = 9;
  s.priority_flag = 9;
  s.replace_if_present_flag = 9;
  s.sm_default_msg_id = 9;
  s.schedule_delivery_time = 9;
  s.short_message = {1, 2, 3};
  // A stale TLV must be replaced, not appended to, so exactly two remain afterwards.
  s.tlvs.push_back({0x1111, {}});
  uint32_t status = 0;
  ASSERT_TRUE(SMPP::decodeSubmitSM(SMPP::DATA_SM, b.v.data(), b.v.size(), s, true, status, kNowUs));
  EXPECT_EQ(s.service_type, "");
  EXPECT_EQ(s.source_addr_ton, 5);
  EXPECT_EQ(s.source_addr, "Shop");
  EXPECT_EQ(s.destination_addr, "4917698765");
  EXPECT_EQ(s.esm_class, 0x03);
  EXPECT_EQ(s.registered_delivery, 0x11);
  EXPECT_EQ(s.data_coding, 0x08);
  EXPECT_EQ(s.protocol_id, 0);
  EXPECT_EQ(s.priority_flag, 0);
  EXPECT_EQ(s.replace_if_present_flag, 0);
  EXPECT_EQ(s.sm_default_msg_id, 0);
  EXPECT_EQ(s.schedule_delivery_time, 0u);
  EXPECT_EQ(s.validity_period, kNowUs + 86400000000ULL);
  EXPECT_TRUE(s.short_message.empty());
  ASSERT_EQ(s.tlvs.size(), 2u);
  EXPECT_EQ(s.tlvs[0].tag, 0x0424);
  EXPECT_EQ(text(s.tlvs[0].value), "payload text");
  EXPECT_EQ(s.tlvs[1].tag, 0x0204);

  // The submit_sm layout read as data_sm leaves octets that are no TLV list.
  Bytes asSubmit = submitBody(SubmitFields());
  // Traced: after esm_class 0x40, protocol_id 0x7F and priority 2 are read as registered_delivery
  // and data_coding. The 12 octets left start 00 00 01 01, a TLV with tag 0 and length 257 where
  // only 8 value octets remain.
  EXPECT_FALSE(SMPP::decodeSubmitSM(SMPP::DATA_SM, asSubmit.v.data(), asSubmit.v.size(), s, true,
                                    status, kNowUs));
  EXPECT_EQ(status, 0x45u);
}

// Only SUBMIT_SM and DATA_SM are decoded; any other id returns false and leaves status as it was.
// DELIVER_SM is refused here although its body has the submit_sm layout.
TEST(PDUCodec, DecodeSubmitSMOtherCommandsLeaveStatusAlone) {
  Bytes b = submitBody(SubmitFields());
  for (uint32_t id : {uint32_t(SMPP::DELIVER_SM), uint32_t(SMPP::SUBMIT_SM_RESP),
                      uint32_t(SMPP::SUBMIT_MULTI), uint32_t(0)}) {
    SCOPED_TRACE(id);
    SMPP::T_SubmitSM s;
    uint32_t status = 1234;
    EXPECT_FALSE(SMPP::decodeSubmitSM(id, b.v.data(), b.v.size(), s, true, status, kNowUs));
    EXPECT_EQ(status, 1234u);
  }
}

// The largest PDU the framing accepts decodes whole; one octet more is refused
// before anything is read.
TEST(PDUCodec, LargestFrameDecodes) {
  Bytes body = submitBody(SubmitFields());
  // Sized so that header, body, two TLV headers of 4 octets each and the payload add up to exactly
  // kMaxPDULength. The payload is split over two TLVs because one TLV length holds at most 65535.
  const size_t payload = SMPP::kMaxPDULength - SMPP::kHeaderLength - body.v.size() - 8;
  body.tlv(0x0424, std::string(65000, 'x')).tlv(0x1501, std::string(payload - 65000, 'y'));
  std::vector<uint8_t> frame(SMPP::kHeaderLength);
  SMPP::encodeHeader(frame.data(), uint32_t(body.v.size()), SMPP::SUBMIT_SM, 0, 7);
  frame.insert(frame.end(), body.v.begin(), body.v.end());
  // The total comes to 66560 octets, which ties kMaxPDULength to that value.
  ASSERT_EQ(frame.size(), 66560u);

  SMPP::PDUHeader h;
  // extractFrame fills h, whose commandId and bodyLength then drive the decode.
  ASSERT_EQ(SMPP::extractFrame(frame.data(), frame.size(), h), SMPP::FrameResult::Ok);
  SMPP::T_SubmitSM s;
  uint32_t status = 0;
  ASSERT_TRUE(SMPP::decodeSubmitSM(h.commandId, frame.data() + SMPP::kHeaderLength, h.bodyLength(),
                                   s, true, status, kNowUs));
  ASSERT_EQ(s.tlvs.size(), 2u);
  EXPECT_EQ(s.tlvs[1].value.size(), payload - 65000);

  // One extra octet, with the first four octets, the SMPP command_length, raised to match, so the
  // frame's only fault is its size.
  frame.push_back(0);
  SMPP::writeU32(frame.data(), 66561);
  EXPECT_EQ(SMPP::extractFrame(frame.data(), frame.size(), h), SMPP::FrameResult::Invalid);
}

// The relay forwards a submission from its view: the same octets as decoding
// it and encoding the record, with the received octets kept where nothing
// changes.
TEST(PDUCodec, ForwardedBodyIsTheEncodedRecord) {
  auto withFields = [](auto change) {
    SubmitFields f;
    change(f);
    return submitBody(f);
  };
  // A data_sm body with one message_payload TLV; it is decoded as data_sm and must forward as a
  // submit_sm.
  Bytes dataSM;
  dataSM.c("").u8(5).u8(0).c("Shop").u8(1).u8(1).c("4917698765").u8(0x03).u8(0x11).u8(0x08);
  dataSM.tlv(0x0424, "payload text");
  struct Case {
    const char* name;
    Bytes body;
    bool dataSM;
  } cases[] = {
      {"plain, no times", submitBody(SubmitFields()), false},
      {"relative validity", withFields([](SubmitFields& f) { f.validity = "000001000000000R"; }), false},
      {"absolute schedule with offset",
       withFields([](SubmitFields& f) { f.schedule = "250102120000004+"; }), false},
      {"TLVs kept in order", Bytes(submitBody(SubmitFields())).tlv(0x020C, std::string("\x00\x07", 2)).tlv(0x1501, "x"),
       false},
      {"stray NUL dropped", Bytes(submitBody(SubmitFields())).u8(0), false},
      {"empty short message", withFields([](SubmitFields& f) { f.message.clear(); }), false},
      {"data_sm becomes a submit_sm", dataSM, true},
  };
  // For each body, decoding to a record and encoding with isDataSM false must give the same octets
  // as reading a view, resolving its times against the same clock and forwarding it. For the
  // data_sm case this means forwarding also rewrites into the submit_sm layout.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t commandId = c.dataSM ? SMPP::DATA_SM : SMPP::SUBMIT_SM;
    SMPP::T_SubmitSM record;
    uint32_t status = 0;
    ASSERT_TRUE(SMPP::decodeSubmitSM(commandId, c.body.v.data(), c.body.v.size(), record, true,
                                     status, kNowUs));
    std::vector<uint8_t> encoded(SMPP::kBodyBufferSize);
    // encodeSubmitSM returns 0 when it cannot build the body, which leaves encoded empty and fails
    // the next check.
    encoded.resize(SMPP::encodeSubmitSM(record, false, encoded.data(), kNowUs));
    ASSERT_FALSE(encoded.empty());

    SMPP::SubmitView view;
    ASSERT_TRUE(SMPP::readSMView(c.body.v.data(), c.body.v.size(), c.dataSM, view.sm));
    // Writes status and both resolved times into the view; with past times rejected, a past time
    // would fail here.
    ASSERT_TRUE(SMPP::resolveSubmitTimes(view.sm, kNowUs, true, status, view.scheduleUs,
                                         view.validityUs));
    std::vector<uint8_t> forwarded(SMPP::kBodyBufferSize);
    forwarded.resize(SMPP::forwardSubmitSM(view.sm, view.scheduleUs, view.validityUs,
                                           forwarded.data(), kNowUs));
    EXPECT_EQ(text(forwarded), text(encoded));
  }

  // Only the times and sm_default_msg_id differ from what was received.
  Bytes received = withFields([](SubmitFields& f) { f.validity = "000001000000000R"; });
  SMPP::SubmitView view;
  uint32_t status = 0;
  ASSERT_TRUE(SMPP::readSMView(received.v.data(), received.v.size(), false, view.sm));
  ASSERT_TRUE(SMPP::resolveSubmitTimes(view.sm, kNowUs, true, status, view.scheduleUs,
                                       view.validityUs));
  std::vector<uint8_t> out(SMPP::kBodyBufferSize);
  out.resize(SMPP::forwardSubmitSM(view.sm, view.scheduleUs, view.validityUs, out.data(), kNowUs));
  ASSERT_EQ(out.size(), received.v.size());
  const std::string in = text(received.v);
  const std::string sent = text(out);
  // find gives the offset of the validity text, and one octet back is the schedule's NUL, so
  // times+18 is just past the validity's NUL in the received body.
  const size_t times = in.find("000001000000000R") - 1;  // the empty schedule's NUL first
  EXPECT_EQ(sent.substr(0, times), in.substr(0, times));
  // The one-day relative validity resolves to the absolute time one day after the decode second,
  // written as UTC with offset 000+. It has 16 characters like the relative text, which is why the
  // forwarded body keeps the received length.
  EXPECT_EQ(sent.substr(times, 18), std::string(1, '\0') + "250102120000000+" + std::string(1, '\0'));
  // registered_delivery, replace_if_present_flag and data_coding pass through unchanged.
  EXPECT_EQ(sent.substr(times + 18, 3), in.substr(times + 18, 3));
  EXPECT_EQ(sent[times + 21], '\0');  // sm_default_msg_id
  EXPECT_EQ(in[times + 21], '\x09');
  // sm_length and the message are the received octets.
  EXPECT_EQ(sent.substr(times + 22), in.substr(times + 22));
}

// String limits count the NUL: system_id 16, password 9 and system_type 13 octets.
// interface_version is required; the address range is optional, and one without a closing NUL is
// taken as absent rather than failing the bind.
TEST(PDUCodec, DecodeBind) {
  auto bind = [](const std::string& id, const std::string& pw, const std::string& type) {
    return Bytes().c(id).c(pw).c(type);
  };
  struct Case {
    const char* name;
    Bytes body;
    bool ok;
    bool hasAddress;
  } cases[] = {
      {"full", bind("acme", "secret", "VMA").u8(0x34).u8(1).u8(1).c("^49"), true, true},
      {"ends after interface_version", bind("acme", "secret", "").u8(0x34), true, false},
      {"broken address range", bind("acme", "secret", "").u8(0x34).u8(1).u8(1).raw("49"), true,
       false},
      {"system_id of 15", bind(std::string(15, 'a'), "pw", "").u8(0x34), true, false},
      {"system_id of 16", bind(std::string(16, 'a'), "pw", "").u8(0x34), false, false},
      {"password of 8", bind("acme", std::string(8, 'p'), "").u8(0x34), true, false},
      {"password of 9", bind("acme", std::string(9, 'p'), "").u8(0x34), false, false},
      {"system_type of 12", bind("acme", "pw", std::string(12, 't')).u8(0x34), true, false},
      {"system_type of 13", bind("acme", "pw", std::string(13, 't')).u8(0x34), false, false},
      {"no interface_version", bind("acme", "pw", ""), false, false},
      {"empty body", Bytes(), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SMPP::T_Bind b;
    ASSERT_EQ(SMPP::decodeBind(c.body.v.data(), c.body.v.size(), b), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(b.interface_version, 0x34);
    EXPECT_EQ(b.hasAddress, c.hasAddress);
    // address_range stays empty whenever hasAddress is false.
    EXPECT_EQ(b.address_range, c.hasAddress ? "^49" : "");
  }
  // A second body with version 0x50, ton 2 and npi 3 checks that those octets land in their own
  // fields.
  SMPP::T_Bind b;
  Bytes full = bind("acme", "secret", "VMA").u8(0x50).u8(2).u8(3).c("^49");
  ASSERT_TRUE(SMPP::decodeBind(full.v.data(), full.v.size(), b));
  EXPECT_EQ(b.system_id, "acme");
  EXPECT_EQ(b.password, "secret");
  EXPECT_EQ(b.system_type, "VMA");
  EXPECT_EQ(b.interface_version, 0x50);
  EXPECT_EQ(b.addr_ton, 2);
  EXPECT_EQ(b.addr_npi, 3);
}

// A transceiver asking for 0x33 is refused while a transmitter with 0x33 is allowed, and version 0
// is refused. Negotiation keeps 0x33, 0x34 and 0x50 and answers 0x34 for the other requested
// values listed here: 0x10, 0x40 and 0x00.
TEST(PDUCodec, InterfaceVersions) {
  struct Case {
    uint32_t command;
    uint8_t requested;
    bool allowed;
    uint8_t negotiated;
  } cases[] = {
      {SMPP::BIND_TRANSCEIVER, 0x33, false, 0x33}, {SMPP::BIND_TRANSMITTER, 0x33, true, 0x33},
      {SMPP::BIND_RECEIVER, 0x10, true, 0x34},     {SMPP::BIND_TRANSCEIVER, 0x34, true, 0x34},
      {SMPP::BIND_TRANSCEIVER, 0x50, true, 0x50},  {SMPP::BIND_TRANSCEIVER, 0x40, true, 0x34},
      {SMPP::BIND_TRANSCEIVER, 0x00, false, 0x34},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.command) + "/" + std::to_string(c.requested));
    EXPECT_EQ(SMPP::bindVersionAllowed(c.command, c.requested), c.allowed);
    EXPECT_EQ(SMPP::negotiatedInterfaceVersion(c.requested), c.negotiated);
  }
}

// The bind response body is the fixed system_id. For 0x34 and 0x50 one TLV 0x0210
// (sc_interface_version) follows, a single octet holding the version; for 0x33 nothing follows.
TEST(PDUCodec, BindResp) {
  for (uint8_t version : {uint8_t(0x33), uint8_t(0x34), uint8_t(0x50)}) {
    SCOPED_TRACE(int(version));
    std::vector<uint8_t> out(SMPP::kBodyBufferSize);
    size_t length = SMPP::buildBindResp(out.data(), version);
    Reader r(out.data(), length);
    EXPECT_EQ(r.c(), "KorvanixSMSC");
    if (version != 0x33) {
      EXPECT_EQ(r.u16(), 0x0210);
      EXPECT_EQ(r.u16(), 1);
      EXPECT_EQ(r.u8(), version);
    }
    EXPECT_TRUE(r.atEnd());
  }
}

// An accepted response holds only the message id when the list of responses is empty. Otherwise
// one TLV 0x1400 carries them back to back, each NUL-terminated, so its length is 6 + 1 + 6 for
// "first", the empty string and "third".
TEST(PDUCodec, SubmitSMRespAccepted) {
  std::vector<uint8_t> out(SMPP::kBodyBufferSize);
  size_t length = SMPP::buildSubmitSMResp(out.data(), true, "1a2b", {}, 0);
  Reader plain(out.data(), length);
  EXPECT_EQ(plain.c(), "1a2b");
  EXPECT_TRUE(plain.atEnd());

  length = SMPP::buildSubmitSMResp(out.data(), true, "1a2b", {"first", "", "third"}, 0);
  Reader r(out.data(), length);
  EXPECT_EQ(r.c(), "1a2b");
  EXPECT_EQ(r.u16(), 0x1400);
  EXPECT_EQ(r.u16(), 6 + 1 + 6);
  EXPECT_EQ(r.c(), "first");
  EXPECT_EQ(r.c(), "");
  EXPECT_EQ(r.c(), "third");
  EXPECT_TRUE(r.atEnd());
}

// Responses are added in order while the whole body stays within 65536 octets. The first one that
// does not fit ends the list, so later small ones stay out too, and the TLV header is still
// written with length 0 when none fits.
TEST(PDUCodec, SubmitSMRespEntityResponsesCutAt65536) {
  // Body: "id\0" (3) + TLV header (4) = 7 octets before the responses.
  const size_t room = 65536 - 7;
  struct Case {
    const char* name;
    std::vector<size_t> sizes;  // response lengths without NUL
    size_t included;
  } cases[] = {
      {"fills the body exactly", {room - 1}, 1},
      {"one octet too many", {room}, 0},
      {"later responses stay out after a cut", {30000, 40000, 5}, 1},
      {"several fit", {30000, 30000, 5000}, 3},
      {"exact fill then one more", {room - 1 - 10, 9, 0}, 2},
  };
  // With room 65529: a 65528-octet response plus its NUL fills it exactly, while 65529 plus NUL is
  // one too many. 30001 + 40001 exceeds room, so only the first goes in and the 5 is dropped
  // though it would fit. 65519 + 10 reaches 65529, leaving no octet for the empty string's NUL.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> responses;
    // Each response uses a different letter, so a mix-up in order shows.
    for (size_t i = 0; i < c.sizes.size(); ++i) responses.emplace_back(c.sizes[i], char('a' + i));
    std::vector<uint8_t> out(SMPP::kBodyBufferSize);
    size_t length = SMPP::buildSubmitSMResp(out.data(), true, "id", responses, 0);
    EXPECT_LE(length, 65536u);
    Reader r(out.data(), length);
    EXPECT_EQ(r.c(), "id");
    EXPECT_EQ(r.u16(), 0x1400);
    size_t expectedValue = 0;
    // Each included response adds its length plus one NUL.
    for (size_t i = 0; i < c.included; ++i) expectedValue += c.sizes[i] + 1;
    EXPECT_EQ(r.u16(), expectedValue);
    for (size_t i = 0; i < c.included; ++i) EXPECT_EQ(r.c(), responses[i]);
    EXPECT_TRUE(r.atEnd());
  }
}

// The low 16 bits of a rejection code become command_status; the upper 16 bits select a TLV 0x001D
// (additional_status_info_text) holding a NUL-terminated text. With upper bits zero the body is
// empty. 0x70045 still yields the TLV, holding only a NUL, and 0x10000 gives status 0 with a text.
// The message id and responses are not written for a rejection.
TEST(PDUCodec, SubmitSMRespRejected) {
  struct Case {
    uint32_t status;
    uint32_t commandStatus;
    bool hasBody;
    const char* text;
  } cases[] = {
      {0x45, 0x45, false, ""},
      {0x58, 0x58, false, ""},
      {0xFFFF, 0xFFFF, false, ""},
      {0x10045, 0x45, true, "Message content blocked (firewall)"},
      {0x20045, 0x45, true, "Not in CUG"},
      {0x30058, 0x58, true, "MSISDN blocked (firewall)"},
      {0x40045, 0x45, true, "Mobile prefix blocked (firewall)"},
      {0x50045, 0x45, true, "No credit on customer account"},
      {0x60045, 0x45, true, "Submits disabled for SMPP account"},
      {0x70045, 0x45, true, ""},
      {0x10000, 0x0, true, "Message content blocked (firewall)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(SMPP::submitRespCommandStatus(c.status), c.commandStatus);
    std::vector<uint8_t> out(SMPP::kBodyBufferSize);
    size_t length = SMPP::buildSubmitSMResp(out.data(), false, "ignored", {"ignored"}, c.status);
    if (!c.hasBody) {
      EXPECT_EQ(length, 0u);
      continue;
    }
    Reader r(out.data(), length);
    EXPECT_EQ(r.u16(), 0x001D);
    EXPECT_EQ(r.u16(), std::strlen(c.text) + 1);
    EXPECT_EQ(r.c(), c.text);
    EXPECT_TRUE(r.atEnd());
  }
  // Status 0 maps to 0, and the response command follows the request's command.
  EXPECT_EQ(SMPP::submitRespCommandStatus(0), 0u);
  EXPECT_EQ(SMPP::submitRespCommandId(SMPP::DATA_SM), uint32_t(SMPP::DATA_SM_RESP));
  EXPECT_EQ(SMPP::submitRespCommandId(SMPP::SUBMIT_SM), uint32_t(SMPP::SUBMIT_SM_RESP));
}

// The query response is message_id, final_date, message_state and error_code in that order, with
// no TLVs.
TEST(PDUCodec, QuerySMResp) {
  std::vector<uint8_t> out(SMPP::kBodyBufferSize);
  size_t length = SMPP::buildQuerySMResp(out.data(), "abc123", "250101120000000+", 2, 7);
  Reader r(out.data(), length);
  EXPECT_EQ(r.c(), "abc123");
  EXPECT_EQ(r.c(), "250101120000000+");
  EXPECT_EQ(r.u8(), 2);
  EXPECT_EQ(r.u8(), 7);
  EXPECT_TRUE(r.atEnd());
}

// A receipt is addressed back to the submitter: its source is the submit's destination, its
// destination the submit's source, and esm_class is 0x04. The receipt text fills the short
// message, with its NUL counted in sm_length. For 0x34 and 0x50 three TLVs follow: message_state
// 0x0427, network_error_code 0x0423 and receipted_message_id 0x001E; for 0x33 none follow.
TEST(PDUCodec, ReceiptDeliverSM) {
  SMPP::SMView submit;
  submit.source_addr_ton = 5;
  submit.source_addr_npi = 0;
  submit.source_addr = "Shop";
  submit.dest_addr_ton = 1;
  submit.dest_addr_npi = 1;
  submit.destination_addr = "4917698765";
  const std::string receipt = "id:42 sub:000 dlvrd:001 stat:DELIVRD err:000 text:";
  struct Case {
    uint8_t version;
    bool tlvs;
  } cases[] = {{0x33, false}, {0x34, true}, {0x50, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.version));
    std::vector<uint8_t> out(SMPP::kBodyBufferSize);
    // After the text come the receipted message id, message state 2 and error 0x0B, which show up
    // in the TLVs read below.
    size_t length = SMPP::buildReceiptDeliverSM(out.data(), submit, receipt, "42", 2, 0x0B, c.version);
    Reader r(out.data(), length);
    EXPECT_EQ(r.c(), "");
    EXPECT_EQ(r.u8(), 1);
    EXPECT_EQ(r.u8(), 1);
    EXPECT_EQ(r.c(), "4917698765");
    EXPECT_EQ(r.u8(), 5);
    EXPECT_EQ(r.u8(), 0);
    EXPECT_EQ(r.c(), "Shop");
    EXPECT_EQ(r.u8(), 0x04);
    EXPECT_EQ(r.bytes(2), std::string(2, '\0'));  // protocol_id, priority_flag
    EXPECT_EQ(r.c(), "");
    EXPECT_EQ(r.c(), "");
    // registered_delivery, replace_if_present_flag, data_coding and sm_default_msg_id, all zero.
    EXPECT_EQ(r.bytes(4), std::string(4, '\0'));
    EXPECT_EQ(r.u8(), receipt.size() + 1);
    EXPECT_EQ(r.bytes(receipt.size() + 1), receipt + std::string(1, '\0'));
    if (c.tlvs) {
      EXPECT_EQ(r.u16(), 0x0427);
      EXPECT_EQ(r.u16(), 1);
      EXPECT_EQ(r.u8(), 2);
      EXPECT_EQ(r.u16(), 0x0423);
      EXPECT_EQ(r.u16(), 3);
      // First octet 3, then the error as a big-endian 16-bit value, 0x000B.
      EXPECT_EQ(r.bytes(3), std::string("\x03\x00\x0B", 3));
      EXPECT_EQ(r.u16(), 0x001E);
      EXPECT_EQ(r.u16(), 3);
      EXPECT_EQ(r.c(), "42");
    }
    EXPECT_TRUE(r.atEnd());

    // The body is a deliver_sm the submit decoder layout can read back.
    SMPP::T_SubmitSM back;
    uint32_t status = 0;
    // The receipt body uses the submit_sm layout, so decoding it as SUBMIT_SM succeeds and finds
    // the same number of TLVs.
    ASSERT_TRUE(SMPP::decodeSubmitSM(SMPP::SUBMIT_SM, out.data(), length, back, false, status, kNowUs));
    EXPECT_EQ(back.tlvs.size(), c.tlvs ? 3u : 0u);
  }

  // A text longer than the short message can hold is cut, the NUL kept.
  std::vector<uint8_t> out(SMPP::kBodyBufferSize);
  // A 300-octet text: sm_length is one octet, so 254 characters plus the NUL fill the 255-octet
  // maximum.
  size_t length = SMPP::buildReceiptDeliverSM(out.data(), submit, std::string(300, 'r'), "42", 2, 0, 0x33);
  Reader r(out.data(), length);
  // Skips the fields before sm_length; the comma operator runs the reads left to right, and the 3
  // octets are esm_class, protocol_id and priority_flag.
  r.c(), r.u8(), r.u8(), r.c(), r.u8(), r.u8(), r.c(), r.bytes(3), r.c(), r.c(), r.bytes(4);
  EXPECT_EQ(r.u8(), 255);
  EXPECT_EQ(r.bytes(255), std::string(254, 'r') + std::string(1, '\0'));
  EXPECT_TRUE(r.atEnd());
}

namespace {

// A record with every field set to a non-default value: the schedule one hour after the decode
// second, and the validity 86400 + 90061 s after it, that is two days, one hour, one minute and
// one second. It also holds a short message containing a NUL and three TLVs, one of them with an
// empty value.
SMPP::T_SubmitSM sampleRecord() {
  SMPP::T_SubmitSM s;
  s.service_type = "CMT";
  s.source_addr_ton = 1;
  s.source_addr_npi = 2;
  s.source_addr = "4915112345";
  s.dest_addr_ton = 3;
  s.dest_addr_npi = 4;
  s.destination_addr = "4917698765";
  s.schedule_delivery_time = kNowWholeUs + 3600000000ULL;
  s.validity_period = kNowWholeUs + 86400000000ULL + 90061000000ULL;
  s.esm_class = 0x40;
  s.protocol_id = 5;
  s.priority_flag = 1;
  s.registered_delivery = 1;
  s.replace_if_present_flag = 1;
  s.data_coding = 8;
  s.sm_default_msg_id = 7;
  // The NUL inside checks that the message is copied by its length and not as a C-string.
  s.short_message = {'h', 'i', 0, 'x'};
  s.tlvs = {{0x020C, {0, 1}}, {0x1501, {}}, {0x0424, {'p'}}};
  return s;
}

}  // namespace

// By default times are written as absolute UTC with a zero quarter-hour offset, so the schedule
// ends in 000+. Decoding the result gives back the times, the message and the TLVs unchanged;
// sm_default_msg_id is the one field that does not come back.
TEST(PDUCodec, EncodeSubmitSMRoundTrip) {
  const SMPP::T_SubmitSM s = sampleRecord();
  std::vector<uint8_t> out(SMPP::kBodyBufferSize);
  size_t length = SMPP::encodeSubmitSM(s, false, out.data(), kNowUs);

  Reader r(out.data(), length);
  EXPECT_EQ(r.c(), "CMT");
  EXPECT_EQ(r.u8(), 1);
  EXPECT_EQ(r.u8(), 2);
  EXPECT_EQ(r.c(), "4915112345");
  EXPECT_EQ(r.u8(), 3);
  EXPECT_EQ(r.u8(), 4);
  EXPECT_EQ(r.c(), "4917698765");
  EXPECT_EQ(r.u8(), 0x40);
  EXPECT_EQ(r.u8(), 5);
  EXPECT_EQ(r.u8(), 1);
  EXPECT_EQ(r.c(), "250101130000000+");
  EXPECT_EQ(r.c(), "250103130101000+");
  EXPECT_EQ(r.u8(), 1);
  EXPECT_EQ(r.u8(), 1);
  EXPECT_EQ(r.u8(), 8);
  EXPECT_EQ(r.u8(), 0);  // sm_default_msg_id is always 0 upstream
  EXPECT_EQ(r.u8(), 4);
  EXPECT_EQ(r.bytes(4), std::string("hi\0x", 4));
  EXPECT_EQ(r.u16(), 0x020C);
  EXPECT_EQ(r.u16(), 2);
  EXPECT_EQ(r.bytes(2), std::string("\x00\x01", 2));
  EXPECT_EQ(r.u16(), 0x1501);
  EXPECT_EQ(r.u16(), 0);
  EXPECT_EQ(r.u16(), 0x0424);
  EXPECT_EQ(r.u16(), 1);
  EXPECT_EQ(r.bytes(1), "p");
  EXPECT_TRUE(r.atEnd());

  SMPP::T_SubmitSM back;
  uint32_t status = 0;
  ASSERT_TRUE(SMPP::decodeSubmitSM(SMPP::SUBMIT_SM, out.data(), length, back, true, status, kNowUs));
  EXPECT_EQ(back.schedule_delivery_time, s.schedule_delivery_time);
  EXPECT_EQ(back.validity_period, s.validity_period);
  EXPECT_EQ(back.short_message, s.short_message);
  ASSERT_EQ(back.tlvs.size(), s.tlvs.size());
  for (size_t i = 0; i < s.tlvs.size(); ++i) {
    EXPECT_EQ(back.tlvs[i].tag, s.tlvs[i].tag);
    EXPECT_EQ(back.tlvs[i].value, s.tlvs[i].value);
  }
}

// Settings shift absolute times by an offset in quarter hours or write validity in relative form.
// Offset 8 is two hours ahead, moving the schedule hour from 13 to 15 with suffix 008+; offset -2
// is 30 minutes behind, giving 12:30 with 002-. Relative validity counts from kNowUs, so two days,
// one hour, one minute and one second less 250 ms shows as 01 minute and 00 seconds; the schedule
// stays absolute.
TEST(PDUCodec, EncodeSubmitSMTimeSettings) {
  SMPP::T_SubmitSM s = sampleRecord();
  struct Case {
    const char* name;
    SMPP::EncoderSettings settings;
    uint64_t schedule;
    const char* scheduleText;
    const char* validityText;
  } cases[] = {
      {"defaults", {}, s.schedule_delivery_time, "250101130000000+", "250103130101000+"},
      {"immediate", {}, 0, "", "250103130101000+"},
      {"local time ahead", {8, true}, s.schedule_delivery_time, "250101150000008+",
       "250103150101008+"},
      {"local time behind", {-2, true}, s.schedule_delivery_time, "250101123000002-",
       "250103123101002-"},
      {"relative validity", {0, false}, s.schedule_delivery_time, "250101130000000+",
       "000002010100000R"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // s is shared by all cases, so the schedule is set again each time; 0 encodes as an empty
    // field.
    s.schedule_delivery_time = c.schedule;
    std::vector<uint8_t> out(SMPP::kBodyBufferSize);
    size_t length = SMPP::encodeSubmitSM(s, false, out.data(), kNowUs, c.settings);
    Reader r(out.data(), length);
    // Skips service_type, source ton/npi and address, destination ton/npi and address, then
    // esm_class, protocol_id and priority_flag.
    r.c(), r.bytes(2), r.c(), r.bytes(2), r.c(), r.bytes(3);
    EXPECT_EQ(r.c(), c.scheduleText);
    EXPECT_EQ(r.c(), c.validityText);
    EXPECT_FALSE(r.overrun);
  }
}

// data_sm has no short_message field: a non-empty short message goes out as the message_payload
// TLV 0x0424, and an empty one leaves the record's own 0x0424 TLV to be used. No other TLV of the
// record is written, as atEnd after the payload shows.
TEST(PDUCodec, EncodeDataSM) {
  SMPP::T_SubmitSM s = sampleRecord();
  struct Case {
    const char* name;
    std::vector<uint8_t> shortMessage;
    std::string payload;
  } cases[] = {
      {"short message as payload", {'h', 'i'}, "hi"},
      {"record's own message_payload", {}, "p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s.short_message = c.shortMessage;
    std::vector<uint8_t> out(SMPP::kBodyBufferSize);
    size_t length = SMPP::encodeSubmitSM(s, true, out.data(), kNowUs);
    Reader r(out.data(), length);
    EXPECT_EQ(r.c(), "CMT");
    EXPECT_EQ(r.u8(), 1);
    EXPECT_EQ(r.u8(), 2);
    EXPECT_EQ(r.c(), "4915112345");
    EXPECT_EQ(r.u8(), 3);
    EXPECT_EQ(r.u8(), 4);
    EXPECT_EQ(r.c(), "4917698765");
    EXPECT_EQ(r.u8(), 0x40);
    EXPECT_EQ(r.u8(), 1);
    EXPECT_EQ(r.u8(), 8);
    EXPECT_EQ(r.u16(), 0x0424);
    EXPECT_EQ(r.u16(), c.payload.size());
    EXPECT_EQ(r.bytes(c.payload.size()), c.payload);
    EXPECT_TRUE(r.atEnd());

    SMPP::T_SubmitSM back;
    uint32_t status = 0;
    ASSERT_TRUE(SMPP::decodeSubmitSM(SMPP::DATA_SM, out.data(), length, back, true, status, kNowUs));
    ASSERT_EQ(back.tlvs.size(), 1u);
    EXPECT_EQ(text(back.tlvs[0].value), c.payload);
  }
}

// Each case breaks one limit and encodeSubmitSM must return 0. The limits: the short message
// length fits one octet, destination 21 and service_type 6 octets counting the NUL, no string
// holds an embedded NUL, a TLV value fits 16 bits, the body fits kBodyBufferSize, and a data_sm
// payload fits one TLV.
TEST(PDUCodec, EncodeSubmitSMRefusesWhatDoesNotFit) {
  struct Case {
    const char* name;
    void (*change)(SMPP::T_SubmitSM&);
    bool isDataSM;
  } cases[] = {
      {"short message of 256", [](SMPP::T_SubmitSM& s) { s.short_message.assign(256, 'x'); }, false},
      {"destination of 21", [](SMPP::T_SubmitSM& s) { s.destination_addr.assign(21, '1'); }, false},
      {"source holding a NUL", [](SMPP::T_SubmitSM& s) { s.source_addr = std::string("49\0" "1", 4); },
       false},
      {"service_type of 6", [](SMPP::T_SubmitSM& s) { s.service_type = "ABCDEF"; }, true},
      {"TLV value over 16 bits", [](SMPP::T_SubmitSM& s) { s.tlvs.push_back({0x1501, std::vector<uint8_t>(65536)}); },
       false},
      {"TLVs over the body buffer",
       [](SMPP::T_SubmitSM& s) {
         s.tlvs.push_back({0x1501, std::vector<uint8_t>(40000)});
         s.tlvs.push_back({0x1502, std::vector<uint8_t>(40000)});
       },
       false},
      {"data_sm payload over 16 bits",
       [](SMPP::T_SubmitSM& s) { s.short_message.assign(65536, 'x'); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SMPP::T_SubmitSM s = sampleRecord();
    c.change(s);
    std::vector<uint8_t> out(SMPP::kBodyBufferSize);
    EXPECT_EQ(SMPP::encodeSubmitSM(s, c.isDataSM, out.data(), kNowUs), 0u);
  }
  // The largest body that fits the buffer is still built.
  SMPP::T_SubmitSM s = sampleRecord();
  std::vector<uint8_t> out(SMPP::kBodyBufferSize);
  // base is the record's encoded size before the two extra TLVs.
  size_t base = SMPP::encodeSubmitSM(s, false, out.data(), kNowUs);
  s.tlvs.push_back({0x1501, std::vector<uint8_t>(60000)});
  // Two 4-octet TLV headers plus both values make the body exactly kBodyBufferSize, and the split
  // keeps each value below 65536.
  s.tlvs.push_back({0x1502, std::vector<uint8_t>(SMPP::kBodyBufferSize - base - 60000 - 8)});
  EXPECT_EQ(SMPP::encodeSubmitSM(s, false, out.data(), kNowUs), size_t(SMPP::kBodyBufferSize));
}
