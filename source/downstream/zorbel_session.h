// ZorbelSession: the server side of one ESME connection. The SMPP session
// base frames, decodes and answers; this class decides binds, takes
// submissions through the rate limit and routing to an upstream bind (or the
// built-in simulator), and hands the ESME its queued deliver_sm.
//
// Threads: everything but the statistics runs on the downstream loop thread
// that owns the session. The upstream thread reaches the session only through
// the tracker's handle (to relay a submit_sm_resp via
// handleESMESubmitSMResponse, which is thread-safe) and the deliver queue.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cdr/cdr_manager.h"
#include "config/configuration.h"
#include "downstream/bind_check_pool.h"
#include "downstream/bound_esme_board.h"
#include "downstream/deliver_queue.h"
#include "downstream/screening.h"
#include "downstream/submit_parse.h"
#include "downstream/esme_rate_shares.h"
#include "downstream/submit_throttle.h"
#include "relay/owed_answer.h"
#include "relay/submit_order.h"
#include "lookup/completion_queue.h"
#include "lookup/ext_logic.h"
#include "lookup/msisdn_lookup.h"
#include "metrics/metrics_registry.h"
#include "runtime/clock.h"
#include "smpp/sequence_table.h"
#include "smpp/session.h"

// What every ESME session needs, built once by the server and shared by all
// its sessions (it must outlive them). The metric handles of fixed series
// are looked up here once, so the message path never hashes their names.
struct ZorbelSessionDeps {
  ZorbelSessionDeps(ZorbelConfiguration& config, DeliverSMQueue& deliverQueue,
                    MetricsRegistry& metrics, Clock& clock,
                    bool trace);

  ZorbelConfiguration& config;
  DeliverSMQueue& deliverQueue;
  MetricsRegistry& metrics;
  Clock& clock;
  // Submissions for the owner of the binds, posted at the end of each pass
  // of the loop that owns the sessions (which alone touches it). Without a
  // destination every real target set is "no route".
  OrderOutbox orders;
  NameTable names;  // what orders point to; the same loop only
  bool trace;  // "smpp.trace": initial PDU trace switch of new sessions
  // Charging records of forwarded submissions; none (nullptr) records nothing.
  // The durable state's store: while it accepts no changes, submissions are
  // refused with 0x58 before anything is sent (null: always accepting).
  const StateStore* stateStore = nullptr;
  SMPPCDRManager* cdr = nullptr;

  // The lookup services, when the process runs them (null: disabled), and
  // the wake-up of the loop that owns the sessions, which their answers use.
  MSISDNLookupMaster* lookup = nullptr;
  ExtLogicIntegrationMaster* eli = nullptr;
  std::shared_ptr<LoopWaker> waker;
  // The admission state of the owning server (loop thread): failed binds
  // count against the peer's address, and a blocked address binds no more.
  // Optional.
  ConnectionScreener* screener = nullptr;
  // Where bcrypt checks run; without one they run on the loop thread.
  BindCheckPool* bindChecks = nullptr;
  // The bound sessions the status page lists. Optional.
  BoundESMEBoard* boundESMEs = nullptr;
  // With several instances on one Redis: the ESME's "tpslimit" is shared
  // among them (null: each session has the limit to itself).
  ESMERateShares* rateShares = nullptr;

  CounterHandle bindAttemptTotal;
  CounterHandle bindSuccess;
  CounterHandle bindFail;
  GaugeHandle sessions;
  CounterHandle submitTotal;
  CounterHandle throttle;
  CounterHandle noRoute;
  CounterHandle concatenated;
  CounterHandle concatenatedTotal;
  CounterHandle concatenatedReset;
  CounterHandle deliverResp;
  CounterHandle deliverRespTotal;
  RateHandle deliverRespRate;
  CounterHandle deliverSendFailSocket;
  CounterHandle deliverSendFail;
  // Answers of the services that came for a session that had closed.
  CounterHandle lookupAnswerDropped;
  CounterHandle eliAnswerDropped;
  CounterHandle deliverResend;
  CounterHandle deliverRefused;
};

class ZorbelSession : public SMPPSessionServer {
 public:
  // The connection must bind within SMPP::kBindDeadlineUs of now.
  ZorbelSession(ZorbelSessionDeps& deps, int fd, const std::string& peerIP, int peerPort);
  ~ZorbelSession() override;

  int onBindAuthorisation(uint64_t nowUs, const std::string& peerIP, uint8_t interfaceVersion,
                          const std::string& systemId, const std::string& password,
                          const std::string& systemType, uint32_t commandId,
                          uint32_t sequence) override;
  int onSubmitSM(const std::string& systemId, const SMPP::SubmitView& submit, uint32_t commandId,
                 uint32_t sequence, std::string& messageId, uint32_t& status,
                 std::vector<std::string>& entityResponses) override;
  void onDeliverSMResp(uint32_t status, const std::string& messageId, uint32_t sequence) override;

