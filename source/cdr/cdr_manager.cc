/*
 * Collects call detail records over a short message's life and hands them in batches to a writer
 * thread, which stores them through a file or HTTP backend and spools what fails. A submission
 * opens a pending record keyed by SMSC id and sequence. The submit response then either stores a
 * refusal or indexes the accepted message id. A delivery receipt found through that index
 * completes the record in CORRELATE, or is stored alone in OPERATION. Responses and receipts that
 * come before their record wait in early maps. lock_ guards the record maps and batch_,
 * writerLock_ guards the hand-over queue and running_, and where both are held lock_ is taken
 * first.
 */
#include "cdr/cdr_manager.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <cerrno>

#include "cdr/cdr_file_backend.h"
#include "cdr/cdr_http_backend.h"
#include "cdr/cdr_spool.h"
#include "runtime/log.h"

namespace {

// When pending_ holds more than this, a stale sweep runs before the next insert.
constexpr size_t kPendingLimit = 999999;
// The sweep runs hourly; which entries count as stale is decided separately, by
// cleanupIntervalHours.
constexpr uint64_t kCleanupPeriodUs = 3600ULL * 1000000ULL;
// Kept in the CDR directory, next to the daily files.
const char* const kSpoolFile = "cdrs-spool.bin";

}  // namespace

// Only registers metrics; initialize must run before start, because start returns early while
// spool_ is unset.
SMPPCDRManager::SMPPCDRManager(MetricsRegistry& metrics, Clock& clock)
    : metrics_(metrics),
      clock_(clock),
      batchGauge_(metrics.gauge("sysSMPPCDR_cdrBatch_size")),
      spoolGauge_(metrics.gauge("sysSMPPCDR_cdrSpool_size")),
      writeSuccess_(metrics.counter("cdrWrite{result=\"success\"}")),
      writeFail_(metrics.counter("cdrWrite{result=\"fail\"}")),
      rateSuccess_(metrics.rate("cdrWriteRate{result=\"success\"}")),
      rateFail_(metrics.rate("cdrWriteRate{result=\"fail\"}")) {}

// Stops the periodic tasks and the writer, handing the partial batch to the writer first. It does
// nothing if start never ran.
SMPPCDRManager::~SMPPCDRManager() { stopThreads(); }

void SMPPCDRManager::initialize(const CDRSettings& settings) {
  logApplication(INFO, this, name_, "initialize", "Initializing CDR Manager with file path: %s",
                 settings.directory.c_str());
  settings_ = settings;
  // The backend and the spool append file names directly, so the directory must end in "/"; an
  // empty setting becomes "/".
  if (settings_.directory.empty() || settings_.directory.back() != '/') settings_.directory += '/';

  // A failure here is only logged. The file backend tries to create the directory again before
  // every batch.
  if (!ensureCDRDirectory(settings_.directory)) {
    // The router keeps routing; the batches wait in the spool until the
    // directory can be made.
    logApplication(WARNING, this, name_, "initialize", "Failed to create CDR directory: %s (errno: %d)",
                   settings_.directory.c_str(), errno);
  }
  if (settings_.httpBackend) {
    // Global libcurl setup happens only when the HTTP backend is chosen; shutdown pairs it with
    // curl_global_cleanup.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    curlInitialised_ = true;
    CDRHttpOptions options{settings_.httpEndpoint, settings_.httpAuthHeader,
                           settings_.httpSkipTlsVerify, static_cast<long>(settings_.httpTimeoutSeconds)};
    backend_ = std::make_unique<CDRHttpBackend>(std::move(options), settings_.anonymise);
  } else {
    backend_ = std::make_unique<CDRFileBackend>(clock_, settings_.directory,
                                                static_cast<int>(settings_.rotationOffsetMinutes),
                                                settings_.anonymise);
  }
  spool_ = std::make_unique<CDRSpool>(settings_.directory + kSpoolFile);
  // Reserved up front so the first batch does not reallocate as it fills.
  batch_.reserve(settings_.batchSize);

  logApplication(INFO, this, name_, "initialize",
                 "CDR Manager initialized with batch size: %zu, flush interval: %d seconds, "
                 "cleanup interval: %d hours",
                 settings_.batchSize, static_cast<int>(settings_.flushIntervalSeconds),
                 static_cast<int>(settings_.cleanupIntervalHours));
}

