#include "downstream/zorbel_session.h"

#include <algorithm>

#include "downstream/bind_auth.h"
#include "downstream/deliver_queue_receipt.h"
#include "downstream/routing.h"
#include "downstream/simulator.h"
#include "downstream/submit_parse.h"
#include "runtime/log.h"

using namespace SMPP;

namespace {

const std::string kDefaultTargetSet = "default";
const std::vector<std::string> kNoEntityResponses;

std::string esmeSeries(const char* base, const std::string& systemId) {
  return metricSeries(base, {{"esme", systemId}});
}

// Receipt bodies are built on the loop thread; one buffer serves them all.
uint8_t* receiptBuffer() {
  static thread_local uint8_t buffer[kBodyBufferSize];
  return buffer;
}

}  // namespace

ZorbelSessionDeps::ZorbelSessionDeps(ZorbelConfiguration& config_,
                                     DeliverSMQueue& deliverQueue_, MetricsRegistry& metrics_,
                                     Clock& clock_, bool trace_)
    : config(config_),
      deliverQueue(deliverQueue_),
      metrics(metrics_),
      clock(clock_),
      trace(trace_),
      bindAttemptTotal(metrics_.counter("smppDownstreamBindAttemptTotal")),
      bindSuccess(metrics_.counter("smppDownstreamBindAttempt{result=\"success\"}")),
      bindFail(metrics_.counter("smppDownstreamBindAttempt{result=\"fail\"}")),
      sessions(metrics_.gauge("downstreamSMPPSessions")),
      submitTotal(metrics_.counter("smppSubmitSMTotal")),
      throttle(metrics_.counter("smppSubmitSMThrottle")),
      noRoute(metrics_.counter("smppSubmitSMNoRoute")),
      concatenated(metrics_.counter("smppSubmitSMConcatenated")),
      concatenatedTotal(metrics_.counter("smppSubmitSMConcatenatedTotal")),
      concatenatedReset(metrics_.counter("smppSubmitSMConcatenatedReset")),
      deliverResp(metrics_.counter("smppDeliverSMResp")),
      deliverRespTotal(metrics_.counter("smppDeliverSMRespTotal")),
      deliverRespRate(metrics_.rate("smppDeliverSMRespRate")),
      deliverSendFailSocket(metrics_.counter("sockets_smpp_DN_DeliverSM_sendFail")),
      deliverSendFail(metrics_.counter("smppDeliverSMSendFail")),
      lookupAnswerDropped(metrics_.counter("msisdnLookupAnswerDropped")),
      eliAnswerDropped(metrics_.counter("eliAnswerDropped")),
      deliverResend(metrics_.counter("smppDeliverSMResend")),
      deliverRefused(metrics_.counter("smppDeliverSMRespRefused")) {}

ZorbelSession::ZorbelSession(ZorbelSessionDeps& deps, int fd, const std::string& peerIP,
                             int peerPort)
    : SMPPSessionServer(deps.clock, fd, true, deps.trace), deps_(deps) {
  setPeer(peerIP, peerPort);
  setClosingTimeUs(deps.clock.nowUs() + kBindDeadlineUs);
  deps_.sessions.increment();
}

ZorbelSession::~ZorbelSession() {
  onClosing();
  requeueDeliveries();
  deps_.sessions.decrement();
}

std::shared_ptr<SMPPSessionServer> makeZorbelSession(int fd, const std::string& peerIP,
                                                     int peerPort, ZorbelSessionDeps& deps) {
  return std::make_shared<ZorbelSession>(deps, fd, peerIP, peerPort);
}

