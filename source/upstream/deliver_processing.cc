/*
 * Handles deliver_sm PDUs from upstream SMSC sessions: it counts them per SMSC, per ESME and per
 * pair, decodes them, and splits them into delivery receipts and mobile-originated messages. A
 * receipt's ESME comes from the tracker's message-id map. On a local miss the shared store is
 * asked asynchronously, with resumeReceipt finishing on the event loop, and what stays unowned
 * goes to a fallback ESME or is parked as unknown. An MO is routed by its text or destination
 * against the configured numbers, exact first and then as regular expressions. An accepted PDU is
 * pushed onto the deliver queue, and its deliver_sm_resp is held under the queue's ticket until
 * the store reports that ticket durable. receipt_, esme_, text_, key_ and response_ are member
 * scratch buffers reused by every call.
 */
#include "upstream/deliver_processing.h"

#include <mutex>

#include "runtime/log.h"
#include "smpp/pdu_header.h"

using namespace SMPP;

namespace {

// A number without any of these reads as a pattern matching only itself,
// which the exact lookup has already tried.
bool hasPatternSyntax(std::string_view number) {
  // True for any regex metacharacter: "12345" is false and is skipped by the pattern scan, while
  // "123.*" is true.
  return number.find_first_of("^$\\.*+?()[]{}|") != std::string_view::npos;
}

// The %.*s precision argument must be an int, so views are logged with this length.
int viewLength(std::string_view s) { return static_cast<int>(s.size()); }

}  // namespace

// The totals and rates are registered once here. response_ is the one buffer every deliver_sm_resp
// body is built in.
DeliverSMProcessor::DeliverSMProcessor(Tracker& tracker, DeliverSMQueue& deliverQueue,
                                       ZorbelConfiguration& config, MetricsRegistry& metrics,
                                       Clock& clock)
    : tracker_(tracker),
      deliverQueue_(deliverQueue),
      config_(config),
      metrics_(metrics),
      clock_(clock),
      deliverTotal_(metrics.counter("smppDeliverSMTotal")),
      dlr_(metrics.counter("smppDeliverSMDLR")),
      dlrUnknown_(metrics.counter("smppDLRMessageIDUnknown")),
      moTotal_(metrics.counter("smppDeliverSMMOTotal")),
      moUnknown_(metrics.counter("smppDeliverSMMOUnknownESME")),
      respSendFail_(metrics.counter("sockets_smpp_UP_DeliverSMResp_sendFail")),
      deliverRateTotal_(metrics.rate("smppDeliverSMRateTotal")),
      dlrRate_(metrics.rate("smppDeliverSMDLRRate")),
      moRate_(metrics.rate("smppDeliverSMMORate")),
      response_(new uint8_t[kDeliverSMRespMaxBody]) {}

// ---------------------------------------------------------------------------
// Series

DeliverSMProcessor::SMSCSeries& DeliverSMProcessor::seriesOf(const UpstreamSession& session) {
  // Series are built once per smscid and cached. The name is taken at creation, and it is empty
  // when the session has no entry, so later renames do not change the labels.
  auto it = perSMSC_.find(session.smscid);
  if (it != perSMSC_.end()) return it->second;
  SMSCSeries s;
  s.name = session.entry != nullptr ? session.entry->name : std::string();
  // Both lambdas read s.name by reference, which is why the name is set before any series is
  // created.
  auto counter = [&](const char* base) {
    return metrics_.counter(metricSeries(base, {{"smsc", s.name}}));
  };
  auto rate = [&](const char* base) { return metrics_.rate(metricSeries(base, {{"smsc", s.name}})); };
  s.deliverSM = counter("smppDeliverSM_SMSC");
  s.dlr = counter("smppDeliverSMDLR_SMSC");
  s.dlrUnknown = counter("smppDLRMessageIDUnknown_SMSC");
  s.mo = counter("smppDeliverSMMO_SMSC");
  s.moUnknown = counter("smppDeliverSMMOUnknownESME_SMSC");
  s.respSendFail = counter("sockets_smpp_UP_DeliverSMResp_sendFail_SMSC");
  s.deliverRate = rate("smppDeliverSMRate_SMSC");
  s.dlrRate = rate("smppDeliverSMDLRRate_SMSC");
  s.moRate = rate("smppDeliverSMMORate_SMSC");
  return perSMSC_.emplace(session.smscid, std::move(s)).first->second;
}