void SMPPCDRManager::start(EventLoop& loop) {
  // A second call, or a call before initialize, does nothing.
  if (started_ || !spool_) return;
  {
    std::lock_guard<std::mutex> guard(writerLock_);
    running_ = true;
  }
  periodic_->store(true);
  const uint64_t flushUs = uint64_t(settings_.flushIntervalSeconds) * 1000000ULL;
  // The tasks capture the periodic_ flag itself, so after stopThreads clears it they return
  // without touching the manager. A task posted before the stop never registers the timers.
  loop.post([this, &loop, flushUs, periodic = periodic_] {
    if (!periodic->load()) return;  // stopped before the loop took it
    everyPeriod(loop, kCleanupPeriodUs, &SMPPCDRManager::cleanupStaleCDRs);
    everyPeriod(loop, flushUs, &SMPPCDRManager::flushBatch);
  });
  // Started after running_ is set, so the writer's first wait check cannot see a stopped manager.
  writer_ = std::thread([this] { writerLoop(); });
  started_ = true;
}

void SMPPCDRManager::setMode(int mode) {
  std::lock_guard<std::mutex> guard(lock_);
  logApplication(INFO, this, name_, "setMode", "Setting CDR mode to %s", modeName(mode));
  // The store is atomic, so readers can call mode() without lock_. Holding lock_ keeps the change
  // from landing in the middle of one record update.
  mode_.store(mode, std::memory_order_relaxed);
}

void SMPPCDRManager::shutdown() {
  logApplication(INFO, this, name_, "shutdown", "Shutting down CDR Manager");
  stopThreads();
  // The writer is joined before the backend is destroyed. The HTTP handle is cleaned up before
  // curl_global_cleanup, which must come last.
  backend_.reset();
  if (curlInitialised_) {
    curl_global_cleanup();
    curlInitialised_ = false;
  }
}

// Order matters: first the timers are disabled, then the partial batch is handed over, then
// running_ is cleared under writerLock_ and the writer is woken. The writer stores everything
// handed to it and tries the spool once more before it exits and is joined.
void SMPPCDRManager::stopThreads() {
  if (!started_) return;
  started_ = false;
  periodic_->store(false);
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!batch_.empty()) handOverLocked();
    std::lock_guard<std::mutex> writer(writerLock_);
    running_ = false;
  }
  writerCond_.notify_all();
  if (writer_.joinable()) writer_.join();
}

// ---------------------------------------------------------------------------
// The record's life

void SMPPCDRManager::createInitialCDR(const SMPP::SMView& submit, std::string_view esmeId,
                                      std::string_view esmeIp, std::string_view smscName,
                                      uint64_t smscid, uint64_t sequence) {
  if (!recording()) return;
  openSubmission(submissionDraft(submit, esmeId, esmeIp), smscName, smscid, sequence);
}

// Reads the submit into a fresh record without taking lock_. The SMSC fields and the sequence are
// added by openSubmission.
CDRRecord SMPPCDRManager::submissionDraft(const SMPP::SMView& submit, std::string_view esmeId,
                                          std::string_view esmeIp) const {
  CDRRecord r;
  r.sourceAddr = submit.source_addr;
  r.destAddr = submit.destination_addr;
  r.submitTime = nowNs();
  r.esmeId.assign(esmeId);
  r.esmeIp.assign(esmeIp);
  r.messageLength = submit.short_message.size();
  r.dataCoding = submit.data_coding;
  r.esmClass = submit.esm_class;
  r.registeredDelivery = submit.registered_delivery;
  fillConcatenation(submit, r);
  return r;
}

