/*
 * Runs the ELI exchange for each submission. addAsyncSubmit packs the submission, its ids and the
 * callback into an ELIRequest and hands it to the worker pool. A pool worker calls work, which
 * calls processELIHTTP, which POSTs the body from buildELIRequestBody and decodes the answer. On a
 * 2xx answer the callback gets the decoded answer. After a failure the request is requeued until
 * kMaxAttempts is reached, and then the callback gets a default-constructed answer. init must run
 * first: it reads the "eli" settings and starts the pool only when enabled.
 */
#include "lookup/ext_logic.h"

#include <cstdlib>

#include "lookup/eli_request.h"
#include "runtime/log.h"

namespace {

// The destination number as the log lines show it (0 when not a number).
unsigned long long destinationOf(const SMPP::T_SubmitSM& submit) {
  // strtoull stops at the first non-digit, so "44abc" shows as 44 and a text with no leading
  // digits shows as 0.
  return std::strtoull(submit.destination_addr.c_str(), nullptr, 10);
}

}  // namespace

// Metric handles are looked up once here and then used on every exchange. The pool gets this
// object and the component name.
ExtLogicIntegrationMaster::ExtLogicIntegrationMaster(ZorbelConfiguration& config,
                                                     MetricsRegistry& metrics, const Clock& clock)
    : config_(config),
      metrics_(metrics),
      clock_(clock),
      performedFailure_(metrics.counter("eliPerformedFailure")),
      performRate_(metrics.rate("eliPerformRate")),
      pool_(this, component_,
            WorkerPoolMetrics{metrics.counter("eliRequests"), metrics.counter("eliQueueFull"),
                              metrics.gauge("eliQueueSize"), metrics.gauge("eliWorkers")}) {}

ExtLogicIntegrationMaster::~ExtLogicIntegrationMaster() { stop(); }

void ExtLogicIntegrationMaster::init() {
  SectionReader reader(config_, "eli", this, component_);
  settings_ = readServiceSettings(reader);
  logApplication(INFO, this, component_, "init",
                 "Configuration: enabled=%c, URL=%s, max_queue=%d, workers=%d",
                 settings_.enabled ? 'Y' : 'N', settings_.url.c_str(),
                 static_cast<int>(settings_.maxQueueSize), static_cast<int>(settings_.workerCount));
  // When disabled, enabled_ stays false and the pool is never started.
  if (!settings_.enabled) {
    logApplication(INFO, this, component_, "init", "ELI disabled - not starting worker threads");
    return;
  }
  enabled_.store(true);
  // Each worker passes its own curl handle and slot number.
  pool_.start(poolSettings(settings_), [this](CURL* handle, ELIRequest& request, int slot) {
    work(handle, request, slot);
  });
}

void ExtLogicIntegrationMaster::stop() { pool_.stop(); }

bool ExtLogicIntegrationMaster::addAsyncSubmit(const std::string& systemId,
                                               const std::string& peerIP,
                                               const SMPP::T_SubmitSM& submit, int32_t type,
                                               uint64_t transactionId, Callback callback,
                                               uint64_t sessionId) {
  ELIRequest request;
  request.systemId = systemId;
  request.peerIP = peerIP;
  // The submission is copied into the request, so the caller's copy need not outlive the call.
  request.submit = submit;
  request.type = type;
  request.transactionId = transactionId;
  request.callback = std::move(callback);
  request.sessionId = sessionId;
  return pool_.add(std::move(request));
}

void ExtLogicIntegrationMaster::work(CURL* handle, ELIRequest& request, int slot) {
  logApplication(FINE, this, component_, "startHTTPRequestWorker",
                 "Processing %llu (txid=%llu, worker=%d)", destinationOf(request.submit),
                 static_cast<unsigned long long>(request.transactionId), slot);
  ELIAnswer answer;
  // A true result means a 2xx status, so the decoded answer goes to the callback.
  if (processELIHTTP(handle, request.systemId, request.peerIP, request.submit, request.type,
                     answer)) {
    request.callback(request.transactionId, std::move(answer));
    return;
  }
  // attempts counts failed exchanges. With kMaxAttempts 5, failures 1 to 4 requeue the request and
  // the fifth gives the callback a default answer.
  if (++request.attempts >= kMaxAttempts) {
    request.callback(request.transactionId, ELIAnswer());
    return;
  }
  // The request goes back to the pool for another attempt.
  pool_.requeue(std::move(request));
}

bool ExtLogicIntegrationMaster::processELIHTTP(CURL* handle, const std::string& systemId,
                                               const std::string& peerIP,
                                               const SMPP::T_SubmitSM& submit, int32_t type,
                                               ELIAnswer& answer) {
  HTTPHeaders headers{"Content-Type: application/json"};
  // The auth header is added only when one is configured.
  if (!settings_.authHeader.empty()) headers.insert(settings_.authHeader);
  // The steady clock is used only for the duration shown in the log line at the end.
  const uint64_t startNs = clock_.steadyNs();
  performRate_.increment();

  const std::string body = buildELIRequestBody(systemId, peerIP, submit, type);
  HTTPRequestLimits limits;
  limits.timeoutMs = static_cast<uint32_t>(settings_.timeoutMs);
  // The pool's abort flag lets stopping the pool cut short a transfer that is in progress.
  limits.abort = &pool_.abortFlag();
  std::string response;
  long status = 0;
  bool result = false;
  // Reset first, so a failed exchange leaves the answer default-constructed.
  answer = ELIAnswer();
  // This is false on a transport error and also on an empty response body, whatever the status.
  // Both count as a failure.
  if (!makeHTTPPOSTRequest(this, component_, handle, settings_.url, headers, body, response, true,
                           status, limits)) {
    performedFailure_.increment();
  } else {
    // Every exchange that got a non-empty response is counted under its status, 2xx or not.
    metrics_.incrementCounter(metricSeries("eliPerformed", {{"result", std::to_string(status)}}));
    // The body is parsed and its problems logged even for a non-2xx status, although work then
    // discards the answer and retries.
    answer = parseELIAnswer(response);
    if (answer.syntaxError) {
      logApplication(WARNING, nullptr, component_, "processELIHTTP",
                     "Exception thrown JSON syntax error at byte %zu", answer.errorByte);
    } else if (answer.notAnObject) {
      logApplication(WARNING, this, component_, "processELIHTTP",
                     "Answer is not a JSON object; its members are taken as absent");
    }
    for (const std::string& name : answer.wrongTypes) {
      logApplication(WARNING, this, component_, "processELIHTTP",
                     "Answer member \"%s\" has the wrong type or range; taken as absent",
                     name.c_str());
    }
    // Only 200 to 299 count as success.
    result = status >= 200 && status <= 299;
  }
  logApplication(FINE, this, component_, "processELIHTTP",
                 "msisdn=%llu systemid=%s outcome=%c received (duration=%llums)",
                 destinationOf(submit), systemId.c_str(),
                 result ? 'Y' : 'N',
                 static_cast<unsigned long long>((clock_.steadyNs() - startNs) / 1000000));
  return result;
}
