// The cluster's share of an ESME's limit, admitted on this instance: a
// token bucket that lets through the share per second, with at most half a
// second's worth at once, and the even split before a share is given.
#include "downstream/esme_rate_shares.h"

#include <gtest/gtest.h>

namespace {

constexpr uint64_t kSecond = 1000000;

// Submissions let through when `count` arrive evenly over `seconds`.
size_t admittedOver(ESMERateShares::Entry& e, uint64_t startUs, size_t count, uint64_t seconds,
                    uint32_t limit) {
  size_t n = 0;
  for (size_t i = 0; i < count; ++i) n += e.admit(startUs + i * seconds * kSecond / count, limit);
  return n;
}

TEST(ESMERateShares, AnInstanceLetsThroughItsShareAndNoMore) {
  ESMERateShares shares;
  auto e = shares.join("esme1");
  shares.setShare("esme1", 40);
  // Offered 1000 a second for ten seconds: 40 a second, the first half
  // second's worth at once.
  const size_t n = admittedOver(*e, kSecond, 10000, 10, 100);
  EXPECT_GE(n, 400u);
  EXPECT_LE(n, 420u);
  EXPECT_EQ(e->offered.load(), 10000u);
  EXPECT_EQ(e->admitted.load(), n);
}

TEST(ESMERateShares, BeforeAShareTheLimitIsSplitEvenlyAmongTheLiveInstances) {
  ESMERateShares shares;
  shares.setInstances(4);
  auto e = shares.join("esme1");
  EXPECT_LE(admittedOver(*e, kSecond, 10000, 10, 100), 10u * 25 + 13);
  // The share never exceeds the ESME's own limit.
  shares.setShare("esme1", 500);
  EXPECT_LE(admittedOver(*e, 20 * kSecond, 10000, 10, 100), 10u * 100 + 50);
}

TEST(ESMERateShares, SessionsOfOneESMEShareOneBucket) {
  ESMERateShares shares;
  auto first = shares.join("esme1");
  auto second = shares.join("esme1");
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->sessions.load(), 2u);
  shares.leave(second);
  const auto demands = shares.demands();
  ASSERT_EQ(demands.size(), 1u);
  EXPECT_EQ(demands[0].sessions, 1u);
  // A share of zero still lets nothing through once the bucket is empty.
  shares.setShare("esme1", 0);
  size_t n = 0;
  for (int i = 0; i < 100; ++i) n += first->admit(kSecond + i * 1000, 100);
  EXPECT_LE(n, 1u);
}

TEST(ESMERateShares, TheLargestLimitLimitsNothingButIsCounted) {
  ESMERateShares shares;
  shares.setInstances(2);
  auto e = shares.join("esme1");
  EXPECT_EQ(admittedOver(*e, kSecond, 200000, 1, ESMERateShares::kNoLimit), 200000u);
  EXPECT_EQ(e->offered.load(), 200000u);
  EXPECT_EQ(e->admitted.load(), 200000u);
}

}  // namespace
