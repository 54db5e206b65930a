// The cluster's split of a limit among instances (max-min fair: nobody
// gets more than it asks while others are short; what is left is spread),
// and which instance leases which bind.
#include "cluster/cluster_operations.h"

#include <gtest/gtest.h>

#include <numeric>

namespace {

TEST(FairShares, SplitsALimitByDemand) {
  struct Case {
    uint64_t limit;
    std::vector<uint64_t> demands;
    std::vector<uint64_t> shares;
  };
  const Case cases[] = {
      {100, {150, 150}, {50, 50}},
      {100, {10, 150}, {10, 90}},          // the small one is served, the rest goes on
      {100, {10, 20}, {45, 55}},           // room left: spread, the larger first
      {100, {0, 0, 0}, {33, 33, 34}},      // nobody asked yet: even
      {100, {1000}, {100}},
      {0, {5, 5}, {0, 0}},
      {7, {100, 1, 100}, {3, 1, 3}},
  };
  for (const Case& c : cases) {
    const std::vector<uint64_t> shares = fairShares(c.limit, c.demands);
    EXPECT_EQ(shares, c.shares) << "limit " << c.limit;
    EXPECT_LE(std::accumulate(shares.begin(), shares.end(), uint64_t{0}), c.limit);
  }
  EXPECT_TRUE(fairShares(100, {}).empty());
}

TEST(FairShares, EveryBindHasExactlyOneInstance) {
  for (size_t live = 1; live <= 4; ++live) {
    for (uint32_t bind = 0; bind < 6; ++bind) {
      size_t owners = 0;
      for (size_t i = 0; i < live; ++i) owners += leasedTo(bind, i, live);
      EXPECT_EQ(owners, 1u) << bind << " of " << live;
    }
  }
  EXPECT_FALSE(leasedTo(0, 0, 0));
}

}  // namespace
