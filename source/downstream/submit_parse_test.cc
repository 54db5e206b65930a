/*
 * Table-driven checks of destination number parsing, concatenation detection and the submit
 * throttle's window, statistics and limit edge cases, each row traced by its text or name.
 */
#include "downstream/submit_parse.h"

#include <gtest/gtest.h>

#include "downstream/submit_throttle.h"
#include "sm_view_test_util.h"

namespace {

// Up to 19 plain digits take the fast loop. Twenty digits, blanks, signs and trailing text take
// the strtoull-like loop, where "-1" wraps to UINT64_MAX.
TEST(SubmitParse, DestinationNumbers) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t number;
  } cases[] = {
      {"447700900123", true, 447700900123ULL},
      {"X12", false, 0},
      {"44 77", true, 44},
      {"  +4477", true, 4477},
      {"12abc", true, 12},
      {"", false, 0},
      {"+", false, 0},
      {" ", false, 0},
      {"18446744073709551615", true, 18446744073709551615ULL},
      {"18446744073709551616", false, 0},
      {"1234567890123456789", true, 1234567890123456789ULL},
      {"1234567890123456789x", true, 1234567890123456789ULL},
      {"12345678901234567890", true, 12345678901234567890ULL},
      {"0012", true, 12},
      {"-1", true, 18446744073709551615ULL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint64_t n = 0;
    EXPECT_EQ(parseDestinationNumber(c.text, n), c.ok);
    if (c.ok) {
      EXPECT_EQ(n, c.number);
    }
  }
}

SMPP::TLV tlv(uint16_t tag, std::vector<uint8_t> value) { return SMPP::TLV{tag, std::move(value)}; }

// In "udh length past message" the header length 40 is cut to the 5 octets received, so element
// 0x00 with 3 data octets from offset 3 would end at 6 and stops the walk. "udh element cut short"
// fails the same way inside a 4-octet header.
TEST(SubmitParse, Concatenation) {
  struct Case {
    const char* name;
    uint8_t esmClass;
    std::vector<uint8_t> sm;
    std::vector<SMPP::TLV> tlvs;
    bool concatenated;
    uint32_t reference;
    uint32_t total;
  } cases[] = {
      {"plain", 0, {'h', 'i'}, {}, false, 0, 0},
      {"udh 8-bit ref", 0x40, {5, 0x00, 3, 0x2A, 3, 1, 'a'}, {}, true, 0x2A, 3},
      {"udh other element first", 0x40, {8, 0x0A, 1, 0xFF, 0x00, 3, 0x07, 2, 2, 'a'}, {}, true, 7, 2},
      {"udh total 1 still counts", 0x40, {5, 0x00, 3, 9, 1, 1}, {}, true, 9, 1},
      {"udh flag without header data", 0x40, {}, {}, false, 0, 0},
      {"udh length past message", 0x40, {40, 0x00, 3, 1, 2}, {}, false, 0, 0},
      {"udh element cut short", 0x40, {3, 0x00, 3, 1}, {}, false, 0, 0},
      {"header ignored without flag", 0, {5, 0x00, 3, 0x2A, 3, 1}, {}, false, 0, 0},
      {"sar ref last", 0, {'x'},
       {tlv(0x020E, {3}), tlv(0x020F, {1}), tlv(0x020C, {0x12, 0x34})}, true, 0x1234, 3},
      {"sar ref first", 0, {'x'},
       {tlv(0x020C, {0x00, 0x05}), tlv(0x020E, {2}), tlv(0x020F, {2})}, true, 5, 2},
      {"sar one-octet ref", 0, {'x'}, {tlv(0x020E, {2}), tlv(0x020C, {0x77})}, true, 0x77, 2},
      {"sar total 1", 0, {'x'}, {tlv(0x020E, {1}), tlv(0x020C, {0, 1})}, false, 1, 1},
      {"sar total of wrong length counts as 0", 0, {'x'},
       {tlv(0x020E, {0, 2}), tlv(0x020C, {0, 1})}, true, 1, 0},
      {"sar ref without total", 0, {'x'}, {tlv(0x020C, {0, 1})}, false, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SMPP::T_SubmitSM submit;
    submit.esm_class = c.esmClass;
    submit.short_message = c.sm;
    submit.tlvs = c.tlvs;
    Concatenation got = concatenationOf(viewtest::Viewed(submit));
    EXPECT_EQ(got.concatenated, c.concatenated);
    // Rows with no concatenation and reference 0 compare only the flag; "sar total 1" and "sar ref
    // without total" still check the TLV values.
    if (c.concatenated || c.reference != 0) {
      EXPECT_EQ(got.reference, c.reference);
      EXPECT_EQ(got.totalParts, c.total);
    }
  }
}

// Ten admissions 1 ms apart fill the limit of 10, and the next two reach counts 11 and 12 and are
// throttled. At 1000001 µs past start the window is over, so the count, already raised to 13, is
// stored as the last second before it restarts at 1.
TEST(SubmitThrottle, WindowOfOneSecond) {
  SubmitThrottle t;
  const uint64_t start = 1700000000000000ULL;
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(t.admit(start + i * 1000, 10));
  }
  EXPECT_FALSE(t.admit(start + 500000, 10));
  EXPECT_FALSE(t.admit(start + 1000000, 10));  // exactly one second: same window
  EXPECT_EQ(t.throttleCount(), 2u);
  EXPECT_EQ(t.throttleTimeUs(), start + 1000000);
  EXPECT_TRUE(t.admit(start + 1000001, 10));  // new window, count 1
  EXPECT_EQ(t.windowCount(), 1u);
  EXPECT_EQ(t.lastSecondCount(), 13u);
  EXPECT_EQ(t.lastSecondTimeUs(), start + 1000001);
  for (int i = 2; i <= 10; ++i) EXPECT_TRUE(t.admit(start + 1000002, 10));
  // Nine more bring the new window to 10, so this eleventh is throttled.
  EXPECT_FALSE(t.admit(start + 1000003, 10));
}

// With limit 0 every checked submission fails, since even count 1 exceeds it. Only the one opening
// a window after an expired one, 1000011 µs past start, skips the check.
TEST(SubmitThrottle, LimitZeroPassesOnlyWindowOpeners) {
  SubmitThrottle t;
  const uint64_t start = 1700000000000000ULL;
  EXPECT_FALSE(t.admit(start, 0));  // the very first opens a window and is checked
  EXPECT_FALSE(t.admit(start + 10, 0));
  EXPECT_TRUE(t.admit(start + 1000011, 0));
  EXPECT_FALSE(t.admit(start + 1000012, 0));
}

}  // namespace