void SMPPCDRManager::openSubmission(CDRRecord r, std::string_view smscName, uint64_t smscid,
                                    uint64_t sequence) {
  if (!recording()) return;
  if (logEnabled(FINE)) {
    logApplication(FINE, this, name_, "createInitialCDR",
                   "Creating initial CDR - ESME: %s, SMSC: 0x%llx (%.*s), SeqNo: %llu",
                   r.esmeId.c_str(), (unsigned long long)smscid, (int)smscName.size(),
                   smscName.data(), (unsigned long long)sequence);
  }
  r.smscName.assign(smscName);
  r.smscId = smscid;
  r.sequence = sequence;
  if (r.isConcatenated && logEnabled(FINE)) {
    logApplication(FINE, this, name_, "createInitialCDR",
                   "Concatenated SMS detected - Ref: %d, Total: %d, Part: %d", r.concatRef,
                   r.concatTotal, r.concatPart);
  }

  std::lock_guard<std::mutex> guard(lock_);
  // The sweep only removes entries older than the cleanup age, so a full map of recent entries
  // stays as it is.
  if (pending_.size() > kPendingLimit) {
    logApplication(WARNING, this, name_, "createInitialCDR",
                   "CDR queue full (%zu entries), dropping oldest entries", pending_.size());
    cleanupStaleLocked();
  }
  const SeqKey key{smscid, sequence};
  // A repeated SMSC id and sequence replaces the earlier pending record.
  auto [it, fresh] = pending_.insert_or_assign(key, std::move(r));
  (void)fresh;
  // A response that arrived before this record is applied now, exactly as if it had come after.
  if (!earlyAnswers_.empty()) {
    auto early = earlyAnswers_.find(key);
    if (early != earlyAnswers_.end()) {
      EarlyAnswer answer = std::move(early->second);
      earlyAnswers_.erase(early);
      completeAnswerLocked(it, answer.status, answer.messageId, answer.timeNs);
    }
  }
  if (logEnabled(FINE)) {
    logApplication(FINE, this, name_, "createInitialCDR", "Initial CDR created - Pending CDRs: %zu",
                   pending_.size());
  }
}

void SMPPCDRManager::updateCDRWithSubmitFail(uint64_t smscid, uint64_t sequence, uint32_t status) {
  if (!recording()) return;
  if (logEnabled(FINE)) {
    logApplication(FINE, this, name_, "updateCDRWithSubmitFail",
                   "Updating CDR with NAK command status - SMSC: 0x%llx, SeqNo: %llu, CmdStatus: %d",
                   (unsigned long long)smscid, (unsigned long long)sequence, static_cast<int>(status));
  }
  // The timestamp is taken before waiting for lock_, so it records when the response arrived.
  const uint64_t now = nowNs();
  std::lock_guard<std::mutex> guard(lock_);
  auto it = pending_.find(SeqKey{smscid, sequence});
  if (it == pending_.end()) {
    // No record yet, so the response waits under its key. A second early response for the same key
    // overwrites the first.
    earlyAnswers_[SeqKey{smscid, sequence}] = EarlyAnswer{status, std::string(), now};
    return;
  }
  completeAnswerLocked(it, status, std::string_view(), now);
}

void SMPPCDRManager::updateCDRWithMessageID(uint64_t smscid, uint64_t sequence,
                                            std::string_view messageId) {
  if (!recording()) return;
  if (logEnabled(FINE)) {
    logApplication(FINE, this, name_, "updateCDRWithMessageID",
                   "Updating CDR with message ID - SMSC: 0x%llx, SeqNo: %llu, MessageID: %.*s",
                   (unsigned long long)smscid, (unsigned long long)sequence, (int)messageId.size(),
                   messageId.data());
  }
  const uint64_t now = nowNs();
  std::lock_guard<std::mutex> guard(lock_);
  auto it = pending_.find(SeqKey{smscid, sequence});
  if (it == pending_.end()) {
    // Status 0 is how completeAnswerLocked recognises an acceptance.
    earlyAnswers_[SeqKey{smscid, sequence}] = EarlyAnswer{0, std::string(messageId), now};
    return;
  }
  completeAnswerLocked(it, 0, messageId, now);
}

