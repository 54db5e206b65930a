// The charging-record manager: one record per submitted message and per MO
// message. A submission's record is pending while the message travels
// (submit, submit_sm_resp, receipt), completed as the answers arrive and
// queued in batches for the writer thread, which stores them through the
// file or HTTP backend. A batch the backend cannot store goes to the spool
// and is stored later, oldest first, before newer batches.
//
// Modes: NONE records nothing; CORRELATE stores one record per message when
// its receipt arrives (or at once when refused); OPERATION stores a record
// at the submit_sm_resp and a separate one per receipt.
//
// Answers can overtake their records: the SMSC's submit_sm_resp may be
// relayed by the upstream thread before the downstream thread that sent the
// submission has created the record, and a receipt may arrive before the
// submit_sm_resp that carries its message id. Such an answer is kept and
// applied when its record (or message id) appears, so no record loses it.
// Everything kept for answers that may never come is dropped by the stale
// cleanup after "cleanup_interval" hours.
//
// Threads and locks: the downstream thread creates records, the upstream
// thread completes them; both take the manager lock. The writer lock guards
// only the batch handed to the writer and is taken inside the manager lock,
// never the other way round. The writer thread alone touches the backend and
// the spool. Three own threads: writer, flush timer, stale cleanup.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cdr/cdr_backend.h"
#include "cdr/cdr_record.h"
#include "cdr/cdr_settings.h"
#include "metrics/metrics_registry.h"
#include "runtime/clock.h"
#include "runtime/event_loop.h"
#include "smpp/pdu_codec.h"

class CDRSpool;

class SMPPCDRManager {
 public:
  const char* const name_ = "SMPPCDRManager";

  // The clock gives record times, the day of the file and the age of
  // pending records.
  SMPPCDRManager(MetricsRegistry& metrics, Clock& clock);
  ~SMPPCDRManager();
  SMPPCDRManager(const SMPPCDRManager&) = delete;
  SMPPCDRManager& operator=(const SMPPCDRManager&) = delete;

  // Prepares the directory, the backend and the spool. A directory that
  // cannot be created is logged and does not stop the process: batches are
  // then spooled (in memory) until it can be.
  void initialize(const CDRSettings& settings);
  // Starts the writer thread, and the periodic flush and cleanup as timers
  // on loop (handed over by post, so any thread may call this before or
  // after the loop runs); the writer first loads what an earlier run left in
  // the spool. Only the daemon starts them, so a command-line client run
  // never touches the spool. The loop must stop running before the manager
  // is destroyed (a timer that already started its work uses the manager).
  void start(EventLoop& loop);
  // Logs "Setting CDR mode to %s" and stores the mode, under the manager lock.
  void setMode(int mode);
  int mode() const { return mode_.load(std::memory_order_relaxed); }
  bool recording() const { return mode() != CDR_NONE; }
  const std::string& directory() const { return settings_.directory; }
  // Logs "Shutting down CDR Manager" and stops the threads after the last
  // batch was handed over and stored (or spooled). Idempotent.
  void shutdown();

  // The submission half; only when recording. In two steps where the
  // submission is read on one loop and sent on another: the draft holds
  // what the submission and its ESME say (taken where it is decoded), and
  // openSubmission adds the bind and the upstream sequence once it is sent.
  void createInitialCDR(const SMPP::SMView& submit, std::string_view esmeId,
                        std::string_view esmeIp, std::string_view smscName, uint64_t smscid,
                        uint64_t sequence);
  CDRRecord submissionDraft(const SMPP::SMView& submit, std::string_view esmeId,
                            std::string_view esmeIp) const;
  void openSubmission(CDRRecord record, std::string_view smscName, uint64_t smscid,
                      uint64_t sequence);
  void updateCDRWithSubmitFail(uint64_t smscid, uint64_t sequence, uint32_t status);
  void updateCDRWithMessageID(uint64_t smscid, uint64_t sequence, std::string_view messageId);
  void updateCDRWithDeliveryReceipt(uint64_t smscid, std::string_view smscName,
                                    std::string_view messageId, uint32_t state, uint32_t error,
                                    std::string_view doneDate);
  // The record of an MO routed to esmeId; queued at once.
  void createCDRMO(std::string_view sourceAddr, std::string_view destAddr, std::string_view esmeId,
                   uint64_t smscid, std::string_view smscName, uint64_t messageLength,
                   uint8_t dataCoding, uint8_t esmClass, uint64_t sequence);
  void queueCDR(CDRRecord record);

  // Drops pending records older than "cleanup_interval" hours (unstored),
  // with their index entries and any answer kept for a record that never
  // came.
  void cleanupStaleCDRs();
  // What the flush timer does at each period: hands a non-empty batch to
  // the writer.
  void flushBatch();

