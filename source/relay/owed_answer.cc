#include "relay/owed_answer.h"

#include "runtime/log.h"
#include "smpp/session.h"

AnswerSendCounters::AnswerSendCounters(MetricsRegistry& m)
    : metrics(m), submitRespSendFail(m.counter("sockets_smpp_DN_SubmitSMResp_sendFail")) {}

void deliverOwedAnswers(std::vector<OwedAnswer>& batch,
                        const std::function<SMPPSession*(uint64_t sessionId)>& sessionOf,
                        AnswerSendCounters* counters) {
  // Several answers for one session leave in one write.
  SMPP::SendBatch sendBatch;
  for (const OwedAnswer& a : batch) {
    SMPPSession* session = sessionOf(a.sessionId);
    if (session == nullptr) {
      if (a.warnIfGone) {
        // The line names the upstream manager: it is the relay's traffic.
        logApplication(WARNING, nullptr, "SMPPUpstream", "processSubmitSMResp",
                       "Unable to pass submit_sm_resp to ESME %llu from upstream %s %llu",
                       (unsigned long long)a.sessionId, a.smscName != nullptr ? a.smscName : "",
                       (unsigned long long)a.smscid);
      }
      continue;
    }
    const uint32_t status = a.refused ? session->onSubmissionRefused(a.status) : a.status;
    if (session->sendPDU(a.sequence, a.commandId, status, a.body(), a.bodyLength())) continue;
    // Only a relayed submission's answer is counted.
    if (a.esmeKey == nullptr || counters == nullptr) continue;
    // Rare, so the labelled series is found by name.
    counters->submitRespSendFail.increment();
    counters->metrics.incrementCounter(metricSeries(
        "sockets_smpp_DN_SubmitSMResp_sendFail_ESME",
        {{"esme", a.esmeKey->empty() ? std::string_view("**unknown**") : *a.esmeKey}}));
  }
  batch.clear();
}
