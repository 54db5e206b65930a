/*
 * Resolves an MSISDN to a network id: a cache probe first, otherwise a request queued to a worker
 * pool whose workers GET the configured lookup URL, each with its own curl handle. init reads the
 * "lookup" section, reconfigures the cache, builds the mcc/mnc-to-network map and starts the pool
 * only when the section is enabled; the destructor calls stop. A worker's work tries the cache,
 * then processLookupHTTP, which records metrics, parses the answer and maps and caches any
 * network. A failed attempt is requeued, and every path that does not requeue calls the callback
 * with the transaction id and a network, 0 when none was found.
 */
#include "lookup/msisdn_lookup.h"

#include <nlohmann/json.hpp>

#include "lookup/service_answer.h"
#include "runtime/log.h"

namespace {

// nextLookupTransactionId hands out 1, 2, 3 and so on, because fetch_add returns the value before
// the increment.
std::atomic<uint64_t> transactionCounter{0};

constexpr uint64_t kMinuteUs = 60ULL * 1000000ULL;

// At most this much of a code that did not convert reaches the log.
constexpr size_t kLoggedTextMax = 64;

// Replaces only the first "{msisdn}": the pattern "/lookup/{msisdn}?again={msisdn}" with
// 447700900001 gives "/lookup/447700900001?again={msisdn}". A pattern without the placeholder is
// returned unchanged.
std::string urlFor(const std::string& pattern, uint64_t msisdn) {
  static const std::string kPlaceholder = "{msisdn}";
  std::string url = pattern;
  size_t at = url.find(kPlaceholder);
  if (at != std::string::npos) url.replace(at, kPlaceholder.size(), std::to_string(msisdn));
  return url;
}

}  // namespace

uint64_t nextLookupTransactionId() { return transactionCounter.fetch_add(1) + 1; }

// The cache starts with 60 minutes and one million entries, the same defaults init reads before it
// reconfigures the cache.
MSISDNLookupMaster::MSISDNLookupMaster(ZorbelConfiguration& config, MetricsRegistry& metrics,
                                       const Clock& clock)
    : config_(config),
      metrics_(metrics),
      clock_(clock),
      cache_(clock, 60 * kMinuteUs, 1000000),
      cacheSizeGauge_(metrics.gauge("msisdnLookupCacheSize")),
      performedFailure_(metrics.counter("msisdnLookupPerformedFailure")),
      performRate_(metrics.rate("msisdnLookupPerformRate")),
      pool_(this, component_,
            WorkerPoolMetrics{metrics.counter("msisdnLookupRequests"),
                              metrics.counter("msisdnLookupQueueFull"),
                              metrics.gauge("msisdnLookupQueueSize"),
                              metrics.gauge("msisdnLookupWorkers")}) {}

MSISDNLookupMaster::~MSISDNLookupMaster() { stop(); }

void MSISDNLookupMaster::init() {
  SectionReader reader(config_, "lookup", this, component_);
  settings_ = readServiceSettings(reader);
  useCache_ = reader.flag("use_msisdn_cache", true);
  // cache_period is in minutes and clamped at 0, which disables expiry; cache_max is clamped at 1.
  cachePeriodMin_ = std::max<int64_t>(0, reader.integer("cache_period", 60));
  cacheMax_ = std::max<int64_t>(1, reader.integer("cache_max", 1000000));
  cache_.configure(static_cast<uint64_t>(cachePeriodMin_) * kMinuteUs,
                   static_cast<size_t>(cacheMax_));
  readNetworks(reader);

  logApplication(INFO, this, component_, "init",
                 "Configuration: enabled=%c, useMSISDNCache=%c, URL=%s, max_queue=%d, workers=%d "
                 "cachePeriod(mins)=%d",
                 settings_.enabled ? 'Y' : 'N', useCache_ ? 'Y' : 'N', settings_.url.c_str(),
                 static_cast<int>(settings_.maxQueueSize), static_cast<int>(settings_.workerCount),
                 static_cast<int>(cachePeriodMin_));
  // When disabled, no worker starts and enabled_ is not set here.
  if (!settings_.enabled) {
    logApplication(INFO, this, component_, "init",
                   "MSISDN lookup disabled - not starting worker threads");
    return;
  }
  enabled_.store(true);
  pool_.start(poolSettings(settings_), [this](CURL* handle, LookupRequest& request, int slot) {
    work(handle, request, slot);
  });
}