  // Sends at most one queued deliver_sm of this ESME, and only while the
  // unsent output is below SMPP::kDeliverySoftLimitBytes and fewer than
  // kDeliverWindow are unanswered; sent tells the server it did. The entry
  // stays the queue's until the ESME answers: a body the session does not
  // accept, and every unanswered one when the session ends or its answer is
  // overdue, goes back to the front of the ESME's queue. Never asks for the
  // session to be closed.
  bool deliverPending(uint64_t nowUs, bool& sent) override;

  // Unanswered deliver_sm at most, per session.
  static constexpr size_t kDeliverWindow = 1000;
  // A deliver_sm_resp asking to retry later pauses this session's
  // deliveries for this long.
  static constexpr uint64_t kDeliverRetryPauseUs = 1000000;
  // The key of this session's ESME in the configuration and the deliver
  // queue (the system_id, or "[ip]system_id"); empty before the bind.
  const std::string& esmeKey() const { return esmeKey_; }
  size_t deliveriesInFlight() const { return deliveries_.size(); }

  // The MSISDN lookup step: 1 go on now (no lookup service, or the number
  // is cached); 2 queued, the submission is parked (its body copied) and
  // continued by continueSubmitAfterLookup; 0 the queue refused it.
  int performMSISDNLookup(uint64_t destinationNumber, uint32_t commandId, uint32_t sequence,
                          const SMPP::SubmitView& submit, std::string& messageId, uint32_t& status);

  // Completion steps, run on the loop thread when the answer is drained
  // from the session's completion queue.
  void continueSubmitAfterLookup(uint64_t transactionId, uint64_t network);
  void continueSubmitAfterELI(uint64_t transactionId, const ELIAnswer& answer);

  // Drains the completion queue and requeues overdue deliveries.
  bool onTimedCheck() override;
  // Adds the time-out of the oldest deliver_sm in flight.
  uint64_t nextDeadlineUs() const override;
  // The server closes the session, or the ESME unbinds: the parked
  // submissions are dropped, and so are their answers when they come.
  void onClosing() override;
  void onUnbind() override;
  // A TLS connection is up: logs its protocol and cipher, and applies the
  // early-data rule of admission to what came with the handshake.
  bool onTransportEstablished(const uint8_t* data, size_t length) override;
  // Output left over or a send failure, possibly on another thread (the
  // response relay): the server loop must not sleep on it.
  void onLoopAttention() override {
    if (hasLoopAttention()) {
      SMPPSessionServer::onLoopAttention();
    } else if (deps_.waker) {
      deps_.waker->wake();
    }
  }

  // Chooses the target set, forwards, and answers the ESME unless the
  // submission went upstream (the response relay answers then).
  void routeAndForward(uint64_t destinationNumber, uint32_t commandId, uint32_t sequence,
                       const SMPP::SubmitView& submit, std::string& messageId);

  // 0 nothing could take it; 1 accepted locally (simulator), messageId set;
  // 2 handed to an upstream bind.
  int forwardSubmit(uint32_t sequence, uint64_t destinationNumber, const std::string& targetSet,
                    const SMPP::SubmitView& submit, std::string& messageId);

  // Queues a receipt for a submission of this session when its
  // registered_delivery asks for one in messageState. From interface
  // version 0x34 on the receipt carries the message_state,
  // network_error_code and receipted_message_id TLVs.
  void generateLocalReceipt(const SMPP::SMView& submit, const std::string& messageId,
                            uint8_t messageState, uint8_t errorCode);

  const SubmitThrottle& throttle() const { return throttle_; }
  // A session of the HTTP door (an internal link of the messaging listener):
  // its bind is the HTTP request's credentials and address, and Tandrel's own
  // refusals answer with the door's statuses.
  void openHttpDoor() { httpDoor_ = true; }
  size_t pendingCount() const { return pendingLookups_.size() + pendingELI_.size(); }
  const std::string& sharedTargetSet() const { return sharedTargetSet_; }
  uint64_t deliveredCount() const { return delivered_; }

 private:
  // A submission parked while a service decides about it (PendingLookup,
  // PendingELI): a copy of its body, read again in place when it continues.
  // Routing takes the settings current then.
  struct PendingSubmit {
    uint32_t commandId = 0;
    uint32_t sequence = 0;
    std::vector<uint8_t> body;
    uint64_t scheduleUs = 0;
    uint64_t validityUs = 0;
    uint64_t receivedUs = 0;
    std::string messageId;
    uint32_t status = 0;
    uint64_t destinationNumber = 0;
    std::string sharedTargetSet;
  };
  // Series labelled by this session's ESME, looked up once per bind.
  struct ESMEMetrics {
    CounterHandle submit;
    RateHandle submitRate;
    CounterHandle throttle;
    CounterHandle noRoute;
    CounterHandle concatenated;
    CounterHandle concatenatedReset;
    CounterHandle deliverResp;
    RateHandle deliverRespRate;
    CounterHandle deliverSendFailSocket;
    CounterHandle deliverSendFail;
  };

