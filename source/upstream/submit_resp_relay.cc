#include "upstream/submit_resp_relay.h"

#include <cstring>
#include <memory>

#include "runtime/log.h"
#include "smpp/pdu_header.h"
#include "smpp/session.h"

using namespace SMPP;

namespace {

// An answer that matches no submission dumps the bind's table to standard
// error; beyond this many entries the dump only says how many it left out,
// so a full window cannot flood the console.
constexpr size_t kDumpLimit = 64;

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

  UpstreamSession::InFlight submission;
  if (!session.takeSubmission(sequence, submission)) {
    logApplication(WARNING, this, component_, "processSubmitSMResp",
                   "Unable to parse submit_sm_resp from upstream %s %llu", smscNameOf(session),
                   (unsigned long long)smscid);
    session.dumpSubmissions(sequence, kDumpLimit);
    return;
  }

  // The SMSC took (or refused) the message whether or not its ESME is still
  // there to hear it, so the record is completed first: the charge does not
  // depend on the ESME staying connected.
  if (cdr_ != nullptr && cdr_->recording()) {
    if (status != ESME_ROK) {
      cdr_->updateCDRWithSubmitFail(smscid, sequence, status);
    } else {
      cdr_->updateCDRWithMessageID(smscid, sequence, messageId_);
    }
  }

  static const std::string kNoKey;
  const std::string& esme = submission.esmeKey != nullptr ? *submission.esmeKey : kNoKey;
  OwedAnswer answer;
  answer.sessionId = submission.esmeSession;
  answer.sequence = submission.esmeSequence;
  answer.commandId = submission.responseCommandId;
  answer.status = status;
  answer.smscid = smscid;
  answer.smscName = smscNameOf(session);
  answer.esmeKey = submission.esmeKey;
  answer.warnIfGone = true;

  if (status != ESME_ROK) {
    // The SMSC's status goes back unchanged, with no body.
    answer.setBody(nullptr, 0);
    outbox_.add(answer);
    return;
  }

  // Recorded even when the ESME's session has closed meanwhile: the
  // receipt then waits in the ESME's queue for its next bind.
  const uint64_t ticket = tracker_.addMessageIDMapping(smscid, messageId_, esme);
  if (logEnabled(FINE)) {
    logApplication(FINE, this, component_, "processSubmitSMResp",
                   "submit_sm_resp %s 0x%llx seqno=%d cmdstatus=%d message_id %s",
                   smscNameOf(session), (unsigned long long)smscid, static_cast<int>(sequence), 0,
                   messageId_.c_str());
  }
  // The id and its terminating NUL, which std::string keeps after its end.
  answer.setBody(reinterpret_cast<const uint8_t*>(messageId_.c_str()), messageId_.size() + 1);
  // The ESME learns the id only once the mapping is durable: a receipt for
  // an id it was given can always be routed, even after a crash.
  if (!held_.hold(ticket, tracker_.stateStore().durableTicket(), answer)) outbox_.add(answer);
  deliverQueue_.checkUnknown(smscid, messageId_, esme);
}

void SubmitRespRelay::releaseDurable(uint64_t durableTicket) {
  held_.release(durableTicket, [this](const OwedAnswer& answer) { outbox_.add(answer); });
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
  for (const UpstreamSession::Unanswered& u : submissions) {
    unanswered_.increment();
    series.unanswered.increment();
    // An ESME that left before its answer has nobody to tell: no warning.
    OwedAnswer& answer = outbox_.add();
    answer.sessionId = u.submission.esmeSession;
    answer.sequence = u.submission.esmeSequence;
    answer.commandId = u.submission.responseCommandId;
    answer.status = kUnansweredStatus;
    answer.smscid = session.smscid;
    answer.smscName = smscNameOf(session);
    answer.esmeKey = u.submission.esmeKey;
  }
}
