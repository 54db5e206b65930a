// The upstream manager's submit side: orders from the downstream loop are
// forwarded over the pools of their target set, entered in their bind's
// in-flight table and sent; what no bind takes is refused back.
#include <cstring>

#include "runtime/log.h"
#include "smpp/pdu_codec.h"
#include "upstream/smpp_upstream.h"

using namespace SMPP;

namespace {

std::string smscSeries(const char* base, const std::string& name) {
  return metricSeries(base, {{"smsc", name}});
}

// Leading decimal digits of an address as a number; false when there are none
// or they overflow.
bool leadingNumber(const std::string& text, unsigned long long& out) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  unsigned long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    unsigned digit = static_cast<unsigned>(c - '0');
    if (v > (~0ULL - digit) / 10) return false;
    v = v * 10 + digit;
  }
  out = v;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Submit pool and send

// Every submission asks; the configuration snapshot answers without a lock.
const ConfigSnapshot& SMPPUpstream::currentConfig() {
  if (!configSnapshot_ ||
      configSnapshot_->generation != config_.configGeneration.load(std::memory_order_acquire)) {
    configSnapshot_ = config_.snapshot();
  }
  return *configSnapshot_;
}

int32_t SMPPUpstream::getSubmitPoolSize(std::string_view targetSet) {
  return submitsEnabled(*config_.snapshot(), targetSet) ? pools_.size(targetSet) : 0;
}

bool SMPPUpstream::submitsEnabled(const ConfigSnapshot& config, std::string_view targetSet) {
  auto set = config.submitsEnabled.find(targetSet);
  return set != config.submitsEnabled.end() && set->second;
}

uint64_t SMPPUpstream::nextSMSC(std::string_view targetSet) { return pools_.next(targetSet); }

void SMPPUpstream::prepareSeriesLocked(UpstreamSession& session) {
  auto& series = session.series;
  if (series.ready) return;
  const std::string& name = session.entry->name;
  series.submittedSMSC = metrics_.counter(smscSeries("smppSubmitSM_SMSC", name));
  series.submittedBind = metrics_.counter(metricSeries(
      "smppSubmitSM_SMSC_Bind", {{"smsc", name}, {"bind", std::to_string(session.entry->bindIndex)}}));
  series.sendFailSockets = metrics_.counter("sockets_smpp_UP_SubmitSM_sendFail");
  series.sendFailSockets_SMSC =
      metrics_.counter(smscSeries("sockets_smpp_UP_SubmitSM_sendFail_SMSC", name));
  series.sendFail = metrics_.counter("smppSubmitSMSendFail");
  series.sendFail_SMSC = metrics_.counter(smscSeries("smppSubmitSMSendFail_SMSC", name));
  series.rateTotal = metrics_.rate("smppSubmitSMRateTotal");
  series.rateSMSC = metrics_.rate(smscSeries("smppSubmitSMRate_SMSC", name));
  series.ready = true;
}

// One lock of the session list for the whole batch.
void SMPPUpstream::forwardOrders(std::vector<SubmitOrder>& batch) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (SubmitOrder& order : batch) forwardLocked(order, nullptr);
}

uint64_t SMPPUpstream::forward(SubmitOrder&& order, uint32_t* upstreamSequence) {
  std::lock_guard<std::mutex> lock(mutex_);
  return forwardLocked(order, upstreamSequence);
}

uint64_t SMPPUpstream::forwardLocked(SubmitOrder& order, uint32_t* upstreamSequence) {
  const std::string& targetSet = *order.targetSet;
  SubmitPools::Pool* pool = pools_.find(targetSet);
  int32_t attempts = pool != nullptr && submitsEnabled(currentConfig(), targetSet)
                         ? static_cast<int32_t>(pool->size())
                         : 0;
  uint32_t sequence = 0;
  while (attempts-- > 0) {
    uint64_t smscid = 0;
    bool sticky = false;
    if (order.concatenated) {
      auto it = sticky_.find(order.concatKey);
      if (it != sticky_.end()) {
        sticky = true;
        smscid = it->second.smscid;
        if (it->second.remaining <= 2) {
          sticky_.erase(it);  // this is the last part
        } else {
          --it->second.remaining;
          it->second.lastUs = clock_.nowUs();
        }
      } else {
        smscid = SubmitPools::next(*pool);
        sticky_[order.concatKey] = Sticky{smscid, order.totalParts, clock_.nowUs()};
      }
    } else {
      smscid = SubmitPools::next(*pool);
    }
    if (sendOnLocked(smscid, order, sequence)) {
      if (upstreamSequence != nullptr) *upstreamSequence = sequence;
      return smscid;
    }
    if (order.concatenated) {
      if (sticky) {
        // The bind of the first parts refuses: the rest follow the next one.
        concatenatedReset_.increment();
        metrics_.incrementCounter(metricSeries("smppSubmitSMConcatenatedReset_ESME",
                                               {{"esme", *order.metricsLabel}}));
      }
      sticky_.erase(order.concatKey);
    }
  }
  refuse(order);
  return 0;
}

// One release per pass however many commits came meanwhile.
void SMPPUpstream::durableAdvanced() {
  if (releasePosted_.exchange(true, std::memory_order_acq_rel)) return;
  loop_.post([this] {
    releasePosted_.store(false, std::memory_order_release);
    handler_->releaseDurable(tracker_.stateStore().durableTicket());
  });
}

