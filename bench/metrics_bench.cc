// tandrel-bench metrics: the cost of one metric update on the message path,
// by name and through a handle, with one and with several threads updating
// the same series at once, and the cost of one rendering.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "metrics/metrics_registry.h"

namespace {

struct Options {
  uint64_t count = 2000000;  // updates per thread
  int maxThreads = 2;
  int labelledSeries = 1000;  // extra series in the rendered registry
};

// One labelled series, used by the name-based calls and by the handles alike, so every row can
// check its count with the same counterValue lookup.
const char kCounterSeries[] = "smppSubmitSM_ESME{esme=\"alpha\"}";
// The rate series, shared by the rate rows the same way the counter series is shared by the
// counter rows.
const char kRateSeries[] = "smppSubmitSMRate_ESME{esme=\"alpha\"}";

double nsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

// Runs body(registry, index) count times on each of `threads` threads, all
// released together; returns the wall time of the whole run in ns.
template <typename Body>
double runThreads(int threads, uint64_t count, Body body) {
  // Each thread bumps ready once it runs, and then spins until go is set, so thread creation and
  // start-up stay out of the timed span.
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      for (uint64_t i = 0; i < count; ++i) body(i);
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  // The clock starts only once every thread is waiting, and it stops after the last join, so the
  // span is the parallel updates plus the joins.
  const auto start = std::chrono::steady_clock::now();
  go.store(true, std::memory_order_release);
  for (auto& th : pool) th.join();
  return nsSince(start);
}

// One printed row; exact is true when the registry's final value equals updates, which is threads
// times count.
struct Result {
  const char* name;
  int threads;
  uint64_t updates;
  double ns;
  bool exact;
};

// The ns-per-update column divides wall time by the per-thread count; with 2 threads of 2,000,000
// and 100 ms of wall time it shows 50 ns, and 4,000,000 / 1e8 ns * 1000 gives 40 M updates/s.
void print(const Result& r, uint64_t perThread) {
  std::printf("%-36s threads=%d updates=%-9llu %8.1f ns/update per thread  %7.2f M updates/s  %s\n", r.name,
              r.threads, static_cast<unsigned long long>(r.updates), r.ns / static_cast<double>(perThread),
              static_cast<double>(r.updates) / r.ns * 1000.0, r.exact ? "count exact" : "COUNT WRONG");
}

// Each kind of update gets a fresh registry, so its counts start from zero; every thread count
// from 1 to maxThreads runs every kind, and the function returns false if any check failed.
bool runUpdates(const Options& o) {
  bool allExact = true;
  for (int threads = 1; threads <= o.maxThreads; ++threads) {
    const uint64_t total = o.count * static_cast<uint64_t>(threads);
    std::vector<Result> results;
    {
      MetricsRegistry m(systemClock());
      m.registerAll();
      // The name is built once outside the loop, so this row pays only for the lookup by name.
      const std::string series = kCounterSeries;
      const double ns = runThreads(threads, o.count, [&](uint64_t) { m.incrementCounter(series); });
      results.push_back({"incrementCounter(name)", threads, total, ns, m.counterValue(series) == total});
    }
    {
      MetricsRegistry m(systemClock());
      m.registerAll();
      const std::string esme = "alpha";
      const double ns = runThreads(threads, o.count, [&](uint64_t) {
        // This row builds the name on every call, so it also pays for the concatenation and its
        // allocation.
        m.incrementCounter("smppSubmitSM_ESME{esme=\"" + esme + "\"}");
      });
      results.push_back({"incrementCounter(name built)", threads, total, ns, m.counterValue(kCounterSeries) == total});
    }
    {
      MetricsRegistry m(systemClock());
      m.registerAll();
      // The handle is taken once, before timing; the row then measures the increment alone.
      const CounterHandle h = m.counter(kCounterSeries);
      const double ns = runThreads(threads, o.count, [&](uint64_t) { h.increment(); });
      results.push_back({"counter handle increment", threads, total, ns, m.counterValue(kCounterSeries) == total});
    }
    // Rate counts are checked on a frozen clock, where every event falls into
    // one window; the timed runs use the real clock, whose reading is part of
    // the cost of every rate update.
    bool rateExact;
    {
      ManualClock frozen;
      MetricsRegistry m(frozen);
      const RateHandle h = m.rate(kRateSeries);
      // The check run is capped at 200,000 events per thread, so it stays short even with a large
      // --count.
      const uint64_t n = std::min<uint64_t>(o.count, 200000);
      runThreads(threads, n, [&](uint64_t i) {
        // Odd and even calls alternate between the handle and the name, so both paths must land in
        // the same series for the total to match.
        if (i % 2) {
          h.increment();
        } else {
          m.incrementRate(kRateSeries);
        }
      });
      // The frozen clock never moves while the threads run, so every event falls into one window;
      // it is moved on one second before the value is read.
      frozen.advanceUs(1000000);
      rateExact = m.rateValue(kRateSeries) == n * static_cast<uint64_t>(threads);
    }
    {
      MetricsRegistry m(systemClock());
      m.registerAll();
      const std::string series = kRateSeries;
      const double ns = runThreads(threads, o.count, [&](uint64_t) { m.incrementRate(series); });
      // This timed run on the real clock is not checked itself; it reports the frozen-clock result
      // from above.
      results.push_back({"incrementRate(name)", threads, total, ns, rateExact});
    }
    {
      MetricsRegistry m(systemClock());
      m.registerAll();
      const RateHandle h = m.rate(kRateSeries);
      const double ns = runThreads(threads, o.count, [&](uint64_t) { h.increment(); });
      results.push_back({"rate handle increment", threads, total, ns, rateExact});
    }
    {
      // The same on a clock that costs one atomic load: the meter alone.
      ManualClock cheap;
      MetricsRegistry m(cheap);
      const RateHandle h = m.rate(kRateSeries);
      const double ns = runThreads(threads, o.count, [&](uint64_t) { h.increment(); });
      cheap.advanceUs(1000000);
      // Here the count is checked directly, after advancing the fake clock, because nothing else
      // moves it.
      results.push_back({"rate handle increment (fake clock)", threads, total, ns,
                         m.rateValue(kRateSeries) == total});
    }
    for (const Result& r : results) {
      print(r, o.count);
      allExact = allExact && r.exact;
    }
  }
  return allExact;
}

// Each of labelledSeries ESMEs adds one counter series and one rate series, so the printed count
// is twice the option.
void runRender(const Options& o) {
  MetricsRegistry m(systemClock());
  m.registerAll();
  for (int i = 0; i < o.labelledSeries; ++i) {
    const std::string esme = "esme" + std::to_string(i);
    m.incrementCounter(metricSeries("smppSubmitSM_ESME", {{"esme", esme}}));
    m.incrementRate(metricSeries("smppSubmitSMRate_ESME", {{"esme", esme}}));
  }
  constexpr int kRenders = 200;
  size_t bytes = 0;
  const auto start = std::chrono::steady_clock::now();
  // Only the last render's size is kept; it is the same registry every time.
  for (int i = 0; i < kRenders; ++i) bytes = m.renderPrometheus().size();
  const double ns = nsSince(start);
  std::printf("renderPrometheus (%d extra series)     %8.1f us/render  %zu bytes\n", 2 * o.labelledSeries,
              ns / kRenders / 1000.0, bytes);
}

// An unknown flag, or a flag with no value after it, prints the usage; that returns 0 only for
// --help and 2 otherwise.
int runMetricsBench(const std::vector<std::string>& args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    if (a == "--count" && hasValue) {
      o.count = std::strtoull(args[++i].c_str(), nullptr, 10);
    } else if (a == "--threads" && hasValue) {
      // atoi gives 0 for a non-numeric value, which the positivity check below then rejects.
      o.maxThreads = std::atoi(args[++i].c_str());
    } else if (a == "--series" && hasValue) {
      o.labelledSeries = std::atoi(args[++i].c_str());
    } else {
      std::printf(
          "usage: tandrel-bench metrics [--count N] [--threads N] [--series N]\n"
          "  --count N    updates per thread and kind (default 2000000)\n"
          "  --threads N  run with 1..N threads on the same series (default 2)\n"
          "  --series N   labelled ESMEs in the rendered registry (default 1000)\n");
      return a == "--help" ? 0 : 2;
    }
  }
  if (o.count == 0 || o.maxThreads < 1) {
    std::fprintf(stderr, "count and threads must be positive\n");
    return 2;
  }
  const bool exact = runUpdates(o);
  runRender(o);
  // The exit status is 1 when any update count was off; the render is timed but not checked.
  return exact ? 0 : 1;
}

BenchRegistration reg({"metrics", "metric update cost by name and by handle, 1..N threads; render cost",
                       runMetricsBench});

}  // namespace
