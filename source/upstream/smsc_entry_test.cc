/*
 * Checks how the entries of a configured target are derived. Each bind's id is the target's
 * index-0 base plus an offset, the base's upper part equals the tracker's target key, and bind
 * type, index, target set and the zeroed connection state are copied into every entry. It also
 * checks that distinct names give distinct keys and that the back-off schedule is capped.
 */
#include "upstream/smsc_entry.h"

#include <gtest/gtest.h>

#include "upstream/tracker.h"

namespace {

TargetEntry makeTarget(const std::string& name, uint32_t bindQty, bool txrx, bool rxOnly) {
  TargetEntry t;
  t.name = name;
  t.host = "127.0.0.1";
  t.bindQty = bindQty;
  t.systemId = "sys";
  t.weight = 1;
  t.useTxRx = txrx;
  t.useRxOnly = rxOnly;
  return t;
}

TEST(SMSCEntry, IdsShareTheTargetKeyAndCarryTheBindOffset) {
  struct Case {
    const char* name;
    bool txrx;
    bool rxOnly;
    // Per bind index: offsets from the index-0 base and bind types.
    std::vector<std::vector<std::pair<uint64_t, uint32_t>>> expected;
  };
  // The stride between bind indexes follows useTxRx even when rxonly also applies. Under txrx,
  // index 1 gives base+2 as transmitter and base+3 as receiver. With rxonly and txrx both set,
  // only the receiver remains, at offsets 0, 2 and 4.
  const Case cases[] = {
      {"plain", false, false, {{{0, 2}}, {{1, 2}}, {{2, 2}}}},
      {"txrx", true, false, {{{0, 1}, {1, 0}}, {{2, 1}, {3, 0}}, {{4, 1}, {5, 0}}}},
      {"rxonly", false, true, {{{0, 0}}, {{1, 0}}, {{2, 0}}}},
      {"rxonly-wins-over-txrx", true, true, {{{0, 0}}, {{2, 0}}, {{4, 0}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TargetEntry t = makeTarget("smsc-A", 3, c.txrx, c.rxOnly);
    // The base of bind index 0 has its low byte clear, so every offset in the table sits in bits
    // 0..7 and leaves the target key untouched.
    uint64_t base = upstream::smscidBase(t.name, 0, c.txrx);
    EXPECT_EQ(base >> 8, Tracker::targetKeyOfName(t.name));
    EXPECT_EQ(base & 0xFF, 0u);
    for (uint32_t i = 0; i < 3; ++i) {
      auto entries = upstream::entriesForBind(t, "ts1", i);
      ASSERT_EQ(entries.size(), c.expected[i].size());
      for (size_t k = 0; k < entries.size(); ++k) {
        EXPECT_EQ(entries[k].smscid, base + c.expected[i][k].first);
        EXPECT_EQ(entries[k].bindType, c.expected[i][k].second);
        EXPECT_EQ(entries[k].bindIndex, i);
        EXPECT_EQ(entries[k].targetSet, "ts1");
        EXPECT_EQ(entries[k].attemptCount, 0u);
        EXPECT_EQ(entries[k].nextAttemptUs, 0u);
      }
    }
  }
}

TEST(SMSCEntry, DifferentNamesGiveDifferentKeys) {
  EXPECT_NE(upstream::smscidBase("alpha", 0, false) >> 8, upstream::smscidBase("beta", 0, false) >> 8);
  EXPECT_EQ(upstream::smscidBase("alpha", 0, false), upstream::smscidBase("alpha", 0, false));
}

TEST(SMSCEntry, BackoffRunsThreeTenFifteenFifteenThirtyThenFortyFive) {
  const uint64_t expectedS[] = {3, 10, 15, 15, 30, 45, 45, 45};
  for (uint64_t n = 0; n < 8; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(upstream::backoffDelayUs(n), expectedS[n] * 1000000ULL);
  }
  // Any attempt count past the table, however large, stays at the 45 second ceiling.
  EXPECT_EQ(upstream::backoffDelayUs(1000000), 45000000ULL);
}

}  // namespace
