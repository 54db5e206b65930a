#include "lookup/worker_pool.h"

#include <gtest/gtest.h>

#include "test_support.h"

using testsupport::eventually;

namespace {

struct PoolWorld {
  ManualClock clock;
  MetricsRegistry metrics{clock};
  WorkerPool<int> pool{this, "Test",
                       WorkerPoolMetrics{metrics.counter("requests"), metrics.counter("full"),
                                         metrics.gauge("queue"), metrics.gauge("workers")}};
};

}  // namespace

TEST(WorkerPool, QueueLimitRefusesAndCounts) {
  PoolWorld w;
  w.pool.start({1, 1, 2}, [](CURL*, int&, int) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  });
  // With the worker busy on nothing yet, fill the queue beyond its limit.
  int accepted = 0;
  for (int i = 0; i < 10; ++i) accepted += w.pool.add(int(i)) ? 1 : 0;
  EXPECT_LE(accepted, 3);  // two waiting, at most one already taken
  EXPECT_EQ(w.metrics.counterValue("requests"), 10u);
  EXPECT_EQ(w.metrics.counterValue("full"), uint64_t(10 - accepted));
  w.pool.stop();
  EXPECT_EQ(w.metrics.gaugeValue("workers"), 0u);
}

// All slots start at once; idle ones beyond the minimum retire after five
// seconds; more than ten waiting requests bring workers back.
TEST(WorkerPool, ShrinksWhenIdleAndGrowsUnderLoad) {
  PoolWorld w;
  std::atomic<bool> release{false};
  std::atomic<int> done{0};
  w.pool.start({4, 1, 1000}, [&](CURL* handle, int&, int) {
    EXPECT_NE(handle, nullptr);
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    done.fetch_add(1);
  });
  ASSERT_TRUE(eventually([&] { return w.metrics.gaugeValue("workers") == 4; }));
  ASSERT_TRUE(eventually([&] { return w.pool.alive() == 1; }, std::chrono::seconds(15)));
  EXPECT_EQ(w.metrics.gaugeValue("workers"), 1u);

  for (int i = 0; i < 30; ++i) ASSERT_TRUE(w.pool.add(int(i)));
  EXPECT_TRUE(eventually([&] { return w.pool.alive() > 1; }, std::chrono::seconds(10)));
  release.store(true);
  EXPECT_TRUE(eventually([&] { return done.load() == 30; }));
  EXPECT_TRUE(eventually([&] { return w.metrics.gaugeValue("queue") == 0; }));
}
