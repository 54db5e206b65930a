// Server side of an SMPP connection: the request dispatch of run.
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "smpp/session.h"

using namespace SMPP;

namespace {

bool sendsAllowed(uint32_t bindState) {
  return bindState == kBoundTransceiver || bindState == kBoundTransmitter;
}

// Response bodies are built here; any thread may answer a submission.
uint8_t* responseBuffer() {
  static thread_local uint8_t buffer[kBodyBufferSize];
  return buffer;
}

}  // namespace

SMPPSessionServer::SMPPSessionServer(Clock& clock, int fd, bool ownsFd, bool trace)
    : SMPPSession(clock, fd, ownsFd, trace) {}

// Reads once from the socket, then answers every complete PDU buffered.
// Reading only once per call bounds the work one peer can cause per wake-up;
// whatever is still in the kernel wakes the loop again. While a bind is in
// flight what arrives is only kept.
bool SMPPSessionServer::run() {
  uint64_t now = clock_.nowUs();
  if (closingTimeUs_ != 0 && now >= closingTimeUs_) {
    logCommand(*this, "((closingTime!=0)&&( now>=closingTime ))", "D-");
    return true;
  }
  if (isDead() || fd_ == -1) return true;
  if (inputClosed_) {
    discardInput();
    return isDead() || drained();
  }
  if (pendingBind_.active) {
    fillReceiveBuffer();
    return isDead() || fd_ == -1;
  }

  // The answers to everything read in this call leave in one write (or in
  // the loop's batch, when it has one open).
  SMPP::SendBatch batch;
  bindRejectedInBurst_ = false;
  return !dispatchBuffered(now, true);
}

bool SMPPSessionServer::dispatchBuffered(uint64_t nowUs, bool readFirst) {
  bool readDone = !readFirst;
  for (;;) {
    // The rest stays buffered until the bind is answered, or for nobody.
    if (pendingBind_.active || closeScheduled_) return true;
    if (!extractPDU()) {
      if (readDone || isDead() || inputClosed_) break;
      // One read, unless it filled the (growing) buffer: then the kernel may
      // hold the rest of a large PDU.
      size_t before = end_ - start_;
      fillReceiveBuffer();
      readDone = end_ - start_ == before || end_ < receiveCapacity_;
      if (!extractPDU()) {
        if (readDone) break;
        continue;
      }
    }
    notePDUReceived(nowUs);
    if (isDead()) {
      logApplication(INFO, this, component_, "run", "Socket is dead");
      return false;
    }
    if (!dispatch(nowUs, bindRejectedInBurst_)) return true;
  }
  // After a framing error the answers already given wait in the output (the
  // server writes them before it closes); answers still to come from another
  // thread keep the session until they are out.
  if (inputClosed_) return !(isDead() || answersOwed() <= 0);
  return !(isDead() || fd_ == -1);
}

bool SMPPSessionServer::completeBind(bool accepted) {
  if (!pendingBind_.active) return !(isDead() || fd_ == -1);
  PendingBind bind = std::move(pendingBind_);
  pendingBind_ = PendingBind{};
  if (isDead() || fd_ == -1) return false;
  uint64_t now = clock_.nowUs();
  SMPP::SendBatch batch;
  bindRejectedInBurst_ = false;
  answerBind(accepted, now, bind);
  return dispatchBuffered(now, false);
}

bool SMPPSessionServer::wantsRead() const {
  return !pendingBind_.active || end_ < receiveCapacity_ || receiveCapacity_ < kUnboundReceiveBytes;
}

void SMPPSessionServer::closeAfterAnswer() {
  closeScheduled_ = true;
  uint64_t now = clock_.nowUs();
  closingTimeUs_ = now != 0 ? now : 1;
}

void SMPPSessionServer::onFramingError() {
  inputClosed_ = true;
  uint64_t until = clock_.nowUs() + kFramingErrorLingerUs;
  if (closingTimeUs_ == 0 || closingTimeUs_ > until) closingTimeUs_ = until;
}

bool SMPPSessionServer::drained() const { return answersOwed() <= 0 && !wantsWrite(); }

void SMPPSessionServer::discardInput() {
  uint8_t scratch[4096];
  for (int i = 0; i < 16 && socket_; ++i) {
    ssize_t n = socket_->receive(scratch, sizeof scratch);
    if (n > 0) continue;
    if (n == 0 || n != -EAGAIN) {
      peerClosed_ = n == 0;
      markDead();
    }
    return;
  }
}

