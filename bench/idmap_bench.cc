// tandrel-bench idmap: the cost of the message-id map per message as it
// grows. For each size the tracker is filled with that many mappings, then
// each step records the id of a new submit_sm_resp and takes the mapping of
// a receipt, so the size holds: receipts in submission order (the oldest
// live id, as when every message takes about as long to be delivered) and
// at random (the worst case for the caches). Reported: ns per step (one
// insert and one lookup-and-erase, through the tracker's lock) and its
// ratio to the smallest size, beside a node-based std::unordered_map keyed
// by the id string doing the same.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench.h"
#include "metrics/metrics_registry.h"
#include "runtime/clock.h"
#include "upstream/tracker.h"

namespace {

struct Options {
  std::vector<uint64_t> sizes = {1000, 1000000, 10000000};
  uint64_t steps = 1000000;
  bool reference = true;
};

// SMSC-like ids: 16 hexadecimal digits, spread over the whole range.
void idOf(uint64_t n, char (&out)[17]) {
  static const char kDigits[] = "0123456789abcdef";
  uint64_t v = n * 0x9E3779B97F4A7C15ULL;
  for (int i = 15; i >= 0; --i, v >>= 4) out[i] = kDigits[v & 15];
  out[16] = '\0';
}

double nsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

constexpr uint64_t kSmscid = 0x4200;

// The live id a receipt takes: the oldest (a ring over live) or a random one.
struct Victims {
  std::vector<uint64_t> live;
  bool random;
  std::mt19937_64 rng;
  uint64_t cursor = 0;
  Victims(uint64_t size, bool randomOrder) : live(size), random(randomOrder), rng(size) {
    for (uint64_t n = 0; n < size; ++n) live[n] = n;
  }
  uint64_t& pick() {
    if (random) return live[rng() % live.size()];
    uint64_t& v = live[cursor];
    if (++cursor == live.size()) cursor = 0;
    return v;
  }
};

double runTracker(uint64_t size, uint64_t steps, bool randomOrder) {
  ManualClock clock;
  MetricsRegistry metrics(clock);
  // No file to load: the map starts empty.
  Tracker tracker(clock, metrics, "/nonexistent/tandrel-bench-msgtrack");
  tracker.setSaveOnExit(false);
  const std::string esme = "bench";
  Victims victims(size, randomOrder);
  char id[17];
  for (uint64_t n = 0; n < size; ++n) {
    idOf(n, id);
    tracker.addMessageIDMapping(kSmscid, id, esme);
  }
  uint64_t next = size;
  std::string owner;
  std::string idString;
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t s = 0; s < steps; ++s) {
    idOf(next, id);
    idString.assign(id, 16);
    tracker.addMessageIDMapping(kSmscid, idString, esme);
    uint64_t& victim = victims.pick();
    idOf(victim, id);
    idString.assign(id, 16);
    if (!tracker.getMessageIDMapping(kSmscid, idString, owner) || owner != esme) {
      std::fprintf(stderr, "idmap: mapping %s lost\n", id);
      std::exit(1);
    }
    victim = next++;
  }
  const double ns = nsSince(start) / double(steps);
  if (tracker.messageIDMapSize() != size) {
    std::fprintf(stderr, "idmap: size %zu, expected %llu\n", tracker.messageIDMapSize(),
                 static_cast<unsigned long long>(size));
    std::exit(1);
  }
  return ns;
}

double runReference(uint64_t size, uint64_t steps, bool randomOrder) {
  std::unordered_map<std::string, uint64_t> map;
  Victims victims(size, randomOrder);
  char id[17];
  for (uint64_t n = 0; n < size; ++n) {
    idOf(n, id);
    map.emplace(id, n);
  }
  uint64_t next = size;
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t s = 0; s < steps; ++s) {
    idOf(next, id);
    map.emplace(id, next);
    uint64_t& victim = victims.pick();
    idOf(victim, id);
    auto it = map.find(id);
    if (it == map.end()) std::exit(1);
    map.erase(it);
    victim = next++;
  }
  return nsSince(start) / double(steps);
}

int runIdMapBench(const std::vector<std::string>& args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    if (a == "--sizes" && hasValue) {
      o.sizes.clear();
      std::stringstream list(args[++i]);
      std::string item;
      while (std::getline(list, item, ',')) o.sizes.push_back(std::strtoull(item.c_str(), nullptr, 10));
    } else if (a == "--steps" && hasValue) {
      o.steps = std::strtoull(args[++i].c_str(), nullptr, 10);
    } else if (a == "--no-reference") {
      o.reference = false;
    } else {
      std::printf(
          "usage: tandrel-bench idmap [--sizes N,N,...] [--steps N] [--no-reference]\n"
          "  --sizes N,...    map sizes (default 1000,1000000,10000000)\n"
          "  --steps N        insert + receipt steps timed per size (default 1000000)\n"
          "  --no-reference   skip the std::unordered_map reference\n");
      return a == "--help" ? 0 : 2;
    }
  }
  for (uint64_t size : o.sizes) {
    if (size == 0) {
      std::fprintf(stderr, "sizes must be positive\n");
      return 2;
    }
  }
  if (o.steps == 0) {
    std::fprintf(stderr, "steps must be positive\n");
    return 2;
  }
  std::printf("ns per message (insert + receipt); ratio to the first size\n");
  std::printf("%12s  %20s  %20s", "entries", "in order", "random");
  if (o.reference) std::printf("  %20s  %20s", "unordered_map order", "unordered_map rand");
  std::printf("\n");
  double first[4] = {0, 0, 0, 0};
  auto cell = [&](int column, double ns) {
    if (first[column] == 0) first[column] = ns;
    std::printf("  %12.1f (%5.2f)", ns, ns / first[column]);
  };
  for (uint64_t size : o.sizes) {
    std::printf("%12llu", static_cast<unsigned long long>(size));
    cell(0, runTracker(size, o.steps, false));
    cell(1, runTracker(size, o.steps, true));
    if (o.reference) {
      cell(2, runReference(size, o.steps, false));
      cell(3, runReference(size, o.steps, true));
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  return 0;
}

BenchRegistration reg({"idmap", "message-id map cost per message (insert + receipt) at growing sizes",
                       runIdMapBench});

}  // namespace