// The submit_sm_resp half: a refusal is stored at once; an acceptance
// indexes the message id for its receipt (and, in OPERATION, is stored).
void SMPPCDRManager::completeAnswerLocked(PendingMap::iterator it, uint32_t status,
                                          std::string_view messageId, uint64_t timeNs) {
  CDRRecord& r = it->second;
  // Set for both outcomes; the refusal line shows it as well in the OPERATION Submit shape.
  r.messageIdTime = timeNs;
  if (status != 0) {
    r.submitStatus = status;
    // The record is moved into the batch before the map entry is erased, so erasing removes only
    // the emptied shell.
    queueLocked(std::move(r));
    pending_.erase(it);
    return;
  }
  r.messageId.assign(messageId);
  // The index key uses smscId >> 8, the same derivation that receipts use, so the low byte never
  // takes part: 0x1234500 and 0x12345FF both index under 0x12345. The entry keeps the pending key
  // and the time, which the stale sweep reads.
  const auto indexed =
      index_.insert_or_assign(IdKey{r.smscId >> 8, r.messageId}, IndexEntry{it->first, timeNs}).first;
  if (logEnabled(FINE)) {
    logApplication(FINE, this, name_, "updateCDRWithMessageID",
                   "CDR updated with message ID - Pending CDRs: %zu, MessageID Index: %zu",
                   pending_.size(), index_.size());
  }
  // In OPERATION the submission is stored now, but its index entry stays so that a later receipt
  // can be stored as a record of its own.
  if (mode() == CDR_OPERATION) {
    queueLocked(std::move(r));
    pending_.erase(it);
  }
  if (!earlyReceipts_.empty()) {
    auto early = earlyReceipts_.find(indexed->first);
    if (early != earlyReceipts_.end()) {
      EarlyReceipt receipt = std::move(early->second);
      // applyReceiptLocked erases this index entry, so the key is copied instead of being
      // referenced through indexed.
      const IdKey key = indexed->first;
      earlyReceipts_.erase(early);
      applyReceiptLocked(key, receipt.state, receipt.error, receipt.doneDate, receipt.timeNs,
                         receipt.smscId, receipt.smscName);
    }
  }
}

void SMPPCDRManager::updateCDRWithDeliveryReceipt(uint64_t smscid, std::string_view smscName,
                                                  std::string_view messageId, uint32_t state,
                                                  uint32_t error, std::string_view doneDate) {
  if (!recording()) return;
  if (logEnabled(FINE)) {
    logApplication(FINE, this, name_, "updateCDRWithDeliveryReceipt",
                   "Processing delivery receipt - MessageID: %.*s, Status: %u, Error: %u",
                   (int)messageId.size(), messageId.data(), state, error);
  }
  const uint64_t now = nowNs();
  std::lock_guard<std::mutex> guard(lock_);
  // probe_ is a reused member key, so a lookup does not build a new key each time; it is only
  // valid while lock_ is held.
  probe_.targetKey = smscid >> 8;
  probe_.messageId.assign(messageId);
  if (index_.find(probe_) == index_.end()) {
    logApplication(WARNING, this, name_, "updateCDRWithDeliveryReceipt",
                   "CDR not found for delivery receipt %s", probe_.messageId.c_str());
    logApplication(WARNING, this, name_, "updateCDRWithDeliveryReceipt",
                   "Delivery receipt for unknown message %s", probe_.messageId.c_str());
    // Its submit_sm_resp may still come; until then the receipt waits.
    earlyReceipts_[probe_] =
        EarlyReceipt{state, error, std::string(doneDate), now, smscid, std::string(smscName)};
    return;
  }
  applyReceiptLocked(probe_, state, error, doneDate, now, smscid, smscName);
}