uint64_t SMPPSessionServer::nextDeadlineUs() const {
  if (inputClosed_ && !isDead() && fd_ != -1 && drained()) return 1;
  return SMPPSession::nextDeadlineUs();
}

bool SMPPSessionServer::timedCheck() {
  if (inputClosed_ && !isDead() && fd_ != -1 && drained()) {
    logApplication(INFO, this, component_, "timedCheck",
                   "Every answer sent after a framing error - closing session");
    return true;
  }
  return SMPPSession::timedCheck();
}

void SMPPSessionServer::answer(uint32_t status, const uint8_t* body, uint32_t bodyLength) {
  sendPDU(header_.sequenceNumber, header_.commandId | kResponseBit, status, body, bodyLength);
}

bool SMPPSessionServer::dispatch(uint64_t nowUs, bool& bindRejected) {
  uint32_t state = bindState();
  switch (header_.commandId) {
    case BIND_RECEIVER:
    case BIND_TRANSMITTER:
    case BIND_TRANSCEIVER:
      if (state != kUnbound) {
        answer(ESME_RALYBND);
      } else {
        handleBind(nowUs, bindRejected);
      }
      return true;
    case QUERY_SM:
      if (state == kUnbound) {
        answer(ESME_RINVBNDSTS);
      } else {
        handleQuery();
      }
      return true;
    case SUBMIT_SM:
    case DATA_SM:
      return handleSubmit(nowUs);
    case UNBIND:
      if (state == kUnbound) {
        answer(ESME_RINVBNDSTS);
      } else {
        onUnbind();
        // The trace line of the answer still names the bind it ends.
        answer(ESME_ROK);
        setBindState(kUnbound);
      }
      return true;
    case CANCEL_SM:
      if (state == kUnbound) {
        answer(ESME_RINVBNDSTS);
      } else {
        handleCancel();
      }
      return true;
    case ENQUIRE_LINK:
      answer(ESME_ROK);
      return true;
    case DELIVER_SM_RESP:
      onDeliverSMResp(header_.commandStatus, std::string(), header_.sequenceNumber);
      return true;
    case DATA_SM_RESP:
      onDataSMResp(header_.commandStatus, header_.sequenceNumber);
      return true;
    default:
      // Unknown or unsupported operations get no answer and do not end the session.
      return true;
  }
}

// Bind on an unbound session. Once a bind was refused, further binds in the
// same read burst are refused without asking the authoriser, so a client
// cannot try passwords in bulk within one wake-up.
void SMPPSessionServer::handleBind(uint64_t nowUs, bool& bindRejected) {
  T_Bind request;
  PendingBind bind;
  bind.commandId = header_.commandId;
  bind.sequence = header_.sequenceNumber;
  if (!decodeBind(body_, bodyLength(), request) ||
      !bindVersionAllowed(bind.commandId, request.interface_version) || bindRejected) {
    answerBind(false, nowUs, bind);
    return;
  }
  bind.version = negotiatedInterfaceVersion(request.interface_version);
  bind.systemId = request.system_id;
  int verdict = onBindAuthorisation(nowUs, peerIP_, request.interface_version, request.system_id,
                                    request.password, request.system_type, bind.commandId,
                                    bind.sequence);
  if (verdict == 2) {
    bind.active = true;
    pendingBind_ = std::move(bind);
    return;
  }
  answerBind(verdict == 1, nowUs, bind);
}

// A refusal counts towards kMaxFailedBinds; the connection that reaches it is
// closed once the answer is out.
void SMPPSessionServer::answerBind(bool accepted, uint64_t nowUs, const PendingBind& bind) {
  const uint32_t response = bind.commandId | kResponseBit;
  if (!accepted) {
    bindRejectedInBurst_ = true;
    setBindState(kUnbound);
    sendPDU(bind.sequence, response, bindRefusalStatus_, nullptr, 0);
    bindRefusalStatus_ = ESME_RBINDFAIL;
    if (++failedBinds_ >= kMaxFailedBinds) closeAfterAnswer();
    return;
  }
  setBindTimeUs(nowUs);
  closingTimeUs_ = 0;
  setInterfaceVersion(bind.version);
  setSystemId(bind.systemId);
  setBindState(bind.commandId == BIND_TRANSCEIVER    ? kBoundTransceiver
               : bind.commandId == BIND_TRANSMITTER ? kBoundTransmitter
                                                    : kBoundReceiver);
  uint8_t* out = responseBuffer();
  sendPDU(bind.sequence, response, ESME_ROK, out,
          static_cast<uint32_t>(buildBindResp(out, bind.version)));
}

