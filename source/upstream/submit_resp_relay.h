// The submit_sm_resp relay: an SMSC's answer to a submission goes back to
// the ESME session that sent it, under the ESME's own sequence number, with
// the SMSC's status and message id unchanged. An accepted submission's id is
// remembered in the tracker for its receipt, and a receipt parked because it
// came before this answer is let go.
//
// Threads: everything runs on the upstream thread (the series caches and the
// outbox are unguarded). The relay never touches an ESME session: each
// answer goes into the outbox, which the upstream loop posts to the
// downstream loop at the end of its pass (flushAnswers); an answer that
// promises a message id is held here until the state store says the id is
// durable.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cdr/cdr_manager.h"
#include "downstream/deliver_queue.h"
#include "metrics/metrics_registry.h"
#include "relay/owed_answer.h"
#include "smpp/pdu_header.h"
#include "upstream/tracker.h"
#include "upstream/upstream_session.h"

class SubmitRespRelay {
 public:
  SubmitRespRelay(Tracker& tracker, DeliverSMQueue& deliverQueue, MetricsRegistry& metrics);
  SubmitRespRelay(const SubmitRespRelay&) = delete;
  SubmitRespRelay& operator=(const SubmitRespRelay&) = delete;

  // One submit_sm_resp received on session. body is the response body
  // (message_id, maybe more), valid for the call only. An unknown sequence
  // is logged with the diagnosis of the bind's table and dropped; the
  // downstream loop logs an ESME that is gone and counts an answer it
  // cannot send.
  void processSubmitSMResp(UpstreamSession& session, uint32_t sequence, uint32_t status,
                           const uint8_t* body, uint32_t bodyLength);

  // The charging records to complete; none (nullptr) records nothing.
  void setCDRManager(SMPPCDRManager* cdr) { cdr_ = cdr; }
  // Where the ESMEs' answers go: the downstream loop's inbox.
  void setAnswerPost(std::shared_ptr<AnswerPost> post) { outbox_.setDestination(std::move(post)); }
  // End of the upstream pass: the answers collected leave in one post.
  void flushAnswers() { outbox_.flush(); }
  // The state store is durable up to this ticket: the answers held for it
  // join the outbox.
  void releaseDurable(uint64_t durableTicket);

  // The status an ESME gets for a submission whose bind closed before the
  // SMSC answered it: the SMSC may or may not have taken the message, so
  // this is the system-error status, distinct from the router's refusal
  // (0x45, nothing was sent).
  static constexpr uint32_t kUnansweredStatus = SMPP::ESME_RSYSERR;

  // Answers each submission of a closing bind to its ESME with
  // kUnansweredStatus (each exactly once: the bind has already given them
  // up) and counts them.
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

  // The log lines of this relay carry the upstream manager's name: it is
  // the manager's traffic.
  const char* const component_ = "SMPPUpstream";
  Tracker& tracker_;
  DeliverSMQueue& deliverQueue_;
  MetricsRegistry& metrics_;
  SMPPCDRManager* cdr_ = nullptr;

  CounterHandle responses_, responsesTotal_, unanswered_, refused_;
  RateHandle rate_, rateSMSCTotal_;
  std::unordered_map<uint64_t, SMSCSeries> perSMSC_;

  AnswerOutbox outbox_;
  HeldAnswers held_;
  // Reused per response so that the message path builds no string.
  std::string messageId_;
};

// The message id of a submit_sm_resp body: the octets before its first NUL;
// a body without NUL loses its last octet (the NUL it should have had).
std::string_view submitRespMessageId(const uint8_t* body, uint32_t bodyLength);