bool ZorbelSession::onTransportEstablished(const uint8_t* data, size_t length) {
  logApplication(INFO, this, zorbelComponent_, "run", "TLS established with %s:%d (%s)",
                 peerIP().c_str(), peerPort(), transportSecurity().c_str());
  if (deps_.screener != nullptr && deps_.screener->judgeEarlyData(peerIP(), data, length)) {
    logApplication(INFO, this, zorbelComponent_, "run",
                   "Closing TLS connection - %zu octets sent before any answer [%s]", length,
                   peerIP().c_str());
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Bind

int ZorbelSession::rejectBind(const char* format, const std::string& a, const std::string& b) {
  logApplication(INFO, this, zorbelComponent_, "onBindAuthorisation", format, a.c_str(),
                 b.c_str());
  deps_.bindFail.increment();
  // Past the address's budget the connection goes too: the next attempt
  // would be refused unasked anyway.
  if (deps_.screener != nullptr && deps_.screener->noteFailedBind(bindPeerIP_)) closeAfterAnswer();
  return 0;
}

// Accepts a bind when the ESME (or, for an unknown system_id, the default
// rule) allows binding, the password or bcrypt hash matches, and the peer is
// in the ESME's allowed addresses. The record is copied under configLock and
// the lock released before the (slow) bcrypt check. An address blocked for
// guessing gets no check at all (and no log line per attempt).
int ZorbelSession::onBindAuthorisation(uint64_t /*nowUs*/, const std::string& peerIP,
                                       uint8_t /*interfaceVersion*/, const std::string& systemId,
                                       const std::string& password,
                                       const std::string& /*systemType*/, uint32_t commandId,
                                       uint32_t sequence) {
  deps_.bindAttemptTotal.increment();
  // On the HTTP door bad credentials and a refused ESME answer differently
  // (401 and 403); the guessing budget is the address's all the same.
  if (httpDoor_) bindRefusalStatus_ = ESME_RINVPASWD;
  if (deps_.screener != nullptr && deps_.screener->isBlocked(peerIP)) {
    deps_.bindFail.increment();
    closeAfterAnswer();
    return 0;
  }
  logApplication(INFO, this, zorbelComponent_, "onBindAuthorisation",
                 "Bind request from ESME %s IP %s", systemId.c_str(), peerIP.c_str());
  bindCommandId_ = commandId;
  bindSequence_ = sequence;
  bindSystemId_ = systemId;
  bindPeerIP_ = peerIP;

  bool enabled = false;
  bool configured = false;
  bool claimsConfigured = false;
  ESMEEntry esme;
  esmeKey_.clear();  // the session is unbound: no delivery uses it now
  {
    std::lock_guard<std::mutex> lock(deps_.config.configLock);
    if (const ESMEEntry* found = findESMEForPeer(deps_.config, peerIP, systemId, &esmeKey_)) {
      esme = *found;
      enabled = found->bindingEnabled;
      configured = true;
    } else {
      enabled = deps_.config.getBaseBool("default_binding_enabled", false);
      claimsConfigured = enabled && namesConfiguredESME(deps_.config, systemId);
      esme.sharedTargetSetId = kDefaultTargetSet;
    }
  }

  if (httpDoor_ && !configured) {
    return rejectBind("HTTP request refused. Unknown ESME %s IP %s", systemId, peerIP);
  }
  if (!enabled) {
    if (httpDoor_) bindRefusalStatus_ = ESME_RBINDFAIL;
    return rejectBind("Binding attempt rejected. Binding disabled for ESME %s IP %s", systemId,
                      peerIP);
  }
  if (claimsConfigured) {
    return rejectBind(
        "Binding attempt rejected. ESME %s is configured for other addresses, not IP %s", systemId,
        peerIP);
  }
  if (!esme.passwordHash.empty()) {
    if (startHashCheck(password, esme, configured)) return 2;
    if (!bcryptMatches(password, esme.passwordHash)) return rejectHashMismatch();
  } else if (!esme.password.empty() && !constantTimeEquals(password, esme.password)) {
    return rejectBind("Binding attempt rejected. Password incorrect for ESME %s IP %s", systemId,
                      peerIP);
  }
  return admitBind(esme, configured);
}

int ZorbelSession::rejectHashMismatch() {
  return rejectBind("Binding attempt rejected. Password hash mismatch for ESME %s IP %s",
                    bindSystemId_, bindPeerIP_);
}

// Hands the hash check to the pool; the bind is answered by finishHashCheck.
// False when there is no pool (or the session is not shared, as in tests
// that build one on the stack): the caller checks at once.
bool ZorbelSession::startHashCheck(const std::string& password, ESMEEntry& esme,
                                   bool configured) {
  if (deps_.bindChecks == nullptr || deps_.bindChecks->wakeFd() == -1) return false;
  std::weak_ptr<SMPPSession> weak = weak_from_this();
  if (weak.expired()) return false;
  std::string hash = esme.passwordHash;
  pendingESME_ = std::move(esme);
  pendingConfigured_ = configured;
  deps_.bindChecks->submit(password, std::move(hash), [weak](bool matched) {
    // A session closed meanwhile is simply gone.
    if (auto self = weak.lock()) static_cast<ZorbelSession*>(self.get())->finishHashCheck(matched);
  });
  return true;
}

void ZorbelSession::finishHashCheck(bool matched) {
  int verdict = matched ? admitBind(pendingESME_, pendingConfigured_) : rejectHashMismatch();
  pendingESME_ = ESMEEntry{};
  if (!completeBind(verdict == 1)) markDead();
  // Answered outside the loop's own calls into the session: a refused bind
  // may close it now, an accepted one moves its deadlines.
  onLoopAttention();
}

// The checks after the password: allowed addresses, then the bind is taken.
int ZorbelSession::admitBind(ESMEEntry& esme, bool configured) {
  const std::string& systemId = bindSystemId_;
  const std::string& peerIP = bindPeerIP_;
  if (httpDoor_) bindRefusalStatus_ = ESME_RBINDFAIL;  // the credentials were right
  if (httpDoor_ && !esme.httpEnabled) {
    return rejectBind("HTTP request refused. HTTP not enabled for ESME %s IP %s", systemId, peerIP);
  }
  if (!peerAllowed(esme.allowedIPs, peerIP)) {
    return rejectBind("Binding attempt rejected. IP address %s not in allowed IPs for ESME %s",
                      peerIP, systemId);
  }

  mtRules_ = compileRules(esme.mtRules);
  // Its receipts and MO go to its webhook: the queue is the webhook
  // relay's to take, not this session's.
  deliveryWebhook_ = esme.deliveryWebhook;
  peerKey_ = "[" + peerIP + "]" + systemId;
  config_.reset();  // this bind's record is looked up afresh
  sharedTargetSet_ = std::move(esme.sharedTargetSetId);
  logApplication(INFO, this, zorbelComponent_, "onBindAuthorisation",
                 "Using shared target set \"%s\" for ESME %s", sharedTargetSet_.c_str(),
                 systemId.c_str());
  metricsLabel_ = configured ? systemId : std::string(kUnconfiguredESMELabel);
  bindESMEMetrics(metricsLabel_);
  deps_.bindSuccess.increment();
  showOnBoard();
  return 1;
}

void ZorbelSession::showOnBoard() {
  if (deps_.rateShares != nullptr) {
    deps_.rateShares->leave(rateShare_);
    rateShare_ = deps_.rateShares->join(esmeKey_);
  }
  if (deps_.boundESMEs == nullptr) return;
  BoundESMEStatus entry;
  entry.sessionId = id();
  entry.systemId = bindSystemId_;
  entry.esmeKey = esmeKey_;
  entry.metricsLabel = metricsLabel_;
  entry.address = peerIP();
  entry.port = peerPort();
  entry.bindCommandId = bindCommandId_;
  entry.boundSinceUs = deps_.clock.nowUs();
  deps_.boundESMEs->bound(std::move(entry));
}

void ZorbelSession::bindESMEMetrics(const std::string& systemId) {
  MetricsRegistry& m = deps_.metrics;
  esmeMetrics_.submit = m.counter(esmeSeries("smppSubmitSM_ESME", systemId));
  esmeMetrics_.submitRate = m.rate(esmeSeries("smppSubmitSMRate_ESME", systemId));
  esmeMetrics_.throttle = m.counter(esmeSeries("smppSubmitSMThrottle_ESME", systemId));
  esmeMetrics_.noRoute = m.counter(esmeSeries("smppSubmitSMNoRoute_ESME", systemId));
  esmeMetrics_.concatenated = m.counter(esmeSeries("smppSubmitSMConcatenated_ESME", systemId));
  esmeMetrics_.concatenatedReset =
      m.counter(esmeSeries("smppSubmitSMConcatenatedReset_ESME", systemId));
  esmeMetrics_.deliverResp = m.counter(esmeSeries("smppDeliverSMResp_ESME", systemId));
  esmeMetrics_.deliverRespRate = m.rate(esmeSeries("smppDeliverSMRespRate_ESME", systemId));
  esmeMetrics_.deliverSendFailSocket =
      m.counter(esmeSeries("sockets_smpp_DN_DeliverSM_sendFail_ESME", systemId));
  esmeMetrics_.deliverSendFail = m.counter(esmeSeries("smppDeliverSMSendFail_ESME", systemId));
}

// ---------------------------------------------------------------------------
// Submit

// A change publishes a new snapshot and moves the generation, so the record
// is the one a fresh lookup would give; a submission pays one atomic load.
const ConfigSnapshot& ZorbelSession::currentConfig() {
  if (!config_ ||
      config_->generation != deps_.config.configGeneration.load(std::memory_order_acquire)) {
    config_ = deps_.config.snapshot();
    configEsme_ = config_->findESMEForPeer(systemId_, peerKey_);
  }
  return *config_;
}

// The limit in force is the one of the configuration now: a change applies
// from the next submission.
uint32_t ZorbelSession::currentTPSLimit() {
  currentConfig();
  return configEsme_ != nullptr ? configEsme_->tpsLimit : ConfigSnapshot::Esme().tpsLimit;
}

const std::string* ZorbelSession::orderName(const std::string*& kept, std::string_view text) {
  if (kept == nullptr || *kept != text) kept = deps_.names.intern(text);
  return kept;
}

// Accepts a decoded submit_sm / data_sm of a transmitter or transceiver
// bind; refuses (answer 0 with status) above the ESME's rate and for a
// destination that is not a number. Everything else is answered by
// routeAndForward or, once forwarded, by the upstream response relay.
int ZorbelSession::onSubmitSM(const std::string& systemId, const SubmitView& submit, uint32_t commandId,
                              uint32_t sequence, std::string& messageId, uint32_t& status,
                              std::vector<std::string>& /*entityResponses*/) {
  if (!esmeMetrics_.submit) bindESMEMetrics(metricsLabel_.empty() ? systemId : metricsLabel_);
  deps_.submitTotal.increment();
  esmeMetrics_.submit.increment();
  esmeMetrics_.submitRate.increment();

  const uint32_t state = bindState();
  if (state != kBoundTransceiver && state != kBoundTransmitter) {
    status = ESME_RINVBNDSTS;
    return 0;
  }

  // A submission the store could not keep the answer of is not sent at
  // all: refused now, the ESME tries again later.
  if (deps_.stateStore != nullptr && !deps_.stateStore->accepting()) {
    status = httpDoor_ ? uint32_t{kDoorStoreUnavailable} : uint32_t{ESME_RTHROTTLED};
    return 0;
  }

  const uint64_t now = clock_.nowUs();
  const uint32_t limit = currentTPSLimit();
  if ((rateShare_ && !rateShare_->admit(now, limit)) || !throttle_.admit(now, limit)) {
    status = ESME_RTHROTTLED;
    deps_.throttle.increment();
    esmeMetrics_.throttle.increment();
    return 0;
  }

  uint64_t destinationNumber = 0;
  if (!parseDestinationNumber(submit.sm.destination_addr, destinationNumber)) {
    status = ESME_RINVDSTADR;
    return 0;
  }

  if (deps_.eli != nullptr && deps_.eli->enabled()) {
    return queueForELI(destinationNumber, commandId, sequence, submit, messageId, status);
  }
  int lookup =
      performMSISDNLookup(destinationNumber, commandId, sequence, submit, messageId, status);
  if (lookup == 0) return 0;
  if (lookup == 2) return 2;
  routeAndForward(destinationNumber, commandId, sequence, submit, messageId);
  return 2;
}

// ---------------------------------------------------------------------------
// Lookup and ELI steps

// An answer posted to the queue asks the loop to look at this session (its
// supervision drains the queue); without a loop, the process waker.
CompletionQueue& ZorbelSession::completions() {
  if (!completions_) {
    if (attention_) {
      completions_ = std::make_shared<CompletionQueue>(
          [box = attention_, fd = static_cast<uint64_t>(attachedFd_), id = id()] { box->put(fd, id); });
    } else {
      completions_ = std::make_shared<CompletionQueue>(deps_.waker);
    }
  }
  return *completions_;
}

// The callbacks hold the queue, never the session: a worker posting an
// answer touches nothing the loop thread owns, and an answer for a session
// that has closed is refused by its queue and counted.
MSISDNLookupMaster::Callback ZorbelSession::lookupCallback() {
  completions();
  return [queue = completions_, dropped = deps_.lookupAnswerDropped](uint64_t transactionId,
                                                                      uint64_t network) {
    CompletionEvent event;
    event.kind = CompletionEvent::Kind::Lookup;
    event.transactionId = transactionId;
    event.network = network;
    if (!queue->post(std::move(event))) dropped.increment();
  };
}

ExtLogicIntegrationMaster::Callback ZorbelSession::eliCallback() {
  completions();
  return [queue = completions_, dropped = deps_.eliAnswerDropped](uint64_t transactionId,
                                                                   ELIAnswer&& answer) {
    CompletionEvent event;
    event.kind = CompletionEvent::Kind::ELI;
    event.transactionId = transactionId;
    event.answer = std::move(answer);
    if (!queue->post(std::move(event))) dropped.increment();
  };
}

ZorbelSession::PendingSubmit ZorbelSession::park(uint32_t commandId, uint32_t sequence,
                                                 const SubmitView& submit, std::string& messageId,
                                                 uint32_t status, uint64_t destinationNumber) {
  PendingSubmit p;
  p.commandId = commandId;
  p.sequence = sequence;
  p.body.assign(submit.sm.body.begin(), submit.sm.body.end());
  p.scheduleUs = submit.scheduleUs;
  p.validityUs = submit.validityUs;
  p.receivedUs = submit.receivedUs;
  p.messageId = std::move(messageId);
  p.status = status;
  p.destinationNumber = destinationNumber;
  p.sharedTargetSet = sharedTargetSet_;
  return p;
}

SubmitView ZorbelSession::viewOf(const PendingSubmit& p) {
  SubmitView v;
  readSMView(p.body.data(), p.body.size(), p.commandId == DATA_SM, v.sm);
  v.scheduleUs = p.scheduleUs;
  v.validityUs = p.validityUs;
  v.receivedUs = p.receivedUs;
  return v;
}

int ZorbelSession::queueForELI(uint64_t destinationNumber, uint32_t commandId, uint32_t sequence,
                               const SubmitView& submit, std::string& messageId, uint32_t status) {
  const uint64_t transactionId = nextLookupTransactionId();
  recordOf(submit.sm, submit.scheduleUs, submit.validityUs, eliRecord_);
  if (!deps_.eli->addAsyncSubmit(systemId_, bindPeerIP_, eliRecord_, 0, transactionId, eliCallback(),
                                 id())) {
    logApplication(WARNING, this, zorbelComponent_, "onSubmitSM", "ELI failed for %llu",
                   static_cast<unsigned long long>(destinationNumber));
    return 0;
  }
  logApplication(FINE, this, zorbelComponent_, "onSubmitSM", "ELI queued for async processing: %llu",
                 static_cast<unsigned long long>(destinationNumber));
  pendingELI_.emplace(transactionId, park(commandId, sequence, submit, messageId, status,
                                          destinationNumber));
  return 2;
}

int ZorbelSession::performMSISDNLookup(uint64_t destinationNumber, uint32_t commandId,
                                       uint32_t sequence, const SubmitView& submit,
                                       std::string& messageId, uint32_t& status) {
  MSISDNLookupMaster* lookup = deps_.lookup;
  if (lookup == nullptr || !lookup->enabled()) return 1;
  const uint64_t transactionId = nextLookupTransactionId();
  uint64_t network = 0;
  if (lookup->lookupCached(destinationNumber, network)) {
    logApplication(FINE, this, zorbelComponent_, "performMSISDNLookup",
                   "MSISDN lookup cache hit for %llu: network=%llu",
                   static_cast<unsigned long long>(destinationNumber),
                   static_cast<unsigned long long>(network));
    return 1;
  }
  if (!lookup->addAsyncSubmit(std::string(), destinationNumber, transactionId, lookupCallback())) {
    logApplication(WARNING, this, zorbelComponent_, "performMSISDNLookup",
                   "MSISDN lookup failed for %llu",
                   static_cast<unsigned long long>(destinationNumber));
    return 0;
  }
  logApplication(FINE, this, zorbelComponent_, "performMSISDNLookup",
                 "MSISDN lookup queued for async processing: %llu",
                 static_cast<unsigned long long>(destinationNumber));
  pendingLookups_.emplace(transactionId, park(commandId, sequence, submit, messageId, status,
                                              destinationNumber));
  return 2;
}

void ZorbelSession::continueSubmitAfterLookup(uint64_t transactionId, uint64_t network) {
  auto it = pendingLookups_.find(transactionId);
  if (it == pendingLookups_.end()) {
    logApplication(WARNING, this, zorbelComponent_, "continueSubmitAfterLookup",
                   "Received lookup callback for unknown transaction_id: %llu",
                   static_cast<unsigned long long>(transactionId));
    return;
  }
  logApplication(FINE, this, zorbelComponent_, "continueSubmitAfterLookup",
                 "MSISDN lookup completed for transaction %llu: network=%llu",
                 static_cast<unsigned long long>(transactionId),
                 static_cast<unsigned long long>(network));
  PendingSubmit p = std::move(it->second);
  pendingLookups_.erase(it);
  routeAndForward(p.destinationNumber, p.commandId, p.sequence, viewOf(p), p.messageId);
}

void ZorbelSession::continueSubmitAfterELI(uint64_t transactionId, const ELIAnswer& answer) {
  auto it = pendingELI_.find(transactionId);
  if (it == pendingELI_.end()) {
    logApplication(WARNING, this, zorbelComponent_, "continueSubmitAfterELI",
                   "Received ELI callback for unknown transaction_id: %llu",
                   static_cast<unsigned long long>(transactionId));
    return;
  }
  PendingSubmit p = std::move(it->second);
  pendingELI_.erase(it);
  const auto tid = static_cast<unsigned long long>(transactionId);

  if (answer.action == ELIAnswer::Action::Reject) {
    uint32_t status = answer.hasCmdStatus ? answer.cmdStatus : ESME_RSUBMITFAIL;
    logApplication(FINE, this, zorbelComponent_, "continueSubmitAfterELI",
                   "SubmitSM rejected by ELI for transaction %llu with status %u", tid, status);
    handleESMESubmitSMResponse(false, p.commandId, p.sequence, kNoEntityResponses, std::string(),
                               httpDoor_ ? (kDoorRejected | status) : status);
    return;
  }
  if (answer.action == ELIAnswer::Action::RejectDLR) {
    uint8_t state = answer.hasMessageState ? answer.messageState : kMessageStateUndeliverable;
    uint8_t error = answer.hasNetworkError ? answer.networkError : 0;
    logApplication(FINE, this, zorbelComponent_, "continueSubmitAfterELI",
                   "SubmitSM rejected by ELI for transaction %llu with status %u network error %u",
                   tid, static_cast<unsigned>(state), static_cast<unsigned>(error));
    std::string messageId = makeSimulatorMessageId();
    handleESMESubmitSMResponse(true, p.commandId, p.sequence, kNoEntityResponses, messageId,
                               ESME_ROK);
    generateLocalReceipt(viewOf(p).sm, messageId, state, error);
    return;
  }
  logApplication(FINE, this, zorbelComponent_, "continueSubmitAfterELI",
                 "ELI completed for transaction %llu", tid);
  lookupAfterELI(p);
}

// Unlike a direct submission, one that the ELI service accepted goes on
// unlooked-up when the lookup queue is full.
void ZorbelSession::lookupAfterELI(PendingSubmit& p) {
  MSISDNLookupMaster* lookup = deps_.lookup;
  if (lookup == nullptr || !lookup->enabled()) {
    routeAndForward(p.destinationNumber, p.commandId, p.sequence, viewOf(p), p.messageId);
    return;
  }
  const uint64_t transactionId = nextLookupTransactionId();
  uint64_t network = 0;
  int answer = lookup->lookupCachedOrQueue(transactionId, p.destinationNumber, network,
                                           lookupCallback());
  const auto number = static_cast<unsigned long long>(p.destinationNumber);
  if (answer == 2) {
    logApplication(FINE, this, zorbelComponent_, "continueSubmitAfterELI",
                   "MSISDN lookup queued for async processing: %llu", number);
    pendingLookups_.emplace(transactionId, std::move(p));
    return;
  }
  if (answer == 1) {
    logApplication(FINE, this, zorbelComponent_, "continueSubmitAfterELI",
                   "MSISDN lookup cache hit for %llu: network=%llu", number,
                   static_cast<unsigned long long>(network));
  }
  routeAndForward(p.destinationNumber, p.commandId, p.sequence, viewOf(p), p.messageId);
}

bool ZorbelSession::onTimedCheck() {
  requeueOverdueDeliveries();
  if (!completions_) return false;
  completions_->drain(drained_);
  for (const CompletionEvent& e : drained_) {
    if (e.kind == CompletionEvent::Kind::Lookup) {
      continueSubmitAfterLookup(e.transactionId, e.network);
    } else {
      continueSubmitAfterELI(e.transactionId, e.answer);
    }
  }
  drained_.clear();
  return false;
}

void ZorbelSession::leaveBoard() {
  if (deps_.boundESMEs != nullptr) deps_.boundESMEs->unbound(id());
  if (deps_.rateShares != nullptr) deps_.rateShares->leave(rateShare_);
  rateShare_.reset();
}

void ZorbelSession::onClosing() {
  leaveBoard();
  dropPendingSubmissions();
}

// After an unbind nothing of the old bind is answered; a new bind on the
// connection starts with a fresh queue.
void ZorbelSession::onUnbind() {
  leaveBoard();
  dropPendingSubmissions();
}

void ZorbelSession::dropPendingSubmissions() {
  if (!completions_) return;
  size_t lookups = 0;
  size_t elis = 0;
  completions_->close(lookups, elis);
  completions_.reset();
  if (lookups != 0) deps_.lookupAnswerDropped.add(lookups);
  if (elis != 0) deps_.eliAnswerDropped.add(elis);
  pendingLookups_.clear();
  pendingELI_.clear();
}

void ZorbelSession::routeAndForward(uint64_t destinationNumber, uint32_t commandId,
                                    uint32_t sequence, const SubmitView& submit,
                                    std::string& messageId) {
  const ConfigSnapshot& config = currentConfig();
  const std::string& targetSet = selectTargetSet(config, configEsme_, mtRules_, submit.sm);
  forwardResponseId_ = SMPP::submitRespCommandId(commandId);
  int result = forwardSubmit(sequence, destinationNumber, targetSet, submit, messageId);
  if (result == 1) {
    handleESMESubmitSMResponse(true, commandId, sequence, kNoEntityResponses, messageId, ESME_ROK);
  } else if (result == 0) {
    deps_.noRoute.increment();
    esmeMetrics_.noRoute.increment();
    handleESMESubmitSMResponse(false, commandId, sequence, kNoEntityResponses, std::string(),
                               httpDoor_ ? uint32_t{kDoorNoRoute} : uint32_t{ESME_RSUBMITFAIL});
  }
}

int ZorbelSession::forwardSubmit(uint32_t sequence, uint64_t destinationNumber,
                                 const std::string& targetSet, const SubmitView& submit,
                                 std::string& messageId) {
  const Concatenation concat = concatenationOf(submit.sm);
  if (concat.concatenated) {
    deps_.concatenated.increment();
    deps_.concatenatedTotal.increment();
    esmeMetrics_.concatenated.increment();
  }

  if (targetSet == kSimulatorTargetSet) {
    messageId = makeSimulatorMessageId();
    if (simulatorConsultsReceipt(submit.sm)) {
      generateLocalReceipt(submit.sm, messageId, kMessageStateDelivered, 0);
    }
    return 1;
  }

  const uint64_t concatKey = destinationNumber ^ id() ^ concat.reference;
  return orderUpstream(targetSet, concat, concatKey, sequence, submit) ? 2 : 0;
}

// The owner of the binds picks the bind (the parts of a concatenated message
// stick to the bind of their first part), sends, and answers through the
// session's answer inbox: the SMSC's answer, or a refusal when no bind of
// the set takes it. False when the order cannot be made at all.
bool ZorbelSession::orderUpstream(const std::string& targetSet, const Concatenation& concat,
                                  uint64_t concatKey, uint32_t sequence, const SubmitView& submit) {
  if (!deps_.orders.connected()) return false;
  static thread_local uint8_t scratch[kBodyBufferSize];
  const size_t length =
      forwardSubmitSM(submit.sm, submit.scheduleUs, submit.validityUs, scratch, clock_.nowUs());
  if (length == 0) {
    logApplication(WARNING, this, zorbelComponent_, "forwardSubmit",
                   "submit_sm of %s does not fit its fields - not sent", systemId_);
    return false;
  }
  SubmitOrder& o = deps_.orders.add();
  o.sessionId = id();
  o.sequence = sequence;
  o.responseCommandId = forwardResponseId_;
  o.systemId = orderName(orderSystemId_, systemId_);
  o.esmeKey = orderName(orderEsmeKey_, esmeKey_);
  o.metricsLabel = orderName(orderLabel_, metricsLabel_.empty() ? std::string_view(systemId_)
                                                                : std::string_view(metricsLabel_));
  o.targetSet = orderName(orderTargetSet_, targetSet);
  o.concatenated = concat.concatenated;
  o.concatKey = concatKey;
  o.totalParts = concat.totalParts;
  if (deps_.cdr != nullptr && deps_.cdr->recording()) {
    o.cdr = std::make_unique<CDRRecord>(deps_.cdr->submissionDraft(submit.sm, systemId_, bindPeerIP_));
  }
  o.setBody(scratch, length);
  return true;
}

// The owner of the binds found none that would take the submission: it was
// answered 0x45 like a submission with no route.
uint32_t ZorbelSession::onSubmissionRefused(uint32_t status) {
  deps_.noRoute.increment();
  esmeMetrics_.noRoute.increment();
  return httpDoor_ ? kDoorNoBind : status;
}

// ---------------------------------------------------------------------------
// Delivery

void ZorbelSession::generateLocalReceipt(const SMView& submit, const std::string& messageId,
                                         uint8_t messageState, uint8_t errorCode) {
  if (!localReceiptWanted(submit.registered_delivery, messageState)) return;
  std::string text = formatLocalReceiptText(messageId, messageState, errorCode, clock_.nowUs());
  uint8_t* body = receiptBuffer();
  size_t length = buildReceiptDeliverSM(body, submit, text, messageId, messageState, errorCode,
                                        interfaceVersion());
  if (length == 0) {
    logApplication(WARNING, this, zorbelComponent_, "generateLocalReceipt",
                   "Receipt for %s does not fit a deliver_sm", messageId.c_str());
    return;
  }
  deps_.deliverQueue.push(esmeKey_, body, length);
}

bool ZorbelSession::deliverPending(uint64_t nowUs, bool& sent) {
  sent = false;
  const uint32_t state = bindState();
  if (esmeKey_.empty() || deliveryWebhook_ || (state != kBoundTransceiver && state != kBoundReceiver)) {
    return false;
  }
  // Above the soft limit the peer is not reading fast enough; the PDU waits
  // in the queue rather than pushing the session towards the slow-consumer
  // close.
  if (unsentBytes() >= kDeliverySoftLimitBytes) return false;
  if (deliveries_.size() >= kDeliverWindow) return false;
  if (deliverPausedUntilUs_ != 0) {
    if (nowUs < deliverPausedUntilUs_) return false;
    deliverPausedUntilUs_ = 0;
  }
  uint64_t entryId = 0;
  bool resent = false;
  if (!deps_.deliverQueue.take(esmeKey_, deliverBody_, entryId, resent)) return false;

  uint32_t sequence = nextSequence();
  if (sendPDU(sequence, DELIVER_SM, ESME_ROK, deliverBody_.data(),
              static_cast<uint32_t>(deliverBody_.size()))) {
    ++delivered_;
    if (resent) deps_.deliverResend.increment();
    deliveries_.put(sequence, Delivery{entryId, nowUs});
    sent = true;
    return false;
  }
  deps_.deliverSendFailSocket.increment();
  esmeMetrics_.deliverSendFailSocket.increment();
  deps_.deliverSendFail.increment();
  esmeMetrics_.deliverSendFail.increment();
  // Another session of the ESME (or its next bind) takes it.
  deps_.deliverQueue.requeue(entryId);
  return false;
}

void ZorbelSession::requeueDeliveries() {
  // Newest first, so the oldest ends up at the front again.
  for (auto it = deliveries_.rbegin(); it != deliveries_.rend(); ++it) {
    deps_.deliverQueue.requeue(it->second.id);
  }
  deliveries_.clear();
}

uint64_t ZorbelSession::nextDeadlineUs() const {
  uint64_t next = SMPPSessionServer::nextDeadlineUs();
  if (!deliveries_.empty()) {
    next = std::min(next, deliveries_.front().second.sentUs + uint64_t(kResponseTimeoutS) * 1000000);
  }
  return next;
}

void ZorbelSession::requeueOverdueDeliveries() {
  if (deliveries_.empty()) return;
  const uint64_t now = clock_.nowUs();
  const uint64_t timeoutUs = uint64_t(kResponseTimeoutS) * 1000000;
  // An answer this late is not coming; the entries go to whichever session
  // of the ESME delivers next (a late answer then finds nothing to ack).
  // Sequence order is send order, so the walk stops at the first entry
  // still in time (a wrapped sequence counter only delays one check).
  size_t overdue = 0;
  while (!deliveries_.empty()) {
    const auto& [sequence, delivery] = deliveries_.front();
    if (now <= delivery.sentUs || now - delivery.sentUs < timeoutUs) break;
    deps_.deliverQueue.requeue(delivery.id);
    deliveries_.take(sequence);
    ++overdue;
  }
  if (overdue != 0) {
    logApplication(WARNING, this, zorbelComponent_, "timedCheck",
                   "%zu deliver_sm to ESME %s unanswered for %u s; queued again", overdue,
                   esmeKey_.c_str(), kResponseTimeoutS);
  }
}

void ZorbelSession::onDeliverSMResp(uint32_t status, const std::string& /*messageId*/,
                                    uint32_t sequence) {
  deps_.deliverResp.increment();
  deps_.deliverRespTotal.increment();
  deps_.deliverRespRate.increment();
  if (esmeMetrics_.deliverResp) {
    esmeMetrics_.deliverResp.increment();
    esmeMetrics_.deliverRespRate.increment();
  }
  Delivery delivery;
  if (!deliveries_.take(sequence, &delivery)) return;  // late or unknown: nothing in flight
  const uint64_t entryId = delivery.id;
  if (status == ESME_ROK) {
    deps_.deliverQueue.ack(entryId);
  } else if (status == ESME_RTHROTTLED || status == ESME_RMSGQFUL) {
    // The ESME asks to be given time: the entry waits at the front.
    deps_.deliverQueue.requeue(entryId);
    deliverPausedUntilUs_ = clock_.nowUs() + kDeliverRetryPauseUs;
  } else {
    deps_.deliverRefused.increment();
    logApplication(WARNING, this, zorbelComponent_, "onDeliverSMResp",
                   "deliver_sm seqno %u refused by ESME %s with status 0x%08x; dropped", sequence,
                   esmeKey_.c_str(), status);
    deps_.deliverQueue.ack(entryId);
  }
}