DeliverSMProcessor::PairSeries& DeliverSMProcessor::pairOf(SMSCSeries& smsc,
                                                           const std::string& esme) {
  // A PairSeries starts with no counters. Callers create them lazily by testing the handle, so
  // pairs that never deliver or send an MO register no series.
  auto it = smsc.perESME.find(std::string_view(esme));
  if (it == smsc.perESME.end()) it = smsc.perESME.emplace(esme, PairSeries{}).first;
  return it->second;
}

DeliverSMProcessor::ESMESeries& DeliverSMProcessor::esmeOf(const std::string& esme) {
  // Same lazy scheme per ESME, shared by every SMSC.
  auto it = perESME_.find(std::string_view(esme));
  if (it == perESME_.end()) it = perESME_.emplace(esme, ESMESeries{}).first;
  return it->second;
}

// ---------------------------------------------------------------------------
// deliver_sm

void DeliverSMProcessor::processDeliverSM(UpstreamSession& session, uint32_t sequence,
                                          const uint8_t* body, uint32_t bodyLength) {
  // Counted before decoding, so PDUs that fail to parse still appear in the totals.
  SMSCSeries& series = seriesOf(session);
  deliverTotal_.increment();
  series.deliverSM.increment();
  deliverRateTotal_.increment();
  series.deliverRate.increment();

  DeliverSMView pdu;
  // On a parse failure the PDU is only logged: no deliver_sm_resp is sent for it.
  if (body == nullptr || !decodeDeliverSM(body, bodyLength, pdu)) {
    logApplication(SEVERE, this, component_, "processDeliverSM",
                   "deliver_sm PARSE ISSUE session=%llu seqno=%d", (unsigned long long)session.id(),
                   static_cast<int>(sequence));
    return;
  }
  // What cannot be stored is not taken over: the SMSC keeps it and offers
  // it again.
  if (!tracker_.stateStore().accepting()) {
    // No ticket is passed, so the refusal is sent at once.
    answer(session, sequence, nullptr, series, ESME_RMSGQFUL);
    return;
  }
  if (pdu.isReceipt()) {
    processReceipt(session, sequence, pdu, body, bodyLength, series);
  } else {
    processMO(session, sequence, pdu, body, bodyLength, series);
  }
}

void DeliverSMProcessor::processReceipt(UpstreamSession& session, uint32_t sequence,
                                        const DeliverSMView& pdu, const uint8_t* body,
                                        uint32_t bodyLength, SMSCSeries& series) {
  dlr_.increment();
  series.dlr.increment();
  dlrRate_.increment();
  series.dlrRate.increment();

  // The receipt goes into the member receipt_, which updateCDR, queueReceipt, receiptWithoutOwner
  // and the tap all read, so they must run before the next PDU overwrites it.
  readReceipt(pdu, receipt_);
  const uint64_t smscid = session.smscid;
  if (logEnabled(FINE)) {
    logApplication(FINE, this, component_, "processDeliverSM",
                   "deliver_sm DLR session=0x%llx seqno=%d smsc_msg_id=%s state=%d error=%d",
                   (unsigned long long)smscid, static_cast<int>(sequence),
                   receipt_.messageId.c_str(), receipt_.state, receipt_.error);
  }

  // Origin carries the live session for an immediate answer, plus the session id and sequence for
  // an answer given on a later pass.
  Origin origin;
  origin.session = &session;
  origin.sessionId = session.id();
  origin.sequence = sequence;
  origin.smscid = smscid;
  // On a hit takeMessageID fills esme_. The charging record is completed first, then the receipt
  // is queued.
  if (tracker_.takeMessageID(smscid, receipt_.messageId, esme_)) {
    updateCDR(smscid, series);
    queueReceipt(origin, body, bodyLength, series);
    return;
  }
  // Only a shared store with a loop to resume on is asked. Without loop_, a shared store's miss is
  // handled as a local one.
  if (tracker_.stateStore().shared() && loop_ != nullptr) {
    askSharedStore(origin, body, bodyLength, series);
    return;
  }
  // The charging record is updated even when no owner is known, before the fallback ESME or
  // parking.
  updateCDR(smscid, series);
  receiptWithoutOwner(origin, body, bodyLength, series);
}

