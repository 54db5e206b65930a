// The upstream manager (`SMPPUpstream`): every connection from the router to
// the SMSCs. Each requested bind of the configured targets is one SMSCEntry;
// the manager keeps one client session per entry while it can, connects it
// without blocking (with back-off), binds it, supervises it, reads its PDUs
// and hands submit_sm_resp and deliver_sm to the PDU handler. It also owns
// the target sets' submit pools and the send of submissions upstream.
//
// Threads: one upstream thread runs upstreamRun and owns the binds: it
// connects, reads, sends and removes sessions, keeps the pools, the
// stickiness of concatenated messages and each submission's in-flight entry.
// Submissions arrive as batches of orders in its inbox (submitPort); the
// refusals and the SMSCs' answers leave as batches for the downstream loop
// at the end of each pass. The REST thread calls statusReport and
// bindStatus, which read the session list under the upstream mutex.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "config/configuration.h"
#include "cdr/cdr_manager.h"
#include "relay/owed_answer.h"
#include "relay/submit_order.h"
#include "metrics/metrics_registry.h"
#include "management/rest_status.h"
#include "runtime/clock.h"
#include "runtime/event_loop.h"
#include "runtime/tls_context.h"
#include "upstream/smsc_entry.h"
#include "upstream/submit_pool.h"
#include "upstream/tracker.h"
#include "upstream/upstream_session.h"

class SMPPUpstream final : public UpstreamStatusSource {
 public:
  // Pass timing of the loop. Passes driven by hand (upstreamRun, tests) wait up
  // to kWaitMs; the thread of startUpstream waits until the next deadline
  // (see nextWaitMs), at most kMaxWaitMs, which bounds how long a
  // configuration change waits to be applied.
  static constexpr int kWaitMs = 10;
  static constexpr int kMaxWaitMs = 100;
  static constexpr uint64_t kConnectGateStepUs = 100000;
  static constexpr uint64_t kConnectGateAttemptUs = 1000000;
  static constexpr uint64_t kBindResponseDeadlineUs = 30000000;
  // How long a bind whose lease went may still wait for its answers.
  static constexpr uint64_t kLeaseDrainUs = 5000000;
  // PDUs served for one session per wake-up, so one chatty SMSC cannot hold
  // the thread; the rest is served on the next pass.
  static constexpr int kMaxPDUsPerWake = 1024;

  SMPPUpstream(Clock& clock, ZorbelConfiguration& config, MetricsRegistry& metrics,
               Tracker& tracker);
  ~SMPPUpstream() override;
  SMPPUpstream(const SMPPUpstream&) = delete;
  SMPPUpstream& operator=(const SMPPUpstream&) = delete;

  // Receives submit_sm_resp and deliver_sm. Set before the thread starts;
  // without one, AcknowledgingPDUHandler is used.
  void setPDUHandler(UpstreamPDUHandler* handler) {
    handler_ = handler ? handler : &ackHandler_;
    handler_->setOwnAnswers(ownAnswers_);
    handler_->setLoop(loop_);
  }

  // Start-up: runs initUpstream on the new upstream thread, then its loop.
  // False when the thread could not be started.
  bool startUpstream();
  // Sets the stop flag, says so on standard output and joins the thread.
  void stopUpstream();

  // Builds every entry and pool from the configuration, resets the per-target
  // metric series, prints the pool dump and opens the connect gate.
  void initUpstream(uint32_t defaultBindType = 2, uint8_t interfaceVersion = 0x34);
  // One pass of the loop. activity is set when the pass served a PDU.
  void upstreamRun(bool& activity);
  // The wait the last pass computed for the next one, in ms: until the
  // nearest session deadline or reconnection attempt, kMaxWaitMs at most,
  // 1 while a connection is being set up, 0 while PDUs are left buffered.
  int nextWaitMs() const { return waitMs_; }
  // Configuration change: updates and adds entries, sets unused ones admin
  // down, refills every pool from its start order.
  void reinitUpstreamBinds();
  // Sets admin down every entry the configuration no longer yields.
  void identifyUnusedSMSCEntries();

  // The loop of the upstream thread. Other threads reach it only through
  // post (timers are added from a posted function or a callback).
  void post(EventLoop::Callback fn) { loop_.post(std::move(fn)); }
  EventLoop& loop() { return loop_; }

  // Where submissions are posted (any thread); each is forwarded on the
  // upstream thread in the pass after.
  std::shared_ptr<SubmitPort> submitPort() const { return orders_; }
  // Where a refusal goes: the downstream loop's answer inbox. Set before
  // the thread starts.
  void setDownstreamAnswers(std::shared_ptr<AnswerPost> post) {
    refusals_.setDestination(std::move(post));
  }
  // The charging records a sent submission opens; none (nullptr) records
  // nothing. Set before the thread starts.
  void setCDRManager(SMPPCDRManager* cdr) { cdr_ = cdr; }

