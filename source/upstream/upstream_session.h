// One of our binds to an SMSC as the upstream manager keeps it: the client
// session plus what the manager needs beside it (its entry, descriptor slot,
// the per-second submit window, the submissions still waiting for their
// submit_sm_resp) and the hooks through which received traffic leaves the
// upstream thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lookup/completion_queue.h"
#include "metrics/metrics_registry.h"
#include "relay/owed_answer.h"
#include "runtime/event_loop.h"
#include "runtime/name_hash.h"
#include "smpp/sequence_table.h"
#include "smpp/session.h"
#include "upstream/smsc_entry.h"

class UpstreamSession final : public SMPPSessionClient {
 public:
  UpstreamSession(Clock& clock, bool trace) : SMPPSessionClient(clock, -1, true, trace) {
    component_ = "SMPPSessionClient";
  }

  // A submission sent on this bind and not yet answered. This entry is the
  // only record of it: the SMSC's answer takes it (and goes to the ESME),
  // or the bind's close does (and the ESME is told 0x08). The upstream
  // thread only.
  struct InFlight {
    uint64_t esmeSession = 0;
    // The ESME's configuration key, which the receipt's id mapping records;
    // interned by the manager, so it outlives the entry.
    const std::string* esmeKey = nullptr;
    uint32_t esmeSequence = 0;
    // What the ESME gets back: submit_sm_resp for a submit_sm, data_sm_resp
    // for a data_sm, though a submit_sm went upstream either way.
    uint32_t responseCommandId = SMPP::SUBMIT_SM_RESP;
    uint64_t sentUs = 0;
  };
  void addSubmission(uint32_t upstreamSequence, const InFlight& submission) {
    if (!submissions_.put(upstreamSequence, submission) && inFlightGauge) {
      inFlightGauge.increment();
    }
    submissionCount_.store(submissions_.size(), std::memory_order_relaxed);
  }
  // Finds and removes the submission of a response; false when it is unknown.
  bool takeSubmission(uint32_t upstreamSequence, InFlight& out) {
    if (!submissions_.take(upstreamSequence, &out)) return false;
    if (inFlightGauge) inFlightGauge.decrement();
    submissionCount_.store(submissions_.size(), std::memory_order_relaxed);
    return true;
  }
  // A submission the SMSC has not answered, as the closing bind hands it on.
  struct Unanswered {
    uint32_t upstreamSequence;
    InFlight submission;
  };
  // Takes every submission still waiting for its answer, in upstream
  // sequence order. Called once the session is out of the manager's lists,
  // so that nothing can be added behind it.
  std::vector<Unanswered> takeAllSubmissions() {
    std::vector<Unanswered> out;
    out.reserve(submissions_.size());
    for (const auto& [sequence, s] : submissions_) out.push_back({sequence, s});
    if (inFlightGauge) inFlightGauge.add(-static_cast<int64_t>(submissions_.size()));
    submissions_.clear();
    submissionCount_.store(0, std::memory_order_relaxed);
    return out;
  }
  // Any thread.
  size_t submissionCount() const { return submissionCount_.load(std::memory_order_relaxed); }
  // The diagnosis of an answer that matches no submission: whether the
  // sequence is there after all (a table fault) and every entry (at most
  // limit) to standard error.
  void dumpSubmissions(uint32_t missingSequence, size_t limit) const;
  // Counts the submissions in flight over every bind
  // ("sysTracker_submitSMMap_size"); set before the session is published.
  GaugeHandle inFlightGauge;

  // The entry this session serves. Entries live as long as the manager, so
  // the pointer stays valid for the session's whole life.
  SMSCEntry* entry = nullptr;
  // The manager's wake-up, set before the session is published: output a
  // submitting thread leaves behind must not wait for the loop's deadline.
  std::shared_ptr<LoopWaker> waker;
  // The descriptor the session is registered under in the manager's table;
  // kept because closeSocket forgets fd().
  int slotFd = -1;
  uint32_t epollEvents = 0;
  // connectState as other threads may read it (the status report).
  std::atomic<int> sharedConnectState{kNotConnected};
  void setConnectState(int state) {
    connectState = state;
    sharedConnectState.store(state, std::memory_order_relaxed);
  }
  // The bound gauges were raised for this session (at most once).
  bool boundCounted = false;
  // TLS targets: the handshake finished (logged, back-off reset).
  bool tlsUp = false;

  // Per-second submit window, guarded by the manager's upstream mutex.
  uint64_t submitWindowCount = 0;
  uint64_t submitWindowStartUs = 0;

  // Series of the submit path, looked up once per session (and per ESME) so
  // that a send builds no metric name. Guarded by the upstream mutex.
  struct EsmeSeries {
    CounterHandle submitted;
    RateHandle rate;
  };
  struct SubmitSeries {
    bool ready = false;
    CounterHandle submittedSMSC, submittedBind, sendFailSockets, sendFailSockets_SMSC,
        sendFail, sendFail_SMSC;
    RateHandle rateTotal, rateSMSC;
    // By the system_id's interned text (orders point to it).
    std::unordered_map<const std::string*, EsmeSeries> perESME;
  } series;

 private:
  SequenceTable<InFlight> submissions_;
  std::atomic<size_t> submissionCount_{0};

 protected:
  void onLoopAttention() override {
    if (waker) waker->wake();
  }
};

// Where received upstream traffic goes: the submit_sm_resp relay and the
// deliver_sm processing. Called on the upstream thread with the PDU body,
// valid for the call only. The session may be used to answer (sendPDU).
class UpstreamPDUHandler {
 public:
  virtual ~UpstreamPDUHandler() = default;
  virtual void processSubmitSMResp(UpstreamSession& session, uint32_t sequence, uint32_t status,
                                   const uint8_t* body, uint32_t bodyLength) = 0;
  virtual void processDeliverSM(UpstreamSession& session, uint32_t sequence,
                                const uint8_t* body, uint32_t bodyLength) = 0;
  // The session has closed (or its target left the configuration) with
  // these submissions unanswered: each ESME is to get its answer now.
  virtual void processUnanswered(UpstreamSession& /*session*/,
                                 const std::vector<UpstreamSession::Unanswered>& /*submissions*/) {}
  // The upstream loop's own inbox, for answers to the binds that a durable
  // change held back (the manager sets it with the handler).
  virtual void setOwnAnswers(std::shared_ptr<AnswerPost> /*post*/) {}
  // The upstream loop, for work that goes on in a later pass of it.
  virtual void setLoop(EventLoop& /*loop*/) {}
  // The end of an upstream pass: what the handler collected for other loops
  // leaves now.
  virtual void flushAnswers() {}
  // The state store is durable up to this ticket: answers held for it go.
  virtual void releaseDurable(uint64_t /*durableTicket*/) {}
};

// The handler until the relay is wired in: responses are dropped, every
// deliver_sm is acknowledged (status 0) so that an SMSC does not keep
// resending it into a router that cannot route it yet.
class AcknowledgingPDUHandler final : public UpstreamPDUHandler {
 public:
  void processSubmitSMResp(UpstreamSession& session, uint32_t sequence, uint32_t status,
                           const uint8_t* body, uint32_t bodyLength) override;
  void processDeliverSM(UpstreamSession& session, uint32_t sequence, const uint8_t* body,
                        uint32_t bodyLength) override;
};