void DeliverSMProcessor::queueReceipt(const Origin& origin, const uint8_t* body,
                                      uint32_t bodyLength, SMSCSeries& series) {
  PairSeries& pair = pairOf(series, esme_);
  if (!pair.delivered) {
    pair.delivered = metrics_.counter(
        metricSeries("smppDeliverSM", {{"esme", esme_}, {"smsc", series.name}}));
    pair.deliveredRate =
        metrics_.rate(metricSeries("smppDeliverSMRate", {{"esme", esme_}, {"smsc", series.name}}));
  }
  ESMESeries& perESME = esmeOf(esme_);
  if (!perESME.delivered) {
    perESME.delivered = metrics_.counter(metricSeries("smppDeliverSM_ESME", {{"esme", esme_}}));
    perESME.deliveredRate = metrics_.rate(metricSeries("smppDeliverSMRate_ESME", {{"esme", esme_}}));
  }
  pair.delivered.increment();
  perESME.delivered.increment();
  pair.deliveredRate.increment();
  perESME.deliveredRate.increment();
  // The ticket stays 0 unless push supplies one, and then the answer is not held.
  uint64_t ticket = 0;
  // A full queue answers ESME_RMSGQFUL so the SMSC offers the receipt again. The tap is not called
  // for it.
  if (!deliverQueue_.push(esme_, body, bodyLength, &ticket)) {
    answer(origin, series, ESME_RMSGQFUL);
    return;
  }
  if (receiptTap_) receiptTap_(esme_, receipt_);
  answer(origin, series, ESME_ROK, ticket);
}

void DeliverSMProcessor::receiptWithoutOwner(const Origin& origin, const uint8_t* body,
                                             uint32_t bodyLength, SMSCSeries& series) {
  // A fallback ESME fills esme_, and the receipt is then queued like an owned one.
  if (tracker_.fallbackESME(origin.smscid, receipt_.messageId, esme_)) {
    queueReceipt(origin, body, bodyLength, series);
    return;
  }
  // The unknown counters count only receipts parked without any owner.
  dlrUnknown_.increment();
  series.dlrUnknown.increment();
  // Kept until the submit_sm_resp that names its message id arrives (the
  // charging record keeps the receipt likewise).
  const uint64_t ticket = deliverQueue_.addUnknown(origin.smscid, receipt_.messageId, body,
                                                   bodyLength, clock_.nowUs());
  // The ticket from addUnknown holds the ESME_ROK until the parked receipt is durable.
  answer(origin, series, ESME_ROK, ticket);
}

// The SMSC waits for its deliver_sm_resp meanwhile: it is given only once
// the receipt is queued (or parked), wherever its owner was found.
void DeliverSMProcessor::askSharedStore(const Origin& origin, const uint8_t* body,
                                        uint32_t bodyLength, SMSCSeries& series) {
  // The callback runs after this call has returned, so the session pointer is dropped.
  // answer(const Origin&) then builds an OwedAnswer keyed by sessionId instead of sending through
  // the session.
  Origin later = origin;
  later.session = nullptr;
  // The body is copied so that the later pass does not depend on the caller's buffer.
  auto copy = std::make_shared<std::vector<uint8_t>>(body, body + bodyLength);
  EventLoop* loop = loop_;
  // The series is captured by address, and resumeReceipt updates that same entry.
  SMSCSeries* s = &series;
  tracker_.stateStore().findMessageID(
      Tracker::targetKeyOf(origin.smscid), receipt_.messageId, Tracker::hexSpelling(receipt_.messageId),
      [this, loop, later, copy, s](bool reached, std::string esme, std::string matchedId,
                                   std::string instance) {
        // done runs on the store's thread, so the work is posted to the loop where this
        // processor's members are used. The strings are moved into the posted task.
        loop->post([this, later, copy, s, reached, esme = std::move(esme),
                    matchedId = std::move(matchedId), instance = std::move(instance)] {
          resumeReceipt(later, *copy, *s, reached, esme, matchedId, instance);
        });
      });
}