  size_t pendingCount();
  size_t indexCount();
  // Records in the spool waiting to be stored again.
  uint64_t spooledCount() const { return spooled_.load(std::memory_order_relaxed); }

  // "correlate" -> CORRELATE, "operation" -> OPERATION, anything else NONE.
  static int modeFromName(const std::string& name);
  static const char* modeName(int mode);

 private:
  struct SeqKey {
    uint64_t smscid;
    uint64_t sequence;
    bool operator==(const SeqKey&) const = default;
  };
  struct SeqKeyHash {
    size_t operator()(const SeqKey& k) const noexcept {
      return std::hash<uint64_t>{}(k.smscid * 0x9E3779B97F4A7C15ULL ^ k.sequence);
    }
  };
  struct IdKey {
    uint64_t targetKey;
    std::string messageId;
    bool operator==(const IdKey&) const = default;
  };
  struct IdKeyHash {
    size_t operator()(const IdKey& k) const noexcept {
      return std::hash<std::string>{}(k.messageId) ^ (k.targetKey * 0x9E3779B97F4A7C15ULL);
    }
  };
  struct IndexEntry {
    SeqKey record;
    uint64_t createdNs;
  };
  // A submit_sm_resp that came before its record.
  struct EarlyAnswer {
    uint32_t status;
    std::string messageId;
    uint64_t timeNs;
  };
  // A receipt that came before the message id it refers to was known.
  struct EarlyReceipt {
    uint32_t state;
    uint32_t error;
    std::string doneDate;
    uint64_t timeNs;
    uint64_t smscId;  // the bind that delivered it
    std::string smscName;
  };
  using PendingMap = std::unordered_map<SeqKey, CDRRecord, SeqKeyHash>;

  uint64_t nowNs() const { return clock_.nowUs() * 1000ULL; }
  // Callers hold lock_.
  void queueLocked(CDRRecord&& record);
  void handOverLocked();
  void completeAnswerLocked(PendingMap::iterator it, uint32_t status, std::string_view messageId,
                            uint64_t timeNs);
  // smscid and smscName: the bind that delivered the receipt (an SMSC's
  // message ids are unique only within that SMSC, so its record names it).
  void applyReceiptLocked(const IdKey& key, uint32_t state, uint32_t error,
                          std::string_view doneDate, uint64_t timeNs, uint64_t smscid,
                          std::string_view smscName);
  size_t cleanupStaleLocked();
  void setBatchGauge();

  void stopThreads();
  void writerLoop();
  // Runs work every period on loop until the manager stops.
  void everyPeriod(EventLoop& loop, uint64_t periodUs, void (SMPPCDRManager::*work)());
  void storeNew(std::vector<CDRRecord>& batch);
  void retrySpool();
  uint64_t nextBatchId();
  void logStats();
  void countStored(size_t n, bool ok);

  MetricsRegistry& metrics_;
  Clock& clock_;
  CDRSettings settings_;
  std::atomic<int> mode_{CDR_NONE};

  // Guards mode changes, pending_, index_, early*_, batch_.
  std::mutex lock_;
  PendingMap pending_;
  std::unordered_map<IdKey, IndexEntry, IdKeyHash> index_;
  std::unordered_map<SeqKey, EarlyAnswer, SeqKeyHash> earlyAnswers_;
  std::unordered_map<IdKey, EarlyReceipt, IdKeyHash> earlyReceipts_;
  std::vector<CDRRecord> batch_;
  IdKey probe_;  // reused lookup key, under lock_

  // Guards handed_, spare_ and running_; taken inside lock_ when both are
  // held. A hand-over moves the whole batch vector (no record is copied)
  // and takes a recycled empty one, so a writer that falls behind costs
  // the message path nothing but a list entry.
  std::mutex writerLock_;
  std::condition_variable writerCond_;
  std::vector<std::vector<CDRRecord>> handed_;
  std::vector<std::vector<CDRRecord>> spare_;
  size_t handedRecords_ = 0;
  bool running_ = false;

  // Shared with the periodic timers, which may outlive a stop on the
  // loop's side.
  std::shared_ptr<std::atomic<bool>> periodic_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> flushing_{false};

  // Writer thread only.
  std::unique_ptr<CDRBackend> backend_;
  std::unique_ptr<CDRSpool> spool_;
  uint64_t lastBatchId_ = 0;
  int64_t backoffMs_ = 0;
  std::chrono::steady_clock::time_point retryAt_{};
  bool curlInitialised_ = false;

  std::thread writer_;
  bool started_ = false;

  GaugeHandle batchGauge_;
  GaugeHandle spoolGauge_;
  std::atomic<uint64_t> spooled_{0};
  CounterHandle writeSuccess_, writeFail_;
  RateHandle rateSuccess_, rateFail_;
};