void MSISDNLookupMaster::stop() { pool_.stop(); }

// "networks": [{"mcc": 234, "mnc": 15, "network": 7}, ...]; entries that are
// not three unsigned numbers are skipped with a WARNING.
void MSISDNLookupMaster::readNetworks(const SectionReader& /*reader*/) {
  networks_.clear();
  nlohmann::json list;
  {
    // Only the copy of the list is taken under configLock; parsing and logging happen after the
    // lock is released.
    std::lock_guard<std::mutex> lock(config_.configLock);
    auto section = config_.jconfig.find("lookup");
    if (section == config_.jconfig.end() || !section->is_object()) return;
    auto member = section->find("networks");
    if (member == section->end()) return;
    list = *member;
  }
  if (!list.is_array()) {
    logApplication(WARNING, this, component_, "init", "Setting lookup.networks is not an array");
    return;
  }
  for (const nlohmann::json& e : list) {
    auto number = [&e](const char* key, uint64_t max, uint64_t& out) {
      if (!e.is_object()) return false;
      auto it = e.find(key);
      // The INT32_MAX bounds let mcc and mnc be cast to int32_t below without change. A non-object
      // entry, or a missing, negative or fractional value, fails.
      if (it == e.end() || !it->is_number_unsigned() || it->get<uint64_t>() > max) return false;
      out = it->get<uint64_t>();
      return true;
    };
    uint64_t mcc = 0, mnc = 0, network = 0;
    if (!number("mcc", INT32_MAX, mcc) || !number("mnc", INT32_MAX, mnc) ||
        !number("network", UINT64_MAX, network)) {
      logApplication(WARNING, this, component_, "init",
                     "Skipping a lookup.networks entry: it needs unsigned \"mcc\", \"mnc\" and "
                     "\"network\"");
      continue;
    }
    // A later entry with the same mcc and mnc replaces an earlier one.
    networks_[{static_cast<int32_t>(mcc), static_cast<int32_t>(mnc)}] = network;
  }
}

bool MSISDNLookupMaster::lookupCached(uint64_t msisdn, uint64_t& network) {
  return cache_.find(msisdn, network);
}

// Answers 0 when the master is disabled or the pool refuses the request, 1 on a cache hit with
// network set, and 2 when the request is queued. network is zeroed first, so it reads 0 in every
// case but a hit.
int MSISDNLookupMaster::lookupCachedOrQueue(uint64_t transactionId, uint64_t msisdn,
                                            uint64_t& network, Callback callback) {
  if (!enabled()) return 0;
  network = 0;
  if (cache_.find(msisdn, network)) return 1;
  return addAsyncSubmit(std::string(), msisdn, transactionId, std::move(callback)) ? 2 : 0;
}

bool MSISDNLookupMaster::addAsyncSubmit(const std::string& systemId, uint64_t msisdn,
                                        uint64_t transactionId, Callback callback) {
  LookupRequest request;
  request.systemId = systemId;
  request.msisdn = msisdn;
  request.callback = std::move(callback);
  request.transactionId = transactionId;
  return pool_.add(std::move(request));
}

void MSISDNLookupMaster::work(CURL* handle, LookupRequest& request, int slot) {
  uint64_t network = 0;
  // use_msisdn_cache controls only this probe; processLookupHTTP stores answers regardless, and
  // the read-back below relies on that.
  if (useCache_ && cache_.find(request.msisdn, network)) {
    request.callback(request.transactionId, network);
    return;
  }
  logApplication(FINE, this, component_, "startHTTPRequestWorker", "Processing %llu (%d)",
                 static_cast<unsigned long long>(request.msisdn), slot);
  if (processLookupHTTP(handle, request.systemId, request.msisdn, request.transactionId)) {
    network = 0;
    // The network comes back through the cache, where processLookupHTTP stored it. When the answer
    // carried none, the probe misses unless an older entry exists, and network stays 0.
    cache_.find(request.msisdn, network);
    request.callback(request.transactionId, network);
    return;
  }
  // attempts is incremented before the check; the daemon tests expect five requests before the
  // callback gets network 0 and the submission goes on.
  if (++request.attempts >= kMaxAttempts) {
    request.callback(request.transactionId, 0);
    return;
  }
  pool_.requeue(std::move(request));
}