void SMPPUpstream::refuse(const SubmitOrder& order) {
  OwedAnswer& answer = refusals_.add();
  answer.sessionId = order.sessionId;
  answer.sequence = order.sequence;
  answer.commandId = order.responseCommandId;
  answer.status = ESME_RSUBMITFAIL;
  answer.refused = true;
}

void SMPPUpstream::sweepSticky() {
  const uint64_t now = clock_.nowUs();
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = sticky_.begin(); it != sticky_.end();) {
    it = now - it->second.lastUs > kStickyIdleUs ? sticky_.erase(it) : std::next(it);
  }
}

bool SMPPUpstream::sendOnLocked(uint64_t smscid, SubmitOrder& order,
                                uint32_t& upstreamSequence) {
  auto found = sessionsById_.find(smscid);
  if (found == sessionsById_.end()) return false;
  UpstreamSession& s = *found->second;
  uint32_t state = s.bindState();
  if (state != kBoundTransceiver && state != kBoundTransmitter) return false;
  const SMSCEntry& e = *s.entry;
  if (!e.leaseHeld) return false;  // being handed to another instance

  uint64_t now = clock_.nowUs();
  if (now - s.submitWindowStartUs >= 1000001) {
    s.submitWindowCount = 0;
    s.submitWindowStartUs = now;
  } else if (s.submitWindowCount >= e.tpsLimit) {
    return false;
  }
  prepareSeriesLocked(s);

  ++s.submitWindowCount;
  uint32_t upstreamSeq = s.nextSequence();
  auto& series = s.series;
  auto perESME = series.perESME.find(order.systemId);
  if (perESME == series.perESME.end()) {
    const std::string& esme = *order.systemId;
    UpstreamSession::EsmeSeries entry{
        metrics_.counter(metricSeries("smppSubmitSM", {{"esme", esme}, {"smsc", e.name}})),
        metrics_.rate(metricSeries("smppSubmitSMRate", {{"esme", esme}, {"smsc", e.name}}))};
    perESME = series.perESME.emplace(order.systemId, entry).first;
  }
  // Entered before the send, as the one record of the submission.
  UpstreamSession::InFlight submission;
  submission.esmeSession = order.sessionId;
  submission.esmeKey = order.esmeKey;
  submission.esmeSequence = order.sequence;
  submission.responseCommandId = order.responseCommandId;
  submission.sentUs = now;
  s.addSubmission(upstreamSeq, submission);
  s.addOutstanding(upstreamSeq, now);
  if (!s.sendPDU(upstreamSeq, SUBMIT_SM, ESME_ROK, order.body(), order.bodyLength())) {
    // No answer will come for it, and the bind will not list it when it
    // closes: the entry goes now.
    s.retireOutstanding(upstreamSeq);
    s.takeSubmission(upstreamSeq, submission);
    countSendFailLocked(s);
    return false;
  }
  upstreamSequence = upstreamSeq;

  perESME->second.submitted.increment();
  perESME->second.rate.increment();
  series.submittedSMSC.increment();
  series.submittedBind.increment();
  series.rateTotal.increment();
  series.rateSMSC.increment();

  unsigned long long destination = 0;
  // The audit line reads the submission back from the body it went out
  // with (only while auditing).
  if (auditEnabled.load(std::memory_order_relaxed) && decodeOrder(order) &&
      leadingNumber(orderFields_.destination_addr, destination)) {
    // Process-level line: no object address.
    logAudit(nullptr, component_, "sendSubmitSM",
             "sessionid=0x%llx seqno=%llu systemid=%s %s>%llu smsc=0x%llx (%s)",
             (unsigned long long)order.sessionId, (unsigned long long)upstreamSeq,
             order.systemId->c_str(), orderFields_.source_addr.c_str(), destination,
             (unsigned long long)smscid, e.name.c_str());
  }
  // Opened after the send because only the send knows the upstream
  // sequence; the answer cannot overtake it (same thread).
  if (order.cdr && cdr_ != nullptr) recordSubmission(order, e, upstreamSeq);
  // Sent is sent: the answer does not depend on whether an audit line was
  // written, or the message would go again on another bind.
  return true;
}

void SMPPUpstream::recordSubmission(SubmitOrder& order, const SMSCEntry& entry,
                                    uint32_t upstreamSequence) {
  if (logEnabled(FINE)) {
    logApplication(FINE, this, "SMPPCDRManager", "queueSubmitEvent",
                   "Queueing submit event - ESME: %s, SMSC: 0x%llx (%s), SeqNo: %llu, IP: %s",
                   order.systemId->c_str(), (unsigned long long)entry.smscid, entry.name.c_str(),
                   (unsigned long long)upstreamSequence, order.cdr->esmeIp.c_str());
  }
  try {
    cdr_->openSubmission(std::move(*order.cdr), entry.name, entry.smscid, upstreamSequence);
  } catch (const std::exception& e) {
    logApplication(WARNING, this, "SMPPCDRManager", "queueSubmitEvent", "Failed to create CDR: %s",
                   e.what());
  }
  order.cdr.reset();
}

bool SMPPUpstream::decodeOrder(const SubmitOrder& order) {
  uint32_t status = 0;
  return decodeSubmitSM(SUBMIT_SM, order.body(), order.bodyLength(), orderFields_, false, status,
                        clock_.nowUs());
}

void SMPPUpstream::countSendFailLocked(UpstreamSession& s) {
  auto& series = s.series;
  series.sendFailSockets.increment();
  series.sendFailSockets_SMSC.increment();
  series.sendFail.increment();
  series.sendFail_SMSC.increment();
}