// Copies the receipt's fields for the charging record held by another instance, widening state and
// error to uint32_t.
StateStore::ReceiptCharge receiptCharge(uint64_t smscid, std::string_view smscName,
                                        const Receipt& receipt) {
  StateStore::ReceiptCharge charge;
  charge.smscid = smscid;
  charge.smscName.assign(smscName);
  charge.messageId = receipt.messageId;
  charge.state = static_cast<uint32_t>(receipt.state);
  charge.error = static_cast<uint32_t>(receipt.error);
  charge.doneDate.assign(receipt.doneDate);
  return charge;
}

void DeliverSMProcessor::resumeReceipt(const Origin& origin, const std::vector<uint8_t>& body,
                                       SMSCSeries& series, bool reached, const std::string& esme,
                                       const std::string& matchedId, const std::string& instance) {
  DeliverSMView pdu;
  // receipt_ may have been overwritten by other PDUs since the lookup began, so it is rebuilt from
  // the copied bytes. Those bytes decoded before, which is why the result is not checked.
  decodeDeliverSM(body.data(), static_cast<uint32_t>(body.size()), pdu);  // read once before
  readReceipt(pdu, receipt_);
  const uint32_t length = static_cast<uint32_t>(body.size());
  // If the store could not be reached, nothing is taken over and the SMSC retries.
  if (!reached) {
    // Whose it is cannot be known now: the SMSC keeps it and offers it again.
    answer(origin, series, ESME_RMSGQFUL);
    return;
  }
  // Empty esme means no instance owns the id. The charge is deferred only when charging records
  // are kept, and the receipt then takes the local fallback or parking path.
  if (esme.empty()) {
    if (cdr_ != nullptr && cdr_->recording()) {
      // The instance that sent the message may not have written its id
      // yet: the charge goes to whichever turns out to own it.
      tracker_.stateStore().chargeWhenKnown(Tracker::targetKeyOf(origin.smscid), receiptCharge(origin.smscid, series.name, receipt_));
    }
    receiptWithoutOwner(origin, body.data(), length, series);
    return;
  }
  // Empty instance means this instance handed the id out, so its own charging record is updated
  // here.
  if (instance.empty()) {
    updateCDR(origin.smscid, series);
  } else if (cdr_ != nullptr && cdr_->recording()) {
    // The record is the sending instance's: the receipt completes it there.
    tracker_.stateStore().chargeElsewhere(instance, receiptCharge(origin.smscid, series.name, receipt_));
  }
  // queueReceipt reads esme_, so the owner found remotely is copied into it first.
  esme_ = esme;
  queueReceipt(origin, body.data(), length, series);
  // After the entry, so that a crash in between leaves the id to find again.
  tracker_.stateStore().record(messageIDErase(Tracker::targetKeyOf(origin.smscid), matchedId));
}

