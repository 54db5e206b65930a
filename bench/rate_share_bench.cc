// tandrel-bench rate-share: what the cluster's hold on an ESME's "tpslimit"
// costs. Per message, a bound session asks its ESME's share entry before
// its own TPS window: timed here with no limit of its own (65535, only
// counted), and with a limit whose share is being spent (the token
// bucket; about half the calls refused, the worst case for branches).
// Once a second, every instance splits every ESME's limit among the
// instances by demand: timed for ESME_COUNT ESMEs (1000) over INSTANCES
// (3) instances.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench.h"
#include "cluster/cluster_operations.h"
#include "downstream/esme_rate_shares.h"

namespace {

uint64_t envNumber(const char* name, uint64_t def) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : def;
}

template <typename F>
double nsPerCall(uint64_t calls, F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
         static_cast<double>(calls);
}

int runRateShareBench(const std::vector<std::string>&) {
  const uint64_t calls = envNumber("CALLS", 50000000);
  ESMERateShares shares;
  shares.setInstances(2);
  auto entry = shares.join("esme");
  uint64_t admitted = 0;

  const double unlimited = nsPerCall(calls, [&] {
    for (uint64_t n = 0; n < calls; ++n) admitted += entry->admit(n, ESMERateShares::kNoLimit);
  });
  std::printf("admit, tpslimit 65535 (counted only): %.2f ns per message\n", unlimited);

  // 1,000 a second, half of it this instance's, offered at 1,000 a second
  // (one call per simulated millisecond): about half let through.
  shares.setShare("esme", 500);
  admitted = 0;
  const double bucket = nsPerCall(calls, [&] {
    for (uint64_t n = 0; n < calls; ++n) admitted += entry->admit(1000 * n, 1000);
  });
  std::printf("admit, tpslimit 1000, share 500 (token bucket): %.2f ns per message, %.1f%% let through\n",
              bucket, 100.0 * static_cast<double>(admitted) / static_cast<double>(calls));

  const uint64_t esmes = envNumber("ESME_COUNT", 1000);
  const uint64_t instances = envNumber("INSTANCES", 3);
  std::mt19937_64 rng(7);
  std::vector<std::vector<uint64_t>> demands(esmes, std::vector<uint64_t>(instances));
  for (auto& d : demands)
    for (auto& v : d) v = rng() % 2000;
  const uint64_t rounds = 200;
  uint64_t sum = 0;
  const double split = nsPerCall(rounds, [&] {
    for (uint64_t r = 0; r < rounds; ++r)
      for (const auto& d : demands) sum += fairShares(1000, d)[0];
  });
  std::printf("fair split (the arithmetic) of %llu ESMEs' limits over %llu instances: %.1f us per cluster second (%llu)\n",
              static_cast<unsigned long long>(esmes), static_cast<unsigned long long>(instances),
              split / 1000.0, static_cast<unsigned long long>(sum % 10));
  return 0;
}

BenchRegistration reg({"rate-share",
                       "cost of the cluster-wide tpslimit: per message (admit) and per second (fair split)",
                       runRateShareBench});

}  // namespace