void SMPPCDRManager::applyReceiptLocked(const IdKey& key, uint32_t state, uint32_t error,
                                        std::string_view doneDate, uint64_t timeNs,
                                        uint64_t smscid, std::string_view smscName) {
  auto indexed = index_.find(key);
  if (indexed == index_.end()) return;
  // In CORRELATE the pending record gets the receipt fields and is stored whole. If the sweep
  // already removed it, nothing is stored, but the index entry is still erased.
  if (mode() == CDR_CORRELATE) {
    auto it = pending_.find(indexed->second.record);
    if (it != pending_.end()) {
      CDRRecord& r = it->second;
      if (r.deliveryStatus != 0) {
        logApplication(WARNING, this, name_, "updateCDRWithDeliveryReceipt",
                       "Duplicate delivery receipt for message %s", r.messageId.c_str());
      }
      r.dlrReceivedTime = timeNs;
      r.deliveryTime = timeNs;
      r.dlrDoneDate.assign(doneDate);
      r.deliveryStatus = state;
      r.errorCode = error;
      queueLocked(std::move(r));
      pending_.erase(it);
    }
  } else {
    // In OPERATION the receipt becomes its own record. It carries the SMSC id and name from the
    // receipt and no submission columns.
    CDRRecord r;
    r.messageId = key.messageId;
    r.smscId = smscid;
    r.smscName.assign(smscName);
    r.dlrReceivedTime = timeNs;
    r.deliveryTime = timeNs;
    r.dlrDoneDate.assign(doneDate);
    r.deliveryStatus = state;
    r.errorCode = error;
    queueLocked(std::move(r));
  }
  // Each index entry serves one receipt; a second receipt for the same id finds nothing and waits
  // in earlyReceipts_ until it goes stale.
  index_.erase(indexed);
  if (logEnabled(FINE)) {
    logApplication(FINE, this, name_, "updateCDRWithDeliveryReceipt",
                   "CDR updated with delivery receipt - Pending CDRs: %zu, MessageID Index: %zu",
                   pending_.size(), index_.size());
  }
}

void SMPPCDRManager::createCDRMO(std::string_view sourceAddr, std::string_view destAddr,
                                 std::string_view esmeId, uint64_t smscid, std::string_view smscName,
                                 uint64_t messageLength, uint8_t dataCoding, uint8_t esmClass,
                                 uint64_t sequence) {
  if (!recording()) return;
  if (logEnabled(FINE)) {
    logApplication(FINE, this, name_, "createCDRMO",
                   "Creating CDR MO - ESME: %.*s, SMSC: 0x%llx (%.*s), SeqNo: %llu",
                   (int)esmeId.size(), esmeId.data(), (unsigned long long)smscid,
                   (int)smscName.size(), smscName.data(), (unsigned long long)sequence);
  }
  // A record that never becomes pending: it is complete when made and goes straight to the batch.
  CDRRecord r;
  r.sourceAddr.assign(sourceAddr);
  r.destAddr.assign(destAddr);
  r.esmeId.assign(esmeId);
  r.smscId = smscid;
  r.smscName.assign(smscName);
  r.submitTime = nowNs();
  r.messageLength = messageLength;
  r.dataCoding = dataCoding;
  r.esmClass = esmClass;
  r.sequence = sequence;
  queueCDR(std::move(r));
}

void SMPPCDRManager::queueCDR(CDRRecord record) {
  if (!recording()) return;
  std::lock_guard<std::mutex> guard(lock_);
  queueLocked(std::move(record));
}

void SMPPCDRManager::queueLocked(CDRRecord&& record) {
  if (logEnabled(FINE)) {
    logApplication(FINE, this, name_, "queueCDR",
                   "Queueing CDR for storage - MessageID: %s, ESME: %s, SMSC: %llu (%s)",
                   record.messageId.c_str(), record.esmeId.c_str(),
                   (unsigned long long)record.smscId, record.smscName.c_str());
  }
  batch_.push_back(std::move(record));
  // Hands over as soon as the batch reaches batchSize. With batchSize 0, every record is handed
  // over alone.
  if (batch_.size() >= settings_.batchSize) handOverLocked();
  batchGauge_.set(batch_.size());
}