  // Forwards one order, on the upstream thread (or a test's while no thread
  // runs): at most one try per pool slot of its target set, the parts of a
  // concatenated message on the bind of their first part while it takes
  // them. Answers the bind it went out on (upstreamSequence set), or 0 when
  // none took it: the refusal (0x45) is then in the outbox for the ESME.
  uint64_t forward(SubmitOrder&& order, uint32_t* upstreamSequence = nullptr);
  // Any thread (the state store's): the store is durable further; the
  // answers held for it are let go on the upstream thread.
  void durableAdvanced();
  // Posts the refusals collected so far (the end of a pass does it).
  void flushRefusals() { refusals_.flush(); }

  // Pool slots of a target set that takes submissions (0: none, or it does
  // not take them); the bind at the front of its pool, rotated to the back.
  int32_t getSubmitPoolSize(std::string_view targetSet);
  uint64_t nextSMSC(std::string_view targetSet);

  // Binds shared by a cluster: an entry connects only while this instance
  // holds the lease of its bind index. Before the thread starts.
  void shareBinds() { sharedBinds_ = true; }
  using BindLeases = std::map<std::string, std::vector<uint32_t>>;  // target -> indexes
  // Any thread: the leases held now (applied on the upstream thread).
  void setBindLeases(BindLeases held);
  struct TargetBinds {
    std::string name;
    uint32_t bindQty = 0;
    std::vector<uint32_t> open;  // bind indexes with a connection
  };
  // Any thread: the configured targets and which of their binds are open.
  std::vector<TargetBinds> targetBinds();

  // UpstreamStatusSource
  void statusReport(nlohmann::json& out) override;
  void bindStatus(std::vector<UpstreamBindStatus>& out) override;

  void addSMSCToTargetSetSubmitPool(const std::string& targetSet, const std::string& smscName,
                                    uint64_t smscid, int32_t weight) {
    pools_.add(targetSet, smscName, smscid, weight);
  }
  const SubmitPools& pools() const { return pools_; }

  // Views for tests and diagnostics.
  std::vector<uint64_t> entryIds() const;
  bool entry(uint64_t smscid, SMSCEntry& out) const;
  size_t sessionCount() const;
  // Bind state of the live session of smscid; -1 without one.
  int sessionBindState(uint64_t smscid) const;
  int sessionConnectState(uint64_t smscid) const;

 private:
  // What the manager reads of the configuration, copied under configLock.
  struct ConfigCopy {
    std::vector<SharedTargetSet> targetSets;  // configuration (id) order
    std::vector<std::pair<std::string, std::string>> esmes;  // system id, target set id
    bool trace = false;
  };
  using SessionPtr = std::shared_ptr<UpstreamSession>;

  ConfigCopy copyConfig();
  void fillTargetESMEMap(const ConfigCopy& snapshot);
  // Creates missing entries, refreshes existing ones, refills the pools.
  // Caller holds mutex_.
  void applyConfigLocked(const ConfigCopy& snapshot);
  void identifyUnusedLocked(const ConfigCopy& snapshot);
  void applyLeasesLocked();
  void resetTargetSeries(const std::string& name);

  void speedCheck();
  void makeConnections();
  bool openConnection(const SessionPtr& session, const SMSCEntry& entry, int& err);
  // The client TLS context for an entry's verification settings, made once
  // per distinct setting; null (error set) when its CA file is unusable.
  tls::ContextPtr clientContextFor(const SMSCEntry& entry, std::string& error);
  // A TLS session's handshake finished (reset the back-off) or failed
  // (log the reason: a certificate that does not verify is a failed
  // connect). Upstream thread.
  void noteTlsProgress(UpstreamSession& session);
  // 1 connected, 0 still pending, -1 failed (session closed).
  int pollConnectOutcome(UpstreamSession& session);
  void handleAsyncConnectOutcome(const SessionPtr& session, bool success);
  void logConnectionDetails(const UpstreamSession& session, const char* what);
  void initiateBind(UpstreamSession& session);
  void processSessionActivity(bool& activity);
  int computeWaitMs();
  // Serves what one session has buffered. False when the session was removed.
  bool serveSession(const SessionPtr& session, bool& activity, bool& moreBuffered);
  // False when the session was removed (bind NAK).
  bool dispatch(const SessionPtr& session, int& bound);
  bool handleBindResponse(const SessionPtr& session, uint32_t commandId, uint32_t status,
                          uint32_t sequence, int& bound);

