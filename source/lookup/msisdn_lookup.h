// MSISDNLookupMaster: asks an outside HTTP service which mobile network a
// destination number belongs to, before the submission is routed. A cached
// answer lets the submission go on at once; otherwise the request waits in a
// bounded queue for a worker, and the worker's answer goes back to the
// session through the completion callback.
//
// Settings: section "lookup" (see the README). The network table maps
// (MCC, MNC) to a network id; it is filled from "lookup.networks" and empty
// without it, in which case every answer resolves to network 0.
//
// Threads: lookupCached, lookupCachedOrQueue and addAsyncSubmit from the
// session loop; the workers call the service and the callback. The cache
// lock and the queue lock are never held together, and neither while the
// callback runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "config/configuration.h"
#include "lookup/msisdn_cache.h"
#include "lookup/service_answer.h"
#include "lookup/service_settings.h"
#include "lookup/worker_pool.h"
#include "metrics/metrics_registry.h"
#include "runtime/clock.h"

// The process-wide transaction ids of lookup and ELI requests; the first is 1.
uint64_t nextLookupTransactionId();

class MSISDNLookupMaster {
 public:
  // (transaction id, network id); runs on a worker thread.
  using Callback = std::function<void(uint64_t, uint64_t)>;

  struct LookupRequest {
    std::string systemId;
    uint64_t msisdn = 0;
    int attempts = 0;
    Callback callback;
    uint64_t transactionId = 0;
  };

  // A request is tried this many times before the submission goes on
  // with network 0.
  static constexpr int kMaxAttempts = 5;

  MSISDNLookupMaster(ZorbelConfiguration& config, MetricsRegistry& metrics, const Clock& clock);
  ~MSISDNLookupMaster();

  // Reads the "lookup" section, logs it and, when enabled, starts the pool.
  void init();
  // Ends the pool's threads (an exchange in progress is aborted).
  void stop();

  bool enabled() const { return enabled_.load(std::memory_order_relaxed); }

  // The cache alone: true with the network when the number is cached.
  bool lookupCached(uint64_t msisdn, uint64_t& network);
  // 1 cached (network set), 2 queued (callback follows), 0 disabled or the
  // queue is full.
  int lookupCachedOrQueue(uint64_t transactionId, uint64_t msisdn, uint64_t& network,
                          Callback callback);
  bool addAsyncSubmit(const std::string& systemId, uint64_t msisdn, uint64_t transactionId,
                      Callback callback);
  // One exchange with the service; true when it counts as answered.
  bool processLookupHTTP(CURL* handle, const std::string& systemId, uint64_t msisdn,
                         uint64_t transactionId);

  size_t cacheSize() const { return cache_.size(); }
  const ServiceSettings& settings() const { return settings_; }

 private:
  void work(CURL* handle, LookupRequest& request, int slot);
  void readNetworks(const SectionReader& reader);
  uint64_t networkFor(const LookupAnswer& answer);

  // Fields: component name first.
  const char* const component_ = "MSISDNLookupMaster";
  ZorbelConfiguration& config_;
  MetricsRegistry& metrics_;
  const Clock& clock_;
  MSISDNCache cache_;
  GaugeHandle cacheSizeGauge_;
  CounterHandle performedFailure_;
  RateHandle performRate_;
  // Filled by init, read-only afterwards.
  std::map<std::pair<int32_t, int32_t>, uint64_t> networks_;
  std::atomic<bool> enabled_{false};
  ServiceSettings settings_;
  bool useCache_ = true;
  int64_t cachePeriodMin_ = 60;
  int64_t cacheMax_ = 1000000;
  WorkerPool<LookupRequest> pool_;
};