// Hands the batch to the writer, behind any it has not taken yet.
void SMPPCDRManager::handOverLocked() {
  {
    std::lock_guard<std::mutex> writer(writerLock_);
    // A running count of handed records that the writer has not taken yet; logStats reports it and
    // the writer resets it on each take.
    handedRecords_ += batch_.size();
    handed_.push_back(std::move(batch_));
    // Reuses a vector the writer has emptied, so the new batch keeps its capacity instead of
    // reallocating.
    if (!spare_.empty()) {
      batch_ = std::move(spare_.back());
      spare_.pop_back();
    } else {
      batch_ = std::vector<CDRRecord>();
    }
  }
  // Reserved after writerLock_ is released, so any allocation here does not hold up the writer.
  if (batch_.capacity() < settings_.batchSize) batch_.reserve(settings_.batchSize);
  writerCond_.notify_one();
}

// Runs from the event loop every flush interval and hands over a partial batch, so records never
// wait for batchSize to fill.
void SMPPCDRManager::flushBatch() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!batch_.empty() && !flushing_.exchange(true)) {
      logApplication(INFO, this, name_, "flushBatch", "Batch interval reached, storing %zu CDRs",
                     batch_.size());
      handOverLocked();
      flushing_.store(false);
    }
    batchGauge_.set(batch_.size());
  }
}

void SMPPCDRManager::cleanupStaleCDRs() {
  std::lock_guard<std::mutex> guard(lock_);
  cleanupStaleLocked();
}

size_t SMPPCDRManager::cleanupStaleLocked() {
  logApplication(INFO, this, name_, "cleanupStaleCDRs",
                 "Starting stale CDR cleanup - Current pending: %zu, index: %zu", pending_.size(),
                 index_.size());
  const uint64_t now = nowNs();
  // cleanupIntervalHours of 24 gives 86400 * 10^9 ns. now > t keeps timestamps ahead of the clock,
  // as after a clock set back, from counting as stale.
  const uint64_t maxAge = static_cast<uint64_t>(settings_.cleanupIntervalHours) * 3600ULL * 1000000000ULL;
  auto stale = [&](uint64_t t) { return now > t && now - t > maxAge; };
  size_t records = 0, indexed = 0;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (!stale(it->second.submitTime)) {
      ++it;
      continue;
    }
    logApplication(INFO, this, name_, "cleanupStaleCDRs", "Cleaning up stale CDR for message %s",
                   it->second.messageId.c_str());
    if (!it->second.messageId.empty()) {
      // The index entry goes with the record, so that a late receipt finds nothing instead of a
      // pending key that no longer exists.
      indexed += index_.erase(IdKey{it->second.smscId >> 8, it->second.messageId});
    }
    it = pending_.erase(it);
    ++records;
  }
  // Index entries of stored records (OPERATION) whose receipt never came.
  for (auto it = index_.begin(); it != index_.end();) {
    if (stale(it->second.createdNs)) {
      it = index_.erase(it);
      ++indexed;
    } else {
      ++it;
    }
  }
  for (auto it = earlyAnswers_.begin(); it != earlyAnswers_.end();) {
    if (!stale(it->second.timeNs)) {
      ++it;
      continue;
    }
    logApplication(WARNING, this, name_, "cleanupStaleCDRs",
                   "No pending CDR found for SMSC ID 0x%llx, sequence %llu",
                   (unsigned long long)it->first.smscid, (unsigned long long)it->first.sequence);
    it = earlyAnswers_.erase(it);
  }
  for (auto it = earlyReceipts_.begin(); it != earlyReceipts_.end();) {
    if (stale(it->second.timeNs)) {
      it = earlyReceipts_.erase(it);
    } else {
      ++it;
    }
  }
  logApplication(INFO, this, name_, "cleanupStaleCDRs",
                 "Stale CDR cleanup complete - Removed %zu pending CDRs and %zu index entries",
                 records, indexed);
  // Only pending records count here; removed index and early entries are reported only in the log.
  return records;
}

size_t SMPPCDRManager::pendingCount() {
  std::lock_guard<std::mutex> guard(lock_);
  return pending_.size();
}

size_t SMPPCDRManager::indexCount() {
  std::lock_guard<std::mutex> guard(lock_);
  return index_.size();
}

// ---------------------------------------------------------------------------
// Threads

