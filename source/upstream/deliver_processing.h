// What happens to a deliver_sm an SMSC sends us. A delivery receipt
// (esm_class 0x04 or 0x20) goes to the ESME that owns its message id, found
// through the tracker; a receipt whose id nobody owns yet is parked in the
// deliver queue. A mobile-originated message goes to the ESME whose MO
// number matches its text, or failing that its destination address. Either
// way the body is queued exactly as received and the SMSC gets its
// deliver_sm_resp (an MO's 0x1801 TLV echoed back).
//
// Threads: processDeliverSM runs on the upstream thread only; the series and
// pattern caches and the scratch strings are unguarded for that reason. It
// takes, one at a time and never nested: the tracker's mutex (inside the
// tracker), the deliver queue's lock. MO numbers come from the
// configuration snapshot.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "cdr/cdr_manager.h"
#include "config/configuration.h"
#include "downstream/deliver_queue.h"
#include "metrics/metrics_registry.h"
#include "runtime/clock.h"
#include "upstream/deliver_processing_codec.h"
#include "upstream/submit_resp_relay.h"
#include "upstream/tracker.h"
#include "upstream/upstream_session.h"
#include "runtime/name_hash.h"

// What a receipt that came on a bind of smscid tells the charging records.
StateStore::ReceiptCharge receiptCharge(uint64_t smscid, std::string_view smscName,
                                        const SMPP::Receipt& receipt);

class DeliverSMProcessor {
 public:
  DeliverSMProcessor(Tracker& tracker, DeliverSMQueue& deliverQueue, ZorbelConfiguration& config,
                     MetricsRegistry& metrics, Clock& clock);
  DeliverSMProcessor(const DeliverSMProcessor&) = delete;
  DeliverSMProcessor& operator=(const DeliverSMProcessor&) = delete;

  // One deliver_sm received on session; body is valid for the call only. A
  // body that does not decode is logged (SEVERE) and left unanswered, so the
  // SMSC's own retry follows. Everything else is answered with status 0,
  // routed or not.
  void processDeliverSM(UpstreamSession& session, uint32_t sequence, const uint8_t* body,
                        uint32_t bodyLength);

  // The ESME of an MO: by text (when not empty), then by destination; for
  // each key the exact MO numbers first, then every number as a whole-string
  // ECMAScript pattern in table order. Patterns are compiled once; one that
  // does not compile never matches and is logged once. Reads the
  // configuration snapshot.
  bool routeMO(const std::string& text, std::string_view destination, std::string& esmeSystemID);

  // The charging records to update; none (nullptr) records nothing.
  void setCDRManager(SMPPCDRManager* cdr) { cdr_ = cdr; }
  // Told of every receipt queued for an ESME (its key, the receipt), on
  // the upstream loop: the messaging listener keeps the state of messages
  // sent over HTTP. Set before the loop starts; it must be cheap.
  using ReceiptTap = std::function<void(const std::string& esme, const SMPP::Receipt& receipt)>;
  void setReceiptTap(ReceiptTap tap) { receiptTap_ = std::move(tap); }
  // Where a deliver_sm_resp held for the disk goes once it is durable: the
  // upstream loop's own inbox, which finds the bind it belongs to.
  void setAnswerPost(std::shared_ptr<AnswerPost> post) {
    released_.setDestination(std::move(post));
  }
  // End of the upstream pass: held answers released meanwhile leave.
  void flushAnswers() { released_.flush(); }
  // The upstream loop: a receipt that waits for the shared store goes on
  // there. Set before the loop starts.
  void setLoop(EventLoop* loop) { loop_ = loop; }
  // The state store is durable up to this ticket.
  void releaseDurable(uint64_t durableTicket) {
    held_.release(durableTicket, [this](const OwedAnswer& answer) { released_.add(answer); });
  }

 private:
  // Series of one target, looked up once per bind id.
  struct PairSeries {
    CounterHandle delivered, mo;
    RateHandle deliveredRate;
  };
  struct SMSCSeries {
    std::string name;
    CounterHandle deliverSM, dlr, dlrUnknown, mo, moUnknown, respSendFail;
    RateHandle deliverRate, dlrRate, moRate;
    NameMap<PairSeries> perESME;  // created on first use, per kind
  };
  struct ESMESeries {
    CounterHandle delivered, mo;
    RateHandle deliveredRate;
  };

  SMSCSeries& seriesOf(const UpstreamSession& session);
  PairSeries& pairOf(SMSCSeries& smsc, const std::string& esme);
  ESMESeries& esmeOf(const std::string& esme);

