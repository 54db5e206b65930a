/*
 * Checks the cache with a ManualClock so that ages are exact: expiry at the period boundary,
 * refresh on store, eviction of the oldest beyond the cap, and the sweep of expired entries on the
 * next store.
 */
#include "lookup/msisdn_cache.h"

#include <gtest/gtest.h>

namespace {
constexpr uint64_t kSecondUs = 1000000;
}

TEST(MSISDNCache, EntriesExpireAfterThePeriodAndRefreshOnStore) {
  ManualClock clock;
  MSISDNCache cache(clock, 60 * kSecondUs, 100);
  uint64_t network = 0;
  EXPECT_FALSE(cache.find(1, network));
  EXPECT_TRUE(cache.store(1, 7));
  EXPECT_FALSE(cache.store(1, 7));  // same value: no change
  clock.advanceUs(59 * kSecondUs);
  ASSERT_TRUE(cache.find(1, network));
  EXPECT_EQ(network, 7u);
  EXPECT_TRUE(cache.store(1, 8));  // refreshed: its age restarts
  clock.advanceUs(59 * kSecondUs);
  ASSERT_TRUE(cache.find(1, network));
  EXPECT_EQ(network, 8u);
  // 59 s after the refresh plus 1 s reaches the 60 s period exactly, and expiry includes the
  // boundary.
  clock.advanceUs(1 * kSecondUs);
  EXPECT_FALSE(cache.find(1, network));
  EXPECT_EQ(cache.size(), 0u);
}

TEST(MSISDNCache, TheOldestGoFirstBeyondTheCap) {
  ManualClock clock;
  MSISDNCache cache(clock, 0, 3);
  // The order after these stores is 1, 2, 3. Storing 1 moves it to the end (2, 3, 1), so adding 4
  // exceeds the cap of 3 and pops 2.
  for (uint64_t n = 1; n <= 3; ++n) cache.store(n, n * 10);
  cache.store(1, 11);  // 1 is now the newest
  cache.store(4, 40);  // drops 2
  uint64_t network = 0;
  EXPECT_FALSE(cache.find(2, network));
  for (uint64_t n : {1u, 3u, 4u}) EXPECT_TRUE(cache.find(n, network)) << n;
  EXPECT_EQ(cache.size(), 3u);
  // Without a period nothing expires.
  clock.advanceUs(1000000 * kSecondUs);
  EXPECT_TRUE(cache.find(3, network));
  // A smaller cap applies at once.
  cache.configure(0, 1);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.find(4, network));
}

TEST(MSISDNCache, ExpiredEntriesLeaveOnTheNextStore) {
  ManualClock clock;
  MSISDNCache cache(clock, 10 * kSecondUs, 1000);
  for (uint64_t n = 0; n < 500; ++n) cache.store(n, 1);
  clock.advanceUs(10 * kSecondUs);
  cache.store(1000, 1);
  EXPECT_EQ(cache.size(), 1u);
}
