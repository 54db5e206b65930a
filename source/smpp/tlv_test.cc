/*
 * Checks TLV parsing against byte lists, appending versus replacing, and first-match lookup.
 */
#include "smpp/tlv.h"

#include <gtest/gtest.h>

#include <vector>

TEST(TLV, ParseLists) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool ok;
    std::vector<SMPP::TLV> expected;
  } cases[] = {
      {"empty list", {}, true, {}},
      {"one", {0x02, 0x10, 0x00, 0x01, 0x34}, true, {{0x0210, {0x34}}}},
      {"zero length value", {0x14, 0x00, 0x00, 0x00}, true, {{0x1400, {}}}},
      {"two in order",
       {0x04, 0x27, 0x00, 0x01, 0x02, 0x00, 0x1E, 0x00, 0x02, 'a', 0x00},
       true,
       {{0x0427, {0x02}}, {0x001E, {'a', 0x00}}}},
      {"single octet", {0x00}, false, {}},
      {"three octets", {0x02, 0x10, 0x00}, false, {}},
      {"value cut short", {0x02, 0x10, 0x00, 0x02, 0x34}, false, {}},
      {"length beyond everything", {0x02, 0x10, 0xFF, 0xFF}, false, {}},
      {"stray octets after a TLV", {0x02, 0x10, 0x00, 0x01, 0x34, 0x00, 0x00}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<SMPP::TLV> out;
    ASSERT_EQ(SMPP::parseTLVs(c.bytes.data(), c.bytes.size(), out), c.ok);
    // Failing cases check only the result, since out may hold a partial list.
    if (!c.ok) continue;
    ASSERT_EQ(out.size(), c.expected.size());
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].tag, c.expected[i].tag);
      EXPECT_EQ(out[i].value, c.expected[i].value);
    }
  }
}

TEST(TLV, ParseAppendsAndFindsFirst) {
  std::vector<SMPP::TLV> out{{0x0001, {1}}};
  // Two TLVs with tag 0x0002, the first empty and the second holding 0x07; with the one existing
  // element out ends with three, and findTLV must return the empty one.
  const std::vector<uint8_t> bytes{0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x07};
  ASSERT_TRUE(SMPP::parseTLVs(bytes.data(), bytes.size(), out));
  ASSERT_EQ(out.size(), 3u);
  const SMPP::TLV* found = SMPP::findTLV(out, 0x0002);
  ASSERT_NE(found, nullptr);
  EXPECT_TRUE(found->value.empty());
  EXPECT_EQ(SMPP::findTLV(out, 0x0003), nullptr);
}

TEST(TLV, ParseIntoReplacesContents) {
  // Three old elements with value storage, so the first parse overwrites one and drops two.
  std::vector<SMPP::TLV> out{{0x0001, {1, 2, 3}}, {0x0002, {4}}, {0x0003, {}}};
  const std::vector<uint8_t> one{0x04, 0x24, 0x00, 0x02, 'h', 'i'};
  ASSERT_TRUE(SMPP::parseTLVsInto(one.data(), one.size(), out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].tag, 0x0424);
  EXPECT_EQ(out[0].value, (std::vector<uint8_t>{'h', 'i'}));

  // A null pointer with zero length works because the loop never reads.
  ASSERT_TRUE(SMPP::parseTLVsInto(nullptr, 0, out));
  EXPECT_TRUE(out.empty());

  // 0x0427 with one value octet parses, then only two octets of the next header remain, so parsing
  // fails and out keeps just the first TLV.
  const std::vector<uint8_t> broken{0x04, 0x27, 0x00, 0x01, 0x02, 0x00, 0x1E, 0x00};
  EXPECT_FALSE(SMPP::parseTLVsInto(broken.data(), broken.size(), out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].tag, 0x0427);
}