uint64_t MSISDNLookupMaster::networkFor(const LookupAnswer& answer) {
  // The answer is still mapped after a conversion failure; at most 64 characters of the text that
  // failed to convert reach the log.
  if (answer.conversionFailed) {
    std::string shown = answer.failedText.substr(0, kLoggedTextMax);
    logApplication(WARNING, this, component_, "processLookupHTTP", "Failed to parse MCC/MNC: %s",
                   shown.c_str());
  }
  auto it = networks_.find({answer.mcc, answer.mnc});
  if (it != networks_.end()) return it->second;
  logApplication(WARNING, this, component_, "processLookupHTTP",
                 "No network mapping found for MCC: %d, MNC: %d", answer.mcc, answer.mnc);
  // 0 is returned when no mapping exists, and the caller caches it like any other network.
  return 0;
}

bool MSISDNLookupMaster::processLookupHTTP(CURL* handle, const std::string& systemId,
                                           uint64_t msisdn, uint64_t transactionId) {
  const std::string url = urlFor(settings_.url, msisdn);
  HTTPHeaders headers;
  // The auth header is sent only when it is configured.
  if (!settings_.authHeader.empty()) headers.insert(settings_.authHeader);
  const uint64_t startNs = clock_.steadyNs();
  performRate_.increment();

  HTTPRequestLimits limits;
  limits.timeoutMs = static_cast<uint32_t>(settings_.timeoutMs);
  // The pool's abort flag lets shutdown end this transfer instead of waiting out timeoutMs.
  limits.abort = &pool_.abortFlag();
  std::string response;
  long status = 0;
  bool result = false;
  char outcome = 'N';
  uint64_t network = 0;
  LookupAnswer answer;
  if (!makeHTTPGETRequest(this, component_, handle, url, headers, response, false, status,
                          limits)) {
    // A failed transfer (refused, timed out, aborted, empty or oversized body) is counted here and
    // returns false, and the worker then retries it.
    performedFailure_.increment();
  } else {
    metrics_.incrementCounter(
        metricSeries("msisdnLookupPerformed", {{"result", std::to_string(status)}}));
    // Every completed transfer is counted under its status, 404 and 302 included.
    const bool success = status >= 200 && status <= 299;
    answer = parseLookupAnswer(response);
    if (answer.syntaxError || answer.malformedResult) {
      if (answer.syntaxError) {
        logApplication(WARNING, nullptr, component_, "processLookupHTTP",
                       "Exception thrown JSON syntax error at byte %zu", answer.errorByte);
      } else {
        logApplication(WARNING, nullptr, component_, "processLookupHTTP",
                       "Exception thrown \"result\" holds no MCC and MNC strings");
      }
      // An unparsable body counts as an answer only with a 2xx status; nothing is cached, so the
      // worker reports network 0.
      result = success;
    } else {
      if (answer.carriesNetwork) {
        network = networkFor(answer);
        // A carried network is cached even when it maps to 0, and whatever the status.
        cache_.store(msisdn, network);
        cacheSizeGauge_.set(cache_.size());
      }
      // A non-2xx status that still carried a network counts as success, while a 2xx without one
      // succeeds with nothing cached.
      result = success || answer.carriesNetwork;
    }
    outcome = result ? 'Y' : 'N';
  }
  // The duration runs from startNs to this line, so it covers the transfer and the parsing.
  if (logEnabled(FINE)) {
    logApplication(FINE, this, component_, "processLookupHTTP",
                   "msisdn=%llu systemid=%s outcome=%c mcc=%s mnc=%s network=%llu tid=%llu "
                   "received (duration=%llums)",
                   static_cast<unsigned long long>(msisdn), systemId.c_str(), outcome,
                   answer.mccText.c_str(), answer.mncText.c_str(),
                   static_cast<unsigned long long>(network),
                   static_cast<unsigned long long>(transactionId),
                   static_cast<unsigned long long>((clock_.steadyNs() - startNs) / 1000000));
  }
  return result;
}