  // Where a deliver_sm came from: its bind (null once the answer is given
  // from a later pass, when the bind is found again by its id).
  struct Origin {
    UpstreamSession* session = nullptr;
    uint64_t sessionId = 0;
    uint32_t sequence = 0;
    uint64_t smscid = 0;
  };
  void processReceipt(UpstreamSession& session, uint32_t sequence, const SMPP::DeliverSMView& pdu,
                      const uint8_t* body, uint32_t bodyLength, SMSCSeries& series);
  // A receipt whose id this instance does not hold: the shared store is
  // asked, and the receipt goes on in a later pass of the upstream loop
  // (resumeReceipt) with what it answered.
  void askSharedStore(const Origin& origin, const uint8_t* body, uint32_t bodyLength,
                      SMSCSeries& series);
  void resumeReceipt(const Origin& origin, const std::vector<uint8_t>& body, SMSCSeries& series,
                     bool reached, const std::string& esme, const std::string& matchedId,
                     const std::string& instance);
  // The receipt's owner is known (esme_): it joins the ESME's queue.
  void queueReceipt(const Origin& origin, const uint8_t* body, uint32_t bodyLength,
                    SMSCSeries& series);
  // Nobody owns the id: the fallback ESME, or parked until the id is known.
  void receiptWithoutOwner(const Origin& origin, const uint8_t* body, uint32_t bodyLength,
                           SMSCSeries& series);
  void processMO(UpstreamSession& session, uint32_t sequence, const SMPP::DeliverSMView& pdu,
                 const uint8_t* body, uint32_t bodyLength, SMSCSeries& series);
  // Answers the deliver_sm; with a ticket, once the store has committed it.
  void answer(UpstreamSession& session, uint32_t sequence, const SMPP::TLVView* echo,
              SMSCSeries& series, uint32_t status = SMPP::ESME_ROK, uint64_t ticket = 0);
  void answer(const Origin& origin, SMSCSeries& series, uint32_t status, uint64_t ticket = 0);
  void updateCDR(uint64_t smscid, const SMSCSeries& series);
  void recordMO(const UpstreamSession& session, uint32_t sequence, const SMPP::DeliverSMView& pdu,
                const SMSCSeries& series);
  void auditMO(const SMPP::DeliverSMView& pdu, const std::string& esme, const SMSCSeries& series);

  bool findESME(const std::map<std::string, std::string>& numbers, const std::string& key,
                std::string& esmeSystemID);
  const std::regex* patternOf(const std::string& number);

  // The manager's name: these are the upstream manager's log lines.
  const char* const component_ = "SMPPUpstream";
  Tracker& tracker_;
  DeliverSMQueue& deliverQueue_;
  ZorbelConfiguration& config_;
  MetricsRegistry& metrics_;
  Clock& clock_;
  SMPPCDRManager* cdr_ = nullptr;
  EventLoop* loop_ = nullptr;

  CounterHandle deliverTotal_, dlr_, dlrUnknown_, moTotal_, moUnknown_, respSendFail_;
  RateHandle deliverRateTotal_, dlrRate_, moRate_;
  std::unordered_map<uint64_t, SMSCSeries> perSMSC_;
  NameMap<ESMESeries> perESME_;
  // Compiled MO number patterns by number; null for one that does not
  // compile. Numbers that leave the configuration stay: they are few.
  std::unordered_map<std::string, std::unique_ptr<std::regex>> patterns_;

  // Reused per message so the message path builds no string.
  SMPP::Receipt receipt_;
  ReceiptTap receiptTap_;
  std::string text_;
  std::string key_;
  std::string esme_;
  std::unique_ptr<uint8_t[]> response_;  // kDeliverSMRespMaxBody octets
  HeldAnswers held_;
  AnswerOutbox released_;
};

// The PDU handler the upstream manager is given at start-up: submit_sm_resp
// to the relay, deliver_sm to the processor.
class UpstreamRelayHandler final : public UpstreamPDUHandler {
 public:
  UpstreamRelayHandler(Tracker& tracker, DeliverSMQueue& deliverQueue, ZorbelConfiguration& config,
                       MetricsRegistry& metrics, Clock& clock)
      : relay_(tracker, deliverQueue, metrics),
        deliver_(tracker, deliverQueue, config, metrics, clock) {}

  void processSubmitSMResp(UpstreamSession& session, uint32_t sequence, uint32_t status,
                           const uint8_t* body, uint32_t bodyLength) override {
    relay_.processSubmitSMResp(session, sequence, status, body, bodyLength);
  }
  void processDeliverSM(UpstreamSession& session, uint32_t sequence, const uint8_t* body,
                        uint32_t bodyLength) override {
    deliver_.processDeliverSM(session, sequence, body, bodyLength);
  }
  void setCDRManager(SMPPCDRManager* cdr) {
    relay_.setCDRManager(cdr);
    deliver_.setCDRManager(cdr);
  }
  void setReceiptTap(DeliverSMProcessor::ReceiptTap tap) { deliver_.setReceiptTap(std::move(tap)); }
  void processUnanswered(UpstreamSession& session,
                         const std::vector<UpstreamSession::Unanswered>& submissions) override {
    relay_.processUnanswered(session, submissions);
  }
  // The ESMEs' answers go to the downstream loop.
  void setDownstreamAnswers(std::shared_ptr<AnswerPost> post) {
    relay_.setAnswerPost(std::move(post));
  }
  void setOwnAnswers(std::shared_ptr<AnswerPost> post) override {
    deliver_.setAnswerPost(std::move(post));
  }
  void setLoop(EventLoop& loop) override { deliver_.setLoop(&loop); }
  void flushAnswers() override {
    relay_.flushAnswers();
    deliver_.flushAnswers();
  }
  void releaseDurable(uint64_t durableTicket) override {
    relay_.releaseDurable(durableTicket);
    deliver_.releaseDurable(durableTicket);
  }
  SubmitRespRelay& relay() { return relay_; }

 private:
  SubmitRespRelay relay_;
  DeliverSMProcessor deliver_;
};
