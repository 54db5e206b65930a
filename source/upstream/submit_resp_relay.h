// The submit_sm_resp relay: an SMSC's answer to a submission goes back to
// the ESME session that sent it, under the ESME's own sequence number, with
// the SMSC's status and message id unchanged. An accepted submission's id is
// remembered in the tracker for its receipt, and a receipt parked because it
// came before this answer is let go.
//
// Threads: processSubmitSMResp runs on the upstream thread only (its series
// caches are unguarded). It reaches the ESME session through the tracker's
// registry and sends with the session's own send lock, so the downstream
// loop is never entered.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cdr/cdr_manager.h"
#include "downstream/deliver_queue.h"
#include "metrics/metrics_registry.h"
#include "smpp/pdu_header.h"
#include "upstream/tracker.h"
#include "upstream/upstream_session.h"

class SubmitRespRelay {
 public:
  SubmitRespRelay(Tracker& tracker, DeliverSMQueue& deliverQueue, MetricsRegistry& metrics);
  SubmitRespRelay(const SubmitRespRelay&) = delete;
  SubmitRespRelay& operator=(const SubmitRespRelay&) = delete;

  // One submit_sm_resp received on session. body is the response body
  // (message_id, maybe more), valid for the call only. Every failure ends
  // with this response only: an unknown sequence or a lost tracker record
  // is logged and dropped, a vanished ESME session is logged, and a refused
  // or accepted answer that cannot be sent is counted.
  void processSubmitSMResp(UpstreamSession& session, uint32_t sequence, uint32_t status,
                           const uint8_t* body, uint32_t bodyLength);

  // The charging records to complete; none (nullptr) records nothing.
  void setCDRManager(SMPPCDRManager* cdr) { cdr_ = cdr; }

  // The status an ESME gets for a submission whose bind closed before the
  // SMSC answered it: the SMSC may or may not have taken the message, so
  // this is the system-error status, distinct from the router's refusal
  // (0x45, nothing was sent).
  static constexpr uint32_t kUnansweredStatus = SMPP::ESME_RSYSERR;

  // Answers each submission of a closing bind to its ESME with
  // kUnansweredStatus (each exactly once: the bind has already given them
  // up), drops their tracker records and counts them.
  void processUnanswered(UpstreamSession& session,
                         const std::vector<UpstreamSession::Unanswered>& submissions);

 private:
  struct SMSCSeries {
    CounterHandle responses;
    RateHandle rate;
    CounterHandle unanswered;
    CounterHandle refused;
  };
  SMSCSeries& seriesOf(const UpstreamSession& session);
  void countSendFail(const std::string& esmeSystemID);

  // The log lines of this relay carry the upstream manager's name: it is
  // the manager's traffic.
  const char* const component_ = "SMPPUpstream";
  Tracker& tracker_;
  DeliverSMQueue& deliverQueue_;
  MetricsRegistry& metrics_;
  SMPPCDRManager* cdr_ = nullptr;

  CounterHandle responses_, responsesTotal_, sendFail_, unanswered_, refused_;
  RateHandle rate_, rateSMSCTotal_;
  std::unordered_map<uint64_t, SMSCSeries> perSMSC_;

  // Reused per response so that the message path builds no string.
  std::string messageId_;
  std::string esmeSystemID_;
};

// The message id of a submit_sm_resp body: the octets before its first NUL;
// a body without NUL loses its last octet (the NUL it should have had).
std::string_view submitRespMessageId(const uint8_t* body, uint32_t bodyLength);