void SMPPCDRManager::everyPeriod(EventLoop& loop, uint64_t periodUs,
                                 void (SMPPCDRManager::*work)()) {
  // A period of 0 becomes one second. Returning false ends the periodic task after a stop.
  loop.addPeriodic(periodUs != 0 ? periodUs : 1000000, [this, work, periodic = periodic_] {
    if (!periodic->load()) return false;
    (this->*work)();
    return true;
  });
}

void SMPPCDRManager::writerLoop() {
  // Spooled batches from an earlier run are loaded first. If there are any, a retry is due at
  // once, and until they are stored, storeNew queues new batches behind them.
  std::string problem = spool_->load();
  if (!problem.empty()) logApplication(WARNING, this, name_, "writerLoop", "%s", problem.c_str());
  spooled_.store(spool_->records());
  if (!spool_->empty()) {
    logApplication(WARNING, this, name_, "writerLoop",
                   "CDR spool %s holds %zu CDRs in %zu batches from an earlier run; storing them first",
                   spool_->path().c_str(), spool_->records(), spool_->batches());
    retryAt_ = std::chrono::steady_clock::now();
    backoffMs_ = settings_.retryIntervalMinMs;
  }

  std::vector<std::vector<CDRRecord>> batches;
  for (;;) {
    spoolGauge_.set(spooled_.load());
    bool stopping = false;
    {
      std::unique_lock<std::mutex> lock(writerLock_);
      // Stored batches go back, emptied, for the manager to fill again.
      for (auto& b : batches) {
        b.clear();
        // At most four emptied vectors are kept for reuse; the rest are freed.
        if (spare_.size() < 4) spare_.push_back(std::move(b));
      }
      batches.clear();
      // Wakes for handed batches, for a stop, or when the retry time is reached while the spool
      // holds batches. With an empty spool it waits only for a notify.
      for (;;) {
        if (!handed_.empty() || !running_) break;
        if (!spool_->empty()) {
          if (std::chrono::steady_clock::now() >= retryAt_) break;
          writerCond_.wait_until(lock, retryAt_);
        } else {
          writerCond_.wait(lock);
        }
      }
      // Takes every handed batch at once, which is why handedRecords_ can return to zero.
      batches.swap(handed_);
      handedRecords_ = 0;
      // Stops only when running_ is false and nothing was handed, so batches handed during
      // stopThreads are still stored.
      stopping = !running_ && batches.empty();
    }
    for (auto& b : batches) {
      if (!b.empty()) storeNew(b);
    }
    // When stopping, the spool gets one last attempt whatever the backoff.
    if (!spool_->empty() && (stopping || std::chrono::steady_clock::now() >= retryAt_)) retrySpool();
    if (stopping) break;
  }
  spoolGauge_.set(spooled_.load());
  if (!spool_->empty()) {
    logApplication(WARNING, this, name_, "writerLoop",
                   "%zu CDRs remain in the spool %s for the next start", spool_->records(),
                   spool_->path().c_str());
  }
}

uint64_t SMPPCDRManager::nextBatchId() {
  // Microseconds of the wall clock, made strictly increasing: unique across
  // restarts as long as the clock does not go back.
  uint64_t id = clock_.nowUs();
  // The id never repeats or goes down within a run: a clock reading of 5 after a last id of 7
  // gives 8.
  if (id <= lastBatchId_) id = lastBatchId_ + 1;
  lastBatchId_ = id;
  return id;
}

void SMPPCDRManager::countStored(size_t n, bool ok) {
  if (ok) {
    writeSuccess_.add(n);
    rateSuccess_.add(n);
    // Chooses the log line by the first letter of kind(), which is 'h' for "http".
    if (backend_->kind()[0] == 'h') {
      logApplication(INFO, this, name_, "sendBatchToHTTP", "CDR HTTP send succeeded - Sent %zu CDRs", n);
    } else {
      logApplication(INFO, this, name_, "writeBatchToFile", "Successfully stored %zu CDRs", n);
    }
  } else {
    writeFail_.add(n);
    rateFail_.add(n);
  }
}