void DeliverSMProcessor::processMO(UpstreamSession& session, uint32_t sequence,
                                   const DeliverSMView& pdu, const uint8_t* body,
                                   uint32_t bodyLength, SMSCSeries& series) {
  // MO counters are bumped before routing, so unroutable MOs are counted as well.
  moTotal_.increment();
  series.mo.increment();
  moRate_.increment();
  series.moRate.increment();

  extractMOText(pdu, text_);
  // An unroutable MO is answered at once, without a ticket and without being queued. Its audit
  // line has an empty ESME.
  if (!routeMO(text_, pdu.destination_addr, esme_)) {
    moUnknown_.increment();
    series.moUnknown.increment();
    answer(session, sequence, nullptr, series);
    auditMO(pdu, std::string(), series);
    return;
  }

  // Lazy creation, as in queueReceipt.
  PairSeries& pair = pairOf(series, esme_);
  if (!pair.mo) {
    pair.mo = metrics_.counter(metricSeries("smppDeliverSMMO", {{"esme", esme_}, {"smsc", series.name}}));
  }
  ESMESeries& perESME = esmeOf(esme_);
  if (!perESME.mo) perESME.mo = metrics_.counter(metricSeries("smppDeliverSMMO_ESME", {{"esme", esme_}}));
  perESME.mo.increment();
  pair.mo.increment();
  uint64_t ticket = 0;
  // Audited even when refused, with the ESME it was routed to.
  if (!deliverQueue_.push(esme_, body, bodyLength, &ticket)) {
    // The SMSC keeps the MO and offers it again later.
    answer(session, sequence, nullptr, series, ESME_RMSGQFUL);
    auditMO(pdu, esme_, series);
    return;
  }
  // The MO charging record is created only for an MO that was queued.
  if (cdr_ != nullptr && cdr_->recording()) recordMO(session, sequence, pdu, series);

  TLVView echo;
  // A kTagMOCorrelation TLV in the MO is echoed back in the deliver_sm_resp.
  const bool hasEcho = findTLV(pdu.tlvs, kTagMOCorrelation, echo);
  answer(session, sequence, hasEcho ? &echo : nullptr, series, ESME_ROK, ticket);
  auditMO(pdu, esme_, series);
}

void DeliverSMProcessor::updateCDR(uint64_t smscid, const SMSCSeries& series) {
  // It does nothing unless charging records are being kept, and it reads the receipt from
  // receipt_.
  if (cdr_ == nullptr || !cdr_->recording()) return;
  cdr_->updateCDRWithDeliveryReceipt(smscid, series.name, receipt_.messageId, receipt_.state,
                                     static_cast<uint32_t>(receipt_.error), receipt_.doneDate);
}

void DeliverSMProcessor::recordMO(const UpstreamSession& session, uint32_t sequence,
                                  const DeliverSMView& pdu, const SMSCSeries& series) {
  if (logEnabled(FINE)) {
    logApplication(FINE, this, "SMPPCDRManager", "queueMOEvent",
                   "Queueing MO event - ESME: %s, SMSC: 0x%llx (%s), SeqNo: %llu, IP: %s",
                   esme_.c_str(), (unsigned long long)session.smscid, series.name.c_str(),
                   (unsigned long long)sequence, session.host.c_str());
  }
  // A charging failure is logged and swallowed, so the MO is still answered.
  try {
    cdr_->createCDRMO(pdu.source_addr, pdu.destination_addr, esme_, session.smscid, series.name,
                      pdu.short_message.size(), pdu.data_coding, pdu.esm_class, sequence);
  } catch (const std::exception& e) {
    logApplication(WARNING, this, "SMPPCDRManager", "queueMOEvent", "Failed to create CDR: %s",
                   e.what());
  }
}

void DeliverSMProcessor::answer(UpstreamSession& session, uint32_t sequence, const TLVView* echo,
                                SMSCSeries& series, uint32_t status, uint64_t ticket) {
  // The body is built before deciding whether to hold or send, because both paths use it.
  const size_t length = buildDeliverSMResp(response_.get(), echo);
  if (ticket != 0) {
    // The SMSC hands the receipt over only once it is on disk here; until
    // then it still holds it and sends it again if this process dies.
    OwedAnswer held;
    held.sessionId = session.id();
    held.sequence = sequence;
    held.commandId = DELIVER_SM_RESP;
    held.status = status;
    held.setBody(response_.get(), length);
    // hold is given the current durable ticket. When it keeps the answer, the answer waits;
    // otherwise it falls through and is sent now.
    if (held_.hold(ticket, tracker_.stateStore().durableTicket(), held)) return;
  }
  if (!session.sendPDU(sequence, DELIVER_SM_RESP, status, response_.get(),
                       static_cast<uint32_t>(length))) {
    // A failed send is only counted; the queued PDU stays queued.
    respSendFail_.increment();
    series.respSendFail.increment();
  }
}

