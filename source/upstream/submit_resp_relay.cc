#include "upstream/submit_resp_relay.h"

#include <cstring>
#include <memory>

#include "runtime/log.h"
#include "smpp/pdu_header.h"
#include "smpp/session.h"

using namespace SMPP;

namespace {

const char* smscNameOf(const UpstreamSession& session) {
  return session.entry != nullptr ? session.entry->name.c_str() : "";
}

}  // namespace

std::string_view submitRespMessageId(const uint8_t* body, uint32_t bodyLength) {
  if (body == nullptr || bodyLength == 0) return {};
  const char* text = reinterpret_cast<const char*>(body);
  const void* nul = std::memchr(body, 0, bodyLength);
  if (nul != nullptr) return std::string_view(text, size_t(static_cast<const char*>(nul) - text));
  return std::string_view(text, bodyLength - 1);
}

SubmitRespRelay::SubmitRespRelay(Tracker& tracker, DeliverSMQueue& deliverQueue,
                                 MetricsRegistry& metrics)
    : tracker_(tracker),
      deliverQueue_(deliverQueue),
      metrics_(metrics),
      responses_(metrics.counter("smppSubmitSMResp")),
      responsesTotal_(metrics.counter("smppSubmitSMRespTotal")),
      sendFail_(metrics.counter("sockets_smpp_DN_SubmitSMResp_sendFail")),
      unanswered_(metrics.counter("smppSubmitSMUnanswered")),
      refused_(metrics.counter("smppSubmitSMRespRefused")),
      rate_(metrics.rate("smppSubmitSMRespRate")),
      rateSMSCTotal_(metrics.rate("smppSubmitSMRespRate_SMSC_Total")) {}

SubmitRespRelay::SMSCSeries& SubmitRespRelay::seriesOf(const UpstreamSession& session) {
  auto it = perSMSC_.find(session.smscid);
  if (it != perSMSC_.end()) return it->second;
  const std::string_view name = smscNameOf(session);
  SMSCSeries series{metrics_.counter(metricSeries("smppSubmitSMResp_SMSC", {{"smsc", name}})),
                    metrics_.rate(metricSeries("smppSubmitSMRespRate_SMSC", {{"smsc", name}})),
                    metrics_.counter(metricSeries("smppSubmitSMUnanswered_SMSC", {{"smsc", name}})),
                    metrics_.counter(metricSeries("smppSubmitSMRespRefused_SMSC", {{"smsc", name}}))};
  return perSMSC_.emplace(session.smscid, series).first->second;
}

void SubmitRespRelay::countSendFail(const std::string& esmeSystemID) {
  // Rare, so the labelled series is found by name.
  sendFail_.increment();
  metrics_.incrementCounter(
      metricSeries("sockets_smpp_DN_SubmitSMResp_sendFail_ESME", {{"esme", esmeSystemID}}));
}