void SMPPCDRManager::storeNew(std::vector<CDRRecord>& batch) {
  const uint64_t id = nextBatchId();
  std::string error;
  // New batches are stored directly only while the spool is empty. Otherwise they join the spool
  // behind the older ones, so batches are stored in the order they were made.
  if (spool_->empty()) {
    const bool ok = backend_->store(batch, id, mode(), error);
    countStored(batch.size(), ok);
    if (!ok) {
      logApplication(WARNING, this, name_, "writeBatch", "Failed to store CDR batch: %s",
                     error.c_str());
      logApplication(WARNING, this, name_, "writeBatch",
                     "Spooling CDR batches to %s until the %s backend stores them",
                     spool_->path().c_str(), backend_->kind());
      // The first failure starts the backoff at its minimum.
      backoffMs_ = settings_.retryIntervalMinMs;
      retryAt_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(backoffMs_);
    }
    logStats();
    if (ok) return;
  }
  std::string spoolError;
  if (!spool_->push(id, batch, spoolError)) {
    logApplication(WARNING, this, name_, "writeBatch", "%s; %zu CDRs held in memory until stored",
                   spoolError.c_str(), batch.size());
  }
  // Updates the count that the loop publishes to the spool gauge.
  spooled_.store(spool_->records());
}

// Stores spooled batches, oldest first, until one fails (then waits longer,
// doubling up to the most) or the spool is empty.
void SMPPCDRManager::retrySpool() {
  std::vector<CDRRecord> batch;
  while (!spool_->empty()) {
    uint64_t id = 0;
    std::string error;
    // front returns the oldest batch with the id it was given when it was first made, so every
    // retry sends the same batch id.
    bool ok = spool_->front(id, batch, error);
    if (ok) ok = backend_->store(batch, id, mode(), error);
    if (!ok) {
      logApplication(WARNING, this, name_, "writeBatch", "Failed to store CDR batch: %s",
                     error.c_str());
      // The wait doubles after each failure and stays between the minimum and the maximum. With a
      // minimum of 1000 ms and a maximum of 60000 ms it runs 2000, 4000 and so on up to 60000. A
      // starting value of 0 becomes the minimum.
      backoffMs_ = std::min<int64_t>(std::max<int64_t>(backoffMs_ * 2, settings_.retryIntervalMinMs),
                                     settings_.retryIntervalMaxMs);
      retryAt_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(backoffMs_);
      return;
    }
    countStored(batch.size(), true);
    // A batch is removed only after it is stored, so a failure leaves it at the front for the next
    // attempt.
    spool_->popFront();
    spooled_.store(spool_->records());
    spoolGauge_.set(spool_->records());
  }
  // Once the spool is empty, the next failure starts over at the minimum wait.
  backoffMs_ = settings_.retryIntervalMinMs;
  logApplication(INFO, this, name_, "writeBatch", "CDR spool empty: every spooled CDR is stored");
  logStats();
}

void SMPPCDRManager::logStats() {
  size_t pending = 0, indexed = 0, batched = 0, buffered = 0;
  {
    // Takes both locks in the usual order, lock_ then writerLock_, so all the numbers come from
    // one moment.
    std::lock_guard<std::mutex> guard(lock_);
    pending = pending_.size();
    indexed = index_.size();
    batched = batch_.size();
    std::lock_guard<std::mutex> writer(writerLock_);
    buffered = handedRecords_;
  }
  logApplication(INFO, this, name_, "writeBatch",
                 "Stats: pendingCDRs=%llu messageIdIndex=%llu cdrBatch=%llu watchBatch=%llu",
                 (unsigned long long)pending, (unsigned long long)indexed,
                 (unsigned long long)batched, (unsigned long long)buffered);
}

// Matches exactly and is case sensitive; any other name turns recording off (CDR_NONE).
int SMPPCDRManager::modeFromName(const std::string& name) {
  if (name == "correlate") return CDR_CORRELATE;
  if (name == "operation") return CDR_OPERATION;
  return CDR_NONE;
}

const char* SMPPCDRManager::modeName(int mode) {
  switch (mode) {
    case CDR_CORRELATE: return "CORRELATE";
    case CDR_OPERATION: return "OPERATION";
    default: return "NONE";
  }
}