void SMPPSessionServer::handleQuery() {
  std::string messageId;
  size_t pos = 0;
  QueryAnswer result;
  if (!readCString(body_, bodyLength(), pos, messageId, kMaxMessageId) ||
      !onQuerySM(messageId, result)) {
    answer(ESME_RQUERYFAIL);
    return;
  }
  uint8_t* out = responseBuffer();
  size_t n = buildQuerySMResp(out, messageId, result.finalDate, result.messageState,
                              result.errorCode);
  answer(ESME_ROK, out, static_cast<uint32_t>(n));
}

void SMPPSessionServer::handleCancel() {
  std::string serviceType, messageId;
  size_t pos = 0;
  bool ok = readCString(body_, bodyLength(), pos, serviceType, kMaxServiceType) &&
            readCString(body_, bodyLength(), pos, messageId, kMaxMessageId) &&
            onCancelSM(serviceType, messageId);
  answer(ok ? ESME_ROK : ESME_RCANCELFAIL);
}

// False when reading must stop for this call (data_sm below version 3.4).
bool SMPPSessionServer::handleSubmit(uint64_t nowUs) {
  // Every path below answers exactly once, now or from another thread.
  answersOwed_.fetch_add(1, std::memory_order_acq_rel);
  const uint32_t state = bindState();
  if (!sendsAllowed(state)) {
    onSubmitRejected(systemId_);
    answer(ESME_RINVBNDSTS);
    return true;
  }
  noteSubmitReceived(nowUs);
  if (header_.commandId == DATA_SM && interfaceVersion_ < 0x34) {
    sendPDU(header_.sequenceNumber, GENERIC_NACK, ESME_RINVCMDID, nullptr, 0);
    answersOwed_.fetch_sub(1, std::memory_order_acq_rel);
    return false;
  }
  decodeAndSubmit(nowUs);
  return true;
}

// Reads the body in place (times in the past refused) and hands the view to
// the subclass; answers at once unless the subclass keeps the answer for
// later.
void SMPPSessionServer::decodeAndSubmit(uint64_t nowUs) {
  const uint32_t commandId = header_.commandId;
  const uint32_t sequence = header_.sequenceNumber;
  uint32_t status = ESME_RSUBMITFAIL;
  SubmitView submit;
  submit.receivedUs = nowUs;
  if (!readSMView(body_, bodyLength(), commandId == DATA_SM, submit.sm) ||
      !resolveSubmitTimes(submit.sm, nowUs, true, status, submit.scheduleUs, submit.validityUs)) {
    onSubmitRejected(systemId_);
    sendPDU(sequence, submitRespCommandId(commandId), status, nullptr, 0);
    return;
  }
  std::string messageId;
  std::vector<std::string> entityResponses;
  status = ESME_RSUBMITFAIL;
  int verdict = onSubmitSM(systemId_, submit, commandId, sequence, messageId, status,
                           entityResponses);
  if (verdict == 2) return;
  handleESMESubmitSMResponse(verdict == 1, commandId, sequence, entityResponses, messageId, status);
}

bool SMPPSessionServer::handleESMESubmitSMResponse(bool accepted, uint32_t commandId,
                                                   uint32_t sequence,
                                                   const std::vector<std::string>& entityResponses,
                                                   const std::string& messageId, uint32_t status) {
  uint8_t* out = responseBuffer();
  size_t n = buildSubmitSMResp(out, accepted, messageId, entityResponses, status);
  uint32_t commandStatus = accepted ? ESME_ROK : submitRespCommandStatus(status);
  bool sent = sendPDU(sequence, submitRespCommandId(commandId), commandStatus, out,
                      static_cast<uint32_t>(n));
  logApplication(FINE, this, serverComponent_, "handleESMESubmitSMResponse", "sendE() = %d",
                 sent ? 1 : 0);
  return sent;
}

int SMPPSessionServer::onBindAuthorisation(uint64_t, const std::string&, uint8_t,
                                           const std::string&, const std::string&,
                                           const std::string&, uint32_t, uint32_t) {
  return 0;
}

int SMPPSessionServer::onSubmitSM(const std::string&, const SubmitView&, uint32_t, uint32_t,
                                  std::string&, uint32_t&, std::vector<std::string>&) {
  return 0;
}
