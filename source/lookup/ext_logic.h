// ExtLogicIntegrationMaster: lets an outside HTTP service accept or reject
// every submission before it is routed. Each submission is POSTed as JSON
// (see eli_request.h) by a worker of a bounded pool; the decoded answer goes
// back to the session through the completion callback. There is no cache.
//
// Settings: section "eli" (see the README).
//
// Threads: addAsyncSubmit from the session loop; workers call the service
// and the callback without the queue lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "config/configuration.h"
#include "lookup/service_answer.h"
#include "lookup/service_settings.h"
#include "lookup/worker_pool.h"
#include "metrics/metrics_registry.h"
#include "runtime/clock.h"
#include "smpp/pdu_codec.h"

class ExtLogicIntegrationMaster {
 public:
  // (transaction id, answer); a null answer after kMaxAttempts failures.
  using Callback = std::function<void(uint64_t, ELIAnswer&&)>;

  struct ELIRequest {
    std::string systemId;
    std::string peerIP;
    SMPP::T_SubmitSM submit;
    int32_t type = 0;
    int attempts = 0;
    uint64_t transactionId = 0;
    Callback callback;
    uint64_t sessionId = 0;
  };

  static constexpr int kMaxAttempts = 5;

  ExtLogicIntegrationMaster(ZorbelConfiguration& config, MetricsRegistry& metrics,
                            const Clock& clock);
  ~ExtLogicIntegrationMaster();

  void init();
  void stop();
  bool enabled() const { return enabled_.load(std::memory_order_relaxed); }

  bool addAsyncSubmit(const std::string& systemId, const std::string& peerIP,
                      const SMPP::T_SubmitSM& submit, int32_t type, uint64_t transactionId,
                      Callback callback, uint64_t sessionId);
  // One exchange; true for a 2xx answer (answer then holds what it said).
  bool processELIHTTP(CURL* handle, const std::string& systemId, const std::string& peerIP,
                      const SMPP::T_SubmitSM& submit, int32_t type, ELIAnswer& answer);

  const ServiceSettings& settings() const { return settings_; }

 private:
  void work(CURL* handle, ELIRequest& request, int slot);

  const char* const component_ = "ExtLogicIntegrationMaster";
  ZorbelConfiguration& config_;
  MetricsRegistry& metrics_;
  const Clock& clock_;
  CounterHandle performedFailure_;
  RateHandle performRate_;
  std::atomic<bool> enabled_{false};
  ServiceSettings settings_;
  WorkerPool<ELIRequest> pool_;
};