  void registerDescriptor(const SessionPtr& session);
  void updateInterest(UpstreamSession& session);
  // Unregisters the descriptor and closes the socket; the session stays listed.
  void closeSession(UpstreamSession& session);
  // The one place that takes a session out: descriptor slot, entry flag,
  // session list, gauges. Caller holds mutex_.
  void removeSessionLocked(const SessionPtr& session);
  // Removes, then hands the session's unanswered submissions to the handler.
  // Upstream thread, without mutex_.
  void removeSession(const SessionPtr& session);
  void answerUnanswered(UpstreamSession& session);
  void refreshUnboundGaugesLocked(const std::string& name);
  void prepareSeriesLocked(UpstreamSession& session);
  void countSendFailLocked(UpstreamSession& session);
  // Sends order on the bound session of smscid; false when there is none,
  // its per-second window is full or the send failed. Caller holds mutex_.
  bool sendOnLocked(uint64_t smscid, SubmitOrder& order, uint32_t& upstreamSequence);
  void recordSubmission(SubmitOrder& order, const SMSCEntry& entry, uint32_t upstreamSequence);
  void refuse(const SubmitOrder& order);
  uint64_t forwardLocked(SubmitOrder& order, uint32_t* upstreamSequence);
  void forwardOrders(std::vector<SubmitOrder>& batch);
  // Drops the stickiness of concatenated messages whose parts stopped
  // coming (their sender went away mid-message).
  void sweepSticky();
  // Answers a durable change held for a bind: sent on the upstream thread
  // to the session they were meant for, if it is still there.
  void deliverOwnAnswers(std::vector<OwedAnswer>& batch);

  const char* const component_ = "SMPPUpstream";
  Clock& clock_;
  ZorbelConfiguration& config_;
  // The snapshot the upstream loop reads, taken again when the
  // configuration's generation moves.
  std::shared_ptr<const ConfigSnapshot> configSnapshot_;
  const ConfigSnapshot& currentConfig();
  static bool submitsEnabled(const ConfigSnapshot& config, std::string_view targetSet);
  MetricsRegistry& metrics_;
  Tracker& tracker_;
  AcknowledgingPDUHandler ackHandler_;
  UpstreamPDUHandler* handler_ = &ackHandler_;

  // Guards entries_, sessions_, sessionsById_, boundByTarget_ and the submit
  // windows of the sessions.
  mutable std::mutex mutex_;
  std::map<uint64_t, SMSCEntry> entries_;
  std::vector<SessionPtr> sessions_;  // creation order
  std::unordered_map<uint64_t, SessionPtr> sessionsById_;
  // Bound sessions per target name and bind type code (0 rx, 1 tx, 2 trx).
  std::map<std::string, std::array<uint32_t, 3>, std::less<>> boundByTarget_;
  // Submissions in flight over every bind ("sysTracker_submitSMMap_size").
  GaugeHandle inFlightGauge_;

  SubmitPools pools_;

  // Upstream thread only.
  EventLoop loop_{clock_};
  AnswerSendCounters answerCounters_{metrics_};
  AnswerOutbox refusals_;
  SMPPCDRManager* cdr_ = nullptr;
  // The order being sent as its fields, for the audit line.
  SMPP::T_SubmitSM orderFields_;
  bool decodeOrder(const SubmitOrder& order);
  // Concatenated messages in flight: key -> the bind their parts stick to.
  struct Sticky {
    uint64_t smscid = 0;
    uint32_t remaining = 0;
    uint64_t lastUs = 0;
  };
  std::unordered_map<uint64_t, Sticky> sticky_;
  static constexpr uint64_t kStickyIdleUs = 600ULL * 1000000;
  CounterHandle concatenatedReset_;
  std::atomic<bool> releasePosted_{false};
  std::shared_ptr<LoopInbox<SubmitOrder>> orders_ = std::make_shared<LoopInbox<SubmitOrder>>(
      loop_, [this](std::vector<SubmitOrder>& batch) { forwardOrders(batch); });
  std::shared_ptr<LoopInbox<OwedAnswer>> ownAnswers_ = std::make_shared<LoopInbox<OwedAnswer>>(
      loop_, [this](std::vector<OwedAnswer>& batch) { deliverOwnAnswers(batch); });
  // The sessions the loop's file callbacks found ready in this pass.
  struct Ready {
    int fd;
    uint32_t events;
    SessionPtr session;
  };
  std::vector<Ready> ready_;
  std::vector<SessionPtr> slots_;  // indexed by descriptor; grows as needed
  size_t registered_ = 0;
  std::vector<SessionPtr> backlog_;  // sessions with PDUs left buffered
  uint64_t connectGateUs_ = 0;
  uint64_t lastGeneration_ = 0;
  bool initialised_ = false;
  bool trace_ = false;
  uint32_t defaultBindType_ = 2;
  uint8_t interfaceVersion_ = 0x34;
  uint64_t speedStartUs_ = 0;
  uint32_t speedCount_ = 0;
  std::shared_ptr<LoopWaker> waker_ = std::make_shared<LoopWaker>();
  std::map<std::string, tls::ContextPtr> tlsContexts_;  // upstream thread only
  bool deadlineWaits_ = false;  // set by the thread of startUpstream
  bool sharedBinds_ = false;
  BindLeases leases_;  // the upstream thread's
  int waitMs_ = 0;

  std::atomic<bool> stop_{false};
  std::thread thread_;

  // Unlabelled series.
  CounterHandle bindAttemptTotal_, bindAttemptSuccess_, bindAttemptFail_;
  GaugeHandle sessionsGauge_, boundGauge_, unboundGauge_;
};