  int queueForELI(uint64_t destinationNumber, uint32_t commandId, uint32_t sequence,
                  const SMPP::SubmitView& submit, std::string& messageId, uint32_t status);
  // Continues an accepted ELI submission with the lookup step.
  void lookupAfterELI(PendingSubmit& pending);
  PendingSubmit park(uint32_t commandId, uint32_t sequence, const SMPP::SubmitView& submit,
                     std::string& messageId, uint32_t status, uint64_t destinationNumber);
  // The parked submission read in place again (it read once, so it reads).
  static SMPP::SubmitView viewOf(const PendingSubmit& p);
  CompletionQueue& completions();
  void dropPendingSubmissions();
  MSISDNLookupMaster::Callback lookupCallback();
  ExtLogicIntegrationMaster::Callback eliCallback();
  int rejectBind(const char* format, const std::string& a, const std::string& b);
  int rejectHashMismatch();
  bool startHashCheck(const std::string& password, ESMEEntry& esme, bool configured);
  void finishHashCheck(bool matched);
  int admitBind(ESMEEntry& esme, bool configured);
  void bindESMEMetrics(const std::string& systemId);
  // Lists the accepted bind on the status board.
  void showOnBoard();
  // The session leaves the board and its ESME's rate share.
  void leaveBoard();
  // The configuration snapshot in force and this ESME's record in it,
  // looked up again only when a change published a new snapshot.
  const ConfigSnapshot& currentConfig();
  uint32_t currentTPSLimit();
  // An interned name for an order: the one kept from the last order while
  // the text is the same.
  const std::string* orderName(const std::string*& kept, std::string_view text);
  uint32_t onSubmissionRefused(uint32_t status) override;
  bool orderUpstream(const std::string& targetSet, const Concatenation& concat,
                     uint64_t concatKey, uint32_t sequence, const SMPP::SubmitView& submit);

  // Fields: component name first (log lines pass it with this).
  const char* zorbelComponent_ = "ZorbelSession";
  ZorbelSessionDeps& deps_;
  ESMEMetrics esmeMetrics_;

  // The response command of the submission being forwarded (the SMSC's
  // answer is relayed as this), set by routeAndForward.
  uint32_t forwardResponseId_ = SMPP::SUBMIT_SM_RESP;

  // Set by a bind.
  uint32_t bindCommandId_ = 0;
  uint32_t bindSequence_ = 0;
  std::string bindSystemId_;
  std::string bindPeerIP_;
  // "[address]system_id": the key of a per-address ESME record, made once
  // at bind for the message path's lookups.
  std::string peerKey_;
  // The ESME's own rules, compiled at bind.
  std::vector<CompiledRule> mtRules_;
  std::shared_ptr<const ConfigSnapshot> config_;
  const ConfigSnapshot::Esme* configEsme_ = nullptr;
  // The names the last order pointed to.
  const std::string* orderSystemId_ = nullptr;
  const std::string* orderEsmeKey_ = nullptr;
  const std::string* orderLabel_ = nullptr;
  const std::string* orderTargetSet_ = nullptr;
  std::string sharedTargetSet_;
  // The record of a bind whose hash is being checked.
  ESMEEntry pendingESME_;
  bool pendingConfigured_ = false;
  // The esme label of this session's series: its system_id when a configured
  // record bound it, one shared value for open binds.
  std::string metricsLabel_;

  SubmitThrottle throttle_;
  bool httpDoor_ = false;
  bool deliveryWebhook_ = false;  // its deliveries go by webhook, not to this session
  std::shared_ptr<ESMERateShares::Entry> rateShare_;  // while bound, with rateShares
  DeliverSMQueue::Body deliverBody_;  // reused by deliverPending

  // Parked submissions by transaction id; loop thread only.
  std::map<uint64_t, PendingSubmit> pendingLookups_;
  std::map<uint64_t, PendingSubmit> pendingELI_;
  // Made with the first parked submission; shared with the requests that
  // will answer into it.
  std::shared_ptr<CompletionQueue> completions_;
  std::vector<CompletionEvent> drained_;  // reused by onTimedCheck
  // The owned record the external logic is given, reused.
  SMPP::T_SubmitSM eliRecord_;
  uint64_t delivered_ = 0;
  std::string esmeKey_;
  // Unanswered deliver_sm: sequence -> queue entry id and send time.
  struct Delivery {
    uint64_t id = 0;
    uint64_t sentUs = 0;
  };
  // Deliveries in flight by sequence number (send order, but for a wrap).
  SequenceTable<Delivery> deliveries_;
  uint64_t deliverPausedUntilUs_ = 0;
  void requeueDeliveries();
  // Unanswered deliver_sm older than the response timeout go back to the
  // queue (run by onTimedCheck).
  void requeueOverdueDeliveries();
};

// The factory the server uses for an accepted connection. The session owns
// fd, is registered in the tracker (so the response relay can find it) and
// removes itself from the tracker when destroyed.
std::shared_ptr<SMPPSessionServer> makeZorbelSession(int fd, const std::string& peerIP,
                                                     int peerPort, ZorbelSessionDeps& deps);