void DeliverSMProcessor::answer(const Origin& origin, SMSCSeries& series, uint32_t status,
                                uint64_t ticket) {
  // A first pass still has its session and answers through it.
  if (origin.session != nullptr) {
    answer(*origin.session, origin.sequence, nullptr, series, status, ticket);
    return;
  }
  // A later pass: the bind is found again by its id when the answer leaves.
  OwedAnswer later;
  later.sessionId = origin.sessionId;
  later.sequence = origin.sequence;
  later.commandId = DELIVER_SM_RESP;
  later.status = status;
  // The body is rebuilt without an echo TLV, since receipts never echo one.
  later.setBody(response_.get(), buildDeliverSMResp(response_.get(), nullptr));
  if (ticket != 0 && held_.hold(ticket, tracker_.stateStore().durableTicket(), later)) return;
  // An answer that is not held, or whose ticket is already durable, goes to released_ for the loop
  // to send.
  released_.add(later);
}

void DeliverSMProcessor::auditMO(const DeliverSMView& pdu, const std::string& esme,
                                 const SMSCSeries& series) {
  // The relaxed load only reads the flag, so audit lines start or stop appearing without any
  // locking.
  if (!auditEnabled.load(std::memory_order_relaxed)) return;
  // Process-level line: no object address, whichever processor writes it.
  logAudit(nullptr, component_, "processDeliverSM", "esmeSystemID=(%s) [%d.%d]%.*s>[%d.%d]%.*s smsc=%s",
           esme.c_str(), pdu.source_addr_ton, pdu.source_addr_npi, viewLength(pdu.source_addr),
           pdu.source_addr.data(), pdu.dest_addr_ton, pdu.dest_addr_npi,
           viewLength(pdu.destination_addr), pdu.destination_addr.data(), series.name.c_str());
}

// ---------------------------------------------------------------------------
// MO routing

bool DeliverSMProcessor::routeMO(const std::string& text, std::string_view destination,
                                 std::string& esmeSystemID) {
  // Holding the snapshot keeps this configuration alive for the whole lookup, even if it is
  // replaced meanwhile.
  const std::shared_ptr<const ConfigSnapshot> config = config_.snapshot();
  // The text is tried before the destination, and an empty text is skipped. key_ is reused to turn
  // the destination view into a std::string.
  if (!text.empty() && findESME(config->moNumbers, text, esmeSystemID)) return true;
  key_.assign(destination);
  return findESME(config->moNumbers, key_, esmeSystemID);
}

bool DeliverSMProcessor::findESME(const std::map<std::string, std::string>& numbers,
                                  const std::string& key, std::string& esmeSystemID) {
  // Exact numbers win. After that the patterns are tried in map key order, and the first full
  // match wins: with "1.*" to A and "12.*" to B, key "123" goes to A.
  auto exact = numbers.find(key);
  if (exact != numbers.end()) {
    esmeSystemID = exact->second;
    return true;
  }
  for (const auto& [number, systemId] : numbers) {
    if (!hasPatternSyntax(number)) continue;
    const std::regex* pattern = patternOf(number);
    // A null entry means the number failed to compile, and it then acts as an exact number only.
    if (pattern == nullptr) continue;
    bool matched = false;
    try {
      // regex_match must match the whole key, not a part of it.
      matched = std::regex_match(key, *pattern);
    } catch (const std::regex_error& e) {
      // A pathological pattern may give up on a long text: no match.
      logApplication(WARNING, this, component_, "processDeliverSM",
                     "MO number pattern \"%s\" failed on \"%s\": %s", number.c_str(), key.c_str(),
                     e.what());
    }
    if (matched) {
      esmeSystemID = systemId;
      return true;
    }
  }
  return false;
}

const std::regex* DeliverSMProcessor::patternOf(const std::string& number) {
  // The result is cached per number, including a failed compile stored as null, so each pattern is
  // compiled and warned about at most once.
  auto it = patterns_.find(number);
  if (it != patterns_.end()) return it->second.get();
  std::unique_ptr<std::regex> compiled;
  try {
    compiled = std::make_unique<std::regex>(number, std::regex::ECMAScript);
  } catch (const std::regex_error& e) {
    logApplication(WARNING, this, component_, "processDeliverSM",
                   "MO number \"%s\" is used as an exact number only: %s", number.c_str(),
                   e.what());
  }
  return patterns_.emplace(number, std::move(compiled)).first->second.get();
}