void SubmitRespRelay::processSubmitSMResp(UpstreamSession& session, uint32_t sequence,
                                          uint32_t status, const uint8_t* body,
                                          uint32_t bodyLength) {
  const uint64_t smscid = session.smscid;
  if (auditEnabled.load(std::memory_order_relaxed)) {
    logAudit(this, component_, "processSubmitSMResp",
             "esmeSession=%p sessionid=0x%llx seqno=%llu cmdstatus=%d",
             static_cast<const void*>(&session), (unsigned long long)smscid,
             (unsigned long long)sequence, static_cast<int>(status));
  }
  SMSCSeries& series = seriesOf(session);
  responses_.increment();
  responsesTotal_.increment();
  series.responses.increment();
  rate_.increment();
  rateSMSCTotal_.increment();
  series.rate.increment();
  if (status != ESME_ROK) {
    refused_.increment();
    series.refused.increment();
  }

  messageId_.assign(submitRespMessageId(body, bodyLength));

  uint32_t downstreamSequence = 0;
  uint32_t responseCommandId = SUBMIT_SM_RESP;
  if (!session.takeSubmission(sequence, downstreamSequence, &responseCommandId)) {
    logApplication(WARNING, this, component_, "processSubmitSMResp",
                   "Unable to parse submit_sm_resp from upstream %s %llu", smscNameOf(session),
                   (unsigned long long)smscid);
    return;
  }
  // The read path has retired it already when the response came off the
  // socket; a handler called by other means must not leave the response
  // timer running.
  session.retireOutstanding(sequence);

  // The SMSC took (or refused) the message whether or not its ESME is still
  // there to hear it, so the record is completed before the ESME is looked
  // up: the charge does not depend on the ESME staying connected.
  if (cdr_ != nullptr && cdr_->recording()) {
    if (status != ESME_ROK) {
      cdr_->updateCDRWithSubmitFail(smscid, sequence, status);
    } else {
      cdr_->updateCDRWithMessageID(smscid, sequence, messageId_);
    }
  }

  uint64_t sessionId = 0;
  uint64_t trackedSequence = 0;
  // Held for the rest of the call so that the session cannot be destroyed
  // under the send.
  std::shared_ptr<SMPPSessionServer> esme;
  bool systemIdKnown = false;
  if (!tracker_.takeSubmitSMResp(smscid, sequence, sessionId, trackedSequence, esme, esmeSystemID_,
                                 systemIdKnown)) {
    return;
  }
  if (!esme) {
    logApplication(WARNING, this, component_, "processSubmitSMResp",
                   "Unable to pass submit_sm_resp to ESME %llu from upstream %s %llu",
                   (unsigned long long)sessionId, smscNameOf(session), (unsigned long long)smscid);
    return;
  }
  const uint32_t esmeSequence = downstreamSequence;

  if (status != ESME_ROK) {
    if (!systemIdKnown) esmeSystemID_ = "**unknown**";
    // The SMSC's status goes back unchanged, with no body.
    if (!esme->sendPDU(esmeSequence, responseCommandId, status, nullptr, 0)) {
      countSendFail(esmeSystemID_);
    }
    return;
  }

  if (!systemIdKnown) {
    logApplication(WARNING, this, component_, "processSubmitSMResp", "Unknown ESME session ID %llu",
                   (unsigned long long)sessionId);
    return;
  }
  const uint64_t ticket = tracker_.addMessageIDMapping(smscid, messageId_, esmeSystemID_);
  if (logEnabled(FINE)) {
    logApplication(FINE, this, component_, "processSubmitSMResp",
                   "submit_sm_resp %s 0x%llx seqno=%d cmdstatus=%d message_id %s",
                   smscNameOf(session), (unsigned long long)smscid, static_cast<int>(sequence), 0,
                   messageId_.c_str());
  }
  // The id and its terminating NUL, which std::string keeps after its end.
  const uint8_t* idBody = reinterpret_cast<const uint8_t*>(messageId_.c_str());
  const uint32_t idLength = static_cast<uint32_t>(messageId_.size() + 1);
  if (ticket != 0) {
    // The ESME learns the id only once the mapping is on disk: a receipt
    // for an id it was given can always be routed, even after a crash.
    tracker_.stateStore().replyWhenDurable(ticket, esme, esmeSequence, responseCommandId,
                                           ESME_ROK, idBody, idLength);
  } else if (!esme->sendPDU(esmeSequence, responseCommandId, ESME_ROK, idBody, idLength)) {
    countSendFail(esmeSystemID_);
  }
  deliverQueue_.checkUnknown(smscid, messageId_, esmeSystemID_);
}

void SubmitRespRelay::processUnanswered(UpstreamSession& session,
                                        const std::vector<UpstreamSession::Unanswered>& submissions) {
  if (submissions.empty()) return;
  logApplication(WARNING, this, component_, "processUnanswered",
                 "Bind %s 0x%llx closed with %zu submissions unanswered - answering them with "
                 "status 0x%08x",
                 smscNameOf(session), (unsigned long long)session.smscid, submissions.size(),
                 kUnansweredStatus);
  SMSCSeries& series = seriesOf(session);
  // Several answers for one ESME leave in one write.
  SMPP::SendBatch batch;
  for (const UpstreamSession::Unanswered& u : submissions) {
    unanswered_.increment();
    series.unanswered.increment();
    tracker_.forgetSubmitSM(session.smscid, u.upstreamSequence);
    std::shared_ptr<SMPPSessionServer> esme = tracker_.getSession(u.downstreamSession);
    if (!esme) continue;  // the ESME left before its answer: nobody to tell
    if (!esme->sendPDU(u.downstreamSequence, u.responseCommandId, kUnansweredStatus, nullptr, 0)) {
      if (!tracker_.getSessionSystemID(u.downstreamSession, esmeSystemID_)) {
        esmeSystemID_ = "**unknown**";
      }
      countSendFail(esmeSystemID_);
    }
  }
}
