/*
 * Checks the weighted rotation order, the zero, negative and missing cases, and that clearing and
 * refilling a pool restarts its rotation from the first slot.
 */
#include "upstream/submit_pool.h"

#include <gtest/gtest.h>

namespace {

TEST(SubmitPools, WeightedRotationInInsertionOrder) {
  SubmitPools pools;
  pools.add("ts", "A", 0xA00, 3);
  pools.add("ts", "B", 0xB00, 1);
  EXPECT_EQ(pools.size("ts"), 4);
  // With weights 3 and 1 the cycle is four long: three A's, then B, repeating.
  const uint64_t expected[] = {0xA00, 0xA00, 0xA00, 0xB00, 0xA00, 0xA00, 0xA00, 0xB00};
  for (uint64_t id : expected) EXPECT_EQ(pools.next("ts"), id);
}

TEST(SubmitPools, MissingEmptyAndZeroWeight) {
  SubmitPools pools;
  EXPECT_EQ(pools.next("none"), 0u);
  EXPECT_EQ(pools.size("none"), 0);
  EXPECT_FALSE(pools.exists("none"));
  pools.add("ts", "A", 0xA00, 0);
  pools.add("ts", "B", 0xB00, -2);
  EXPECT_TRUE(pools.exists("ts"));
  EXPECT_EQ(pools.size("ts"), 0);
  EXPECT_EQ(pools.next("ts"), 0u);
}

TEST(SubmitPools, ClearKeepsThePoolAndRefillRestartsTheRotation) {
  SubmitPools pools;
  pools.add("ts", "A", 0xA00, 2);
  pools.add("ts", "A", 0xA01, 2);
  EXPECT_EQ(pools.next("ts"), 0xA00u);
  EXPECT_EQ(pools.next("ts"), 0xA00u);
  EXPECT_EQ(pools.next("ts"), 0xA01u);
  pools.clear("ts");
  EXPECT_TRUE(pools.exists("ts"));
  EXPECT_EQ(pools.size("ts"), 0);
  // The refill starts over from A, even though the rotation had moved on before the clear.
  pools.add("ts", "A", 0xA00, 2);
  pools.add("ts", "A", 0xA01, 2);
  EXPECT_EQ(pools.slots("ts"), (std::vector<uint64_t>{0xA00, 0xA00, 0xA01, 0xA01}));
  EXPECT_EQ(pools.dumpText(), "Shared Target Set ID: ts\nSMSC IDs: 0xa00 0xa00 0xa01 0xa01 \n");
}

}  // namespace
