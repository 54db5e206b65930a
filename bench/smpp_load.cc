// tandrel-bench load: an SMPP ESME load generator. It binds every session,
// then keeps W submit_sm outstanding on each, answers deliver_sm and
// enquire_link, and at the end unbinds. It reports throughput, the latency
// from submit_sm to submit_sm_resp, receipts and its own CPU time per
// message, so that a run shows what the system under test costs.
//
// The generator must stay cheap next to what it measures: the submit_sm body
// is built once and copied behind a fresh header, buffers are allocated when
// a session starts, latency goes into a fixed histogram, and every session
// writes what a loop pass produced with one send().
//
// Threads and phases are those of bench_run.h, a session being one of its
// connections: bind is the open phase, unbind the close phase.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench.h"
#include "bench_run.h"
#include "bench_smpp.h"
#include "smpp/pdu_codec.h"
#include "smpp/pdu_header.h"

namespace {

// Read size passed to the worker base; each session's Connection is given twice this.
constexpr size_t kReadChunk = 32 * 1024;
// Submit sequence numbers stay below this; bind and unbind use their own.
constexpr uint32_t kSubmitSequenceLimit = 0x7FFF0000;
// Bind and unbind sequences lie above kSubmitSequenceLimit, so a stray answer to them can never
// match a window slot in onSubmitResp.
constexpr uint32_t kBindSequence = 0x7FFFFFF0;
constexpr uint32_t kUnbindSequence = 0x7FFFFFF1;
// Two seconds after the unbinds go out, closeDone reports done even if some sessions never
// answered.
constexpr uint64_t kUnbindWaitNs = 2000000000ULL;

// Filled by the option table in runLoad; the defaults are the ones the help text names.
struct LoadOptions {
  std::string host = "127.0.0.1";
  long long port = 2775;
  long long sessions = 4;
  long long window = 64;
  double durationS = 0;
  long long count = 0;
  std::string systemId = "demo";
  std::string password = "demo";
  std::string systemType;
  std::string bind = "trx";
  long long registeredDelivery = 0;
  std::string dest = "447700900123";
  long long destSpread = 0;  // >0: destinations dest .. dest+spread-1 in turn
  std::string source = "12345";
  std::string text = "Tandrel benchmark message";
  long long threads = 1;
  double connectTimeoutS = 10;
  double drainTimeoutS = 10;
  double receiptWaitS = 10;
  // Open loop: submits per second over all sessions; 0 keeps every window full.
  double rate = 0;
  bool tls = false;         // SMPP over TLS
  std::string tlsCA;        // CA file to verify the peer with; empty: not verified
  std::string tlsName = "localhost";
};

// Texts passed to the worker base and to runPhases and verdict.
const benchrun::Words kWords = {
    "load",
    "session",
    "interrupted while binding",
    "sessions did not bind within the connect timeout",
    "no submit_sm_resp",
    "some submit_sm got no response within the drain timeout",
};

// Counts of submit_sm_resp by status; a handful of distinct statuses at most.
class StatusCounts {
 public:
  // A linear search over at most kSlots entries. Once all 32 are in use, further new statuses are
  // only added to overflow_, and they show up in total but not in of or print.
  void add(uint32_t status, uint64_t n = 1) {
    for (size_t i = 0; i < used_; ++i) {
      if (entries_[i].status == status) {
        entries_[i].count += n;
        return;
      }
    }
    if (used_ < kSlots) {
      entries_[used_++] = {status, n};
    } else {
      overflow_ += n;
    }
  }
  // Goes through add, so entries that don't fit this table's free slots also end up in overflow_.
  void merge(const StatusCounts& o) {
    for (size_t i = 0; i < o.used_; ++i) add(o.entries_[i].status, o.entries_[i].count);
    overflow_ += o.overflow_;
  }
  uint64_t total() const {
    uint64_t t = overflow_;
    for (size_t i = 0; i < used_; ++i) t += entries_[i].count;
    return t;
  }
  // Returns 0 for a status never seen, and also for one counted only in overflow_.
  uint64_t of(uint32_t status) const {
    for (size_t i = 0; i < used_; ++i)
      if (entries_[i].status == status) return entries_[i].count;
    return 0;
  }
  void print() const {
    char text[48];
    for (size_t i = 0; i < used_; ++i)
      std::printf("    %-30s %llu\n", benchsmpp::describeStatus(entries_[i].status, text, sizeof text),
                  (unsigned long long)entries_[i].count);
    if (overflow_ > 0) std::printf("    %-30s %llu\n", "other statuses", (unsigned long long)overflow_);
  }

 private:
  static constexpr size_t kSlots = 32;
  struct Entry {
    uint32_t status;
    uint64_t count;
  };
  Entry entries_[kSlots] = {};
  size_t used_ = 0;
  uint64_t overflow_ = 0;
};

// One per worker, updated without locks by its own thread and summed by mergedStats after the run.
struct WorkerStats : benchrun::RunStats {
  StatusCounts responses;
  uint64_t genericNacks = 0;
  uint64_t unexpectedResponses = 0;
  uint64_t receipts = 0;
  uint64_t otherDeliverSM = 0;
  uint64_t enquireLinks = 0;

  void merge(const WorkerStats& s) {
    RunStats::merge(s);
    responses.merge(s.responses);
    genericNacks += s.genericNacks;
    unexpectedResponses += s.unexpectedResponses;
    receipts += s.receipts;
    otherDeliverSM += s.otherDeliverSM;
    enquireLinks += s.enquireLinks;
  }
};

// A session moves Connecting → BindSent once connected, → Bound on a bind_resp with ESME_ROK, →
// UnbindSent at the end, then → Closed.
enum class SessionState { Connecting, BindSent, Bound, UnbindSent, Closed };

struct LoadSession : benchrun::Connection {
  LoadSession() : Connection(kReadChunk * 2) {}
  SessionState state = SessionState::Connecting;
  // Window slots: a submit in slot k carries sequence 1 + k + W * generation,
  // so a response finds its slot by arithmetic and is checked against it.
  std::vector<uint64_t> sentNs;
  std::vector<uint32_t> slotSequence;  // 0 when the slot is free
  std::vector<uint32_t> generation;
  // A stack of free slot indices, taken from the back; addConnection fills it so slot 0 is used
  // first.
  std::vector<uint32_t> freeSlots;
};

// What every worker reads: the options and the one submit_sm body.
struct LoadShared {
  // Built once before the workers start; destCounter is the only field they change, and it is
  // atomic.
  LoadOptions options;
  uint32_t bindCommand = SMPP::BIND_TRANSCEIVER;
  std::vector<uint8_t> submitBody;
  size_t destOffset = 0;  // where destination_addr starts in submitBody
  uint64_t destBase = 0;
  // Shared by all workers, so with several threads the destinations are still taken in turn over
  // the whole run.
  std::atomic<uint64_t> destCounter{0};
  std::vector<uint8_t> bindBody;
  tls::ContextPtr tlsContext;  // --tls
  benchrun::Coordinator coordinator;
};

// Sessions connect kBindingAtOnce at a time, the next one as one binds: a
// daemon closes the oldest of its unbound connections beyond 500 (its
// defence against connection floods), which a thousand sessions connecting
// at once would trip.
constexpr size_t kBindingAtOnce = 100;

class LoadWorker final : public benchrun::ClientWorker<LoadSession, WorkerStats> {
 public:
  LoadWorker(LoadShared& shared, benchrun::Published& published)
      : ClientWorker(kWords, shared.coordinator, published, shared.options.host, shared.options.port, kReadChunk,
                     kBindingAtOnce),
        shared_(shared) {}

  // Sizes the window vectors to --window, with every slot free and at generation 0.
  void addConnection(int index, uint64_t quota) {
    LoadSession& s = newConnection(index, quota);
    const size_t w = size_t(shared_.options.window);
    s.sentNs.assign(w, 0);
    s.slotSequence.assign(w, 0);
    s.generation.assign(w, 0);
    s.freeSlots.reserve(w);
    for (size_t k = w; k-- > 0;) s.freeSlots.push_back(uint32_t(k));
  }

  // Open-loop share of this worker: submits per second over its sessions.
  void setRate(double perSecond) { intervalNs_ = perSecond > 0 ? 1e9 / perSecond : 0; }

 private:
  const LoadOptions& options() const { return shared_.options; }

  // A session awaiting its bind_resp still counts as opening, so it is not yet treated as bound.
  bool opening(const LoadSession& s) const override {
    return s.state == SessionState::Connecting || s.state == SessionState::BindSent;
  }
  bool leaving(const LoadSession& s) const override { return s.state == SessionState::UnbindSent; }

  // Frees every slot but keeps the generations, so later sequence numbers keep advancing rather
  // than reusing old ones.
  void abandon(LoadSession& s) override {
    // Submits still in flight will never be answered.
    s.freeSlots.clear();
    for (size_t k = 0; k < s.slotSequence.size(); ++k) {
      s.slotSequence[k] = 0;
      s.freeSlots.push_back(uint32_t(k));
    }
  }

  // The first call sends unbind on every session and sets the deadline; later calls report done
  // once all are Closed or the deadline has passed.
  bool closeDone(uint64_t now) override {
    if (!unbindStarted_) {
      unbindStarted_ = true;
      unbindDeadline_ = now + kUnbindWaitNs;
      for (auto& s : connections_) sendUnbind(*s);
    }
    return allClosed() || now >= unbindDeadline_;
  }

  // Open loop: sleep until the next intended send, else at most 10 ms.
  uint64_t waitNs(int phase) override {
    uint64_t waitNs = 10000000;
    // Before topUpOpenLoop has first run, scheduled_ and the start time have not been used, so the
    // plain 10 ms wait applies.
    if (phase == benchrun::kRunPhase && intervalNs_ > 0 && scheduleStarted_) {
      const uint64_t now = benchsmpp::nowNs();
      const uint64_t due = nextIntendedNs();
      waitNs = due <= now ? 0 : std::min<uint64_t>(due - now, waitNs);
    }
    return waitNs;
  }

  // The intended time comes from a count, not from the clock: with a 2 ms interval and 3 submits
  // scheduled it is start + 6 ms. After a stall, several are due at once and go out back to back.
  uint64_t nextIntendedNs() { return coord().startNs + uint64_t(double(scheduled_) * intervalNs_); }

  bool allClosed() const {
    for (const auto& s : connections_)
      if (s->state != SessionState::Closed) return false;
    return true;
  }

  void expireHandshake(LoadSession& s) override {
    // Only a session still waiting for a bind_resp fails here; one that is still Connecting is
    // left as is.
    if (s.state == SessionState::BindSent) fail(s, "no bind_resp from " + peerText() + " within the connect timeout");
  }

  // Outstanding counts used slots on Bound sessions only; sending stays true while any bound
  // session still has quota.
  void publish(int phase) override {
    uint64_t outstanding = 0;
    bool sending = false;
    for (const auto& s : connections_) {
      if (s->state != SessionState::Bound) continue;
      outstanding += s->slotSequence.size() - s->freeSlots.size();
      if (s->quota > 0) sending = true;
    }
    published_.accepted.store(stats_.responses.of(SMPP::ESME_ROK), std::memory_order_relaxed);
    published_.receipts.store(stats_.receipts, std::memory_order_relaxed);
    publishProgress(phase, outstanding, sending, stats_.responses.total());
  }

  // With --tls the socket is wrapped in a client TlsStream before anything is written; the bind is
  // queued in s.out right away.
  void onConnected(LoadSession& s) override {
    if (shared_.tlsContext) {
      s.tls = std::make_unique<tls::TlsStream>(s.fd, shared_.tlsContext, tls::TlsStream::Role::kClient,
                                               options().tlsName);
    }
    benchsmpp::appendPDU(s.out, shared_.bindCommand, 0, kBindSequence, shared_.bindBody.data(),
                         shared_.bindBody.size());
    s.state = SessionState::BindSent;
  }

  // Handles every complete frame in s.in and drops the handled bytes once at the end. When a
  // handler closes the session, the loop stops and the input is not consumed.
  void processInput(LoadSession& s, uint64_t now) override {
    size_t consumed = 0;
    while (s.state != SessionState::Closed) {
      SMPP::PDUHeader h;
      const SMPP::FrameResult r = SMPP::extractFrame(s.in.data() + consumed, s.in.size() - consumed, h);
      if (r == SMPP::FrameResult::NeedMore) break;
      if (r == SMPP::FrameResult::Invalid) {
        fail(s, "invalid PDU framing from " + peerText());
        return;
      }
      handlePDU(s, h, s.in.data() + consumed + SMPP::kHeaderLength, now);
      // commandLength covers the header as well, so this steps to the next frame.
      consumed += h.commandLength;
    }
    if (s.state != SessionState::Closed) s.in.consume(consumed);
  }

  void handlePDU(LoadSession& s, const SMPP::PDUHeader& h, const uint8_t* body, uint64_t now) {
    switch (h.commandId) {
      case SMPP::SUBMIT_SM_RESP:
        onSubmitResp(s, h, now);
        return;
      case SMPP::GENERIC_NACK:
        ++stats_.genericNacks;
        // A generic_nack is treated as the answer to the submit with that sequence; its status is
        // counted among the responses.
        onSubmitResp(s, h, now);
        return;
      case SMPP::DELIVER_SM:
        onDeliverSM(s, h, body);
        return;
      case SMPP::ENQUIRE_LINK:
        ++stats_.enquireLinks;
        benchsmpp::appendPDU(s.out, SMPP::ENQUIRE_LINK_RESP, 0, h.sequenceNumber, nullptr, 0);
        return;
      case SMPP::BIND_RECEIVER_RESP:
      case SMPP::BIND_TRANSMITTER_RESP:
      case SMPP::BIND_TRANSCEIVER_RESP:
        onBindResp(s, h);
        return;
      case SMPP::UNBIND:
        // The unbind_resp is flushed before fail, so it is written before the session is closed.
        benchsmpp::appendPDU(s.out, SMPP::UNBIND_RESP, 0, h.sequenceNumber, nullptr, 0);
        flush(s);
        fail(s, "unbound by " + peerText());
        return;
      case SMPP::UNBIND_RESP:
        // An unbind_resp is only acted on after this side sent unbind.
        if (s.state == SessionState::UnbindSent) closeConnection(s);
        return;
      default:
        break;
    }
    // Responses to nothing handled above are ignored; unknown requests get a generic_nack with
    // ESME_RINVCMDID.
    if (h.commandId & SMPP::kResponseBit) return;
    benchsmpp::appendPDU(s.out, SMPP::GENERIC_NACK, SMPP::ESME_RINVCMDID, h.sequenceNumber, nullptr, 0);
  }

  // A bind_resp is ignored unless one is awaited. On ESME_ROK the coordinator's opened count goes
  // up, and startNext lets the next waiting session connect, keeping kBindingAtOnce in flight.
  void onBindResp(LoadSession& s, const SMPP::PDUHeader& h) {
    if (s.state != SessionState::BindSent) return;
    if (h.commandStatus != SMPP::ESME_ROK) {
      char text[48];
      fail(s, "bind as " + options().systemId + " refused by " + peerText() + ": status " +
                  benchsmpp::describeStatus(h.commandStatus, text, sizeof text));
      return;
    }
    s.state = SessionState::Bound;
    coord().opened.fetch_add(1);
    startNext();
  }

  void onSubmitResp(LoadSession& s, const SMPP::PDUHeader& h, uint64_t now) {
    const uint32_t seq = h.sequenceNumber;
    const size_t w = s.slotSequence.size();
    // Sequence 0 maps to w, which is out of range. With W 64, sequence 130 gives slot 129 % 64 =
    // 1, and it is accepted only if slot 1 holds 130, i.e. 1 + 1 + 64 * 2.
    const size_t slot = seq == 0 ? w : size_t(seq - 1) % w;
    if (slot >= w || s.slotSequence[slot] != seq) {
      // A generic_nack that matches no slot is not counted as unexpected.
      if (h.commandId == SMPP::SUBMIT_SM_RESP) ++stats_.unexpectedResponses;
      return;
    }
    s.slotSequence[slot] = 0;
    s.freeSlots.push_back(uint32_t(slot));
    // Latency is recorded in microseconds; in the open loop sentNs is the intended send time.
    stats_.latency.record((now - s.sentNs[slot]) / 1000);
    stats_.responses.add(h.commandStatus);
    stats_.lastAnswerNs = now;
  }

  // Answers with an empty message_id; counts receipts by esm_class.
  void onDeliverSM(LoadSession& s, const SMPP::PDUHeader& h, const uint8_t* body) {
    // Skips service_type, source ton/npi, source_addr, dest ton/npi and destination_addr to reach
    // esm_class; a body too short to get there counts as another deliver_sm.
    const size_t len = h.bodyLength();
    size_t p = 0;
    bool receipt = false;
    if (benchsmpp::skipCString(body, len, p, SMPP::kMaxServiceType) && p + 2 <= len) {
      p += 2;
      if (benchsmpp::skipCString(body, len, p, SMPP::kMaxAddress) && p + 2 <= len) {
        p += 2;
        // Any of the bits in 0x24 set in esm_class counts the deliver_sm as a receipt.
        if (benchsmpp::skipCString(body, len, p, SMPP::kMaxAddress) && p < len) receipt = (body[p] & 0x24) != 0;
      }
    }
    ++(receipt ? stats_.receipts : stats_.otherDeliverSM);
    const uint8_t emptyId = 0;
    // A one-octet body holding only a NUL: an empty message_id.
    benchsmpp::appendPDU(s.out, SMPP::DELIVER_SM_RESP, 0, h.sequenceNumber, &emptyId, 1);
  }

  // A positive rate selects the open loop; otherwise every bound session's window is filled.
  void fill(uint64_t now, uint64_t endNs) override {
    if (intervalNs_ > 0) {
      topUpOpenLoop(now, endNs);
      return;
    }
    for (auto& s : connections_) {
      if (s->state == SessionState::Bound) topUp(*s, now);
    }
  }

  // Sends every submit whose intended time has come, round robin over the
  // sessions. Each is stamped with its intended time, not the time it left,
  // so a stalled peer shows in the latency instead of slowing the arrivals
  // (no coordinated omission). A full window holds the rest back, late.
  void topUpOpenLoop(uint64_t now, uint64_t endNs) {
    scheduleStarted_ = true;
    const size_t n = connections_.size();
    while (true) {
      const uint64_t due = nextIntendedNs();
      // Stops when the next intended time is still ahead or at or past the end of sending; an
      // endNs of 0 means no end.
      if (due > now || (endNs != 0 && due >= endNs)) return;
      LoadSession* chosen = nullptr;
      // At most one round-robin pass; if no session has a free slot and quota left, the due submit
      // waits and later goes out with its intended stamp.
      for (size_t tries = 0; tries < n && chosen == nullptr; ++tries) {
        LoadSession& s = *connections_[nextSession_++ % n];
        if (s.state == SessionState::Bound && !s.freeSlots.empty() && s.quota > 0) chosen = &s;
      }
      if (chosen == nullptr) return;
      sendSubmits(*chosen, due, 1);
      ++scheduled_;
    }
  }

  // Fills the window: each submit is the shared body behind its own header.
  void topUp(LoadSession& s, uint64_t now) { sendSubmits(s, now, UINT64_MAX); }

  // Sends until most submits are sent, the window is full or the quota runs out.
  void sendSubmits(LoadSession& s, uint64_t stampNs, uint64_t most) {
    const std::vector<uint8_t>& body = shared_.submitBody;
    const uint32_t w = uint32_t(s.slotSequence.size());
    for (; most > 0 && !s.freeSlots.empty() && s.quota > 0; --most) {
      const uint32_t slot = s.freeSlots.back();
      s.freeSlots.pop_back();
      // For example, W 64, slot 5 and generation 2 give 1 + 5 + 128 = 134. Reaching the limit
      // restarts the slot at 1 + slot, after which its generation becomes 1.
      uint64_t seq = 1 + uint64_t(slot) + uint64_t(w) * s.generation[slot];
      if (seq >= kSubmitSequenceLimit) {
        s.generation[slot] = 0;
        seq = 1 + slot;
      }
      ++s.generation[slot];
      s.slotSequence[slot] = uint32_t(seq);
      s.sentNs[slot] = stampNs;
      if (shared_.options.destSpread > 0) {
        // Each worker copies the shared body on first use, so rewriting its destination doesn't
        // touch what other workers read.
        if (spreadBody_.empty()) spreadBody_ = body;
        nextDestination();
        benchsmpp::appendPDU(s.out, SMPP::SUBMIT_SM, 0, uint32_t(seq), spreadBody_.data(),
                             spreadBody_.size());
      } else {
        benchsmpp::appendPDU(s.out, SMPP::SUBMIT_SM, 0, uint32_t(seq), body.data(), body.size());
      }
      --s.quota;
      ++stats_.sent;
    }
  }

  // Writes the next destination of the spread over the one in spreadBody_,
  // zero-padded to the width of --dest.
  void nextDestination() {
    const LoadOptions& o = shared_.options;
    // Relaxed order is enough: only that each k is handed out once matters.
    const uint64_t k = shared_.destCounter.fetch_add(1, std::memory_order_relaxed);
    // With dest 447700900123 and spread 3, the values run ...123, ...124, ...125 and then start
    // over.
    const uint64_t value = shared_.destBase + k % uint64_t(o.destSpread);
    benchrun::writeDigits(reinterpret_cast<char*>(spreadBody_.data() + shared_.destOffset), o.dest.size(), value);
  }

  // A Bound session gets unbind and waits for unbind_resp; one already in UnbindSent is left
  // alone; any other is closed at once.
  void sendUnbind(LoadSession& s) {
    if (s.state == SessionState::Bound) {
      benchsmpp::appendPDU(s.out, SMPP::UNBIND, 0, kUnbindSequence, nullptr, 0);
      s.state = SessionState::UnbindSent;
    } else if (s.state != SessionState::UnbindSent) {
      closeConnection(s);
    }
  }

  LoadShared& shared_;
  std::vector<uint8_t> spreadBody_;  // --dest-spread: the body with a varying destination
  double intervalNs_ = 0;  // open loop: time between intended sends
  uint64_t scheduled_ = 0;  // submits sent on the schedule so far
  bool scheduleStarted_ = false;
  size_t nextSession_ = 0;
  bool unbindStarted_ = false;
  uint64_t unbindDeadline_ = 0;
};

// Encodes the submit_sm once with time 0; a length of 0 means a field didn't fit. Then checks
// --dest-spread and builds the bind body.
bool buildBodies(LoadShared& shared, std::string& error) {
  const LoadOptions& o = shared.options;
  SMPP::T_SubmitSM submit;
  submit.source_addr_ton = 1;
  submit.source_addr_npi = 1;
  submit.source_addr = o.source;
  submit.dest_addr_ton = 1;
  submit.dest_addr_npi = 1;
  submit.destination_addr = o.dest;
  submit.registered_delivery = uint8_t(o.registeredDelivery);
  submit.short_message.assign(o.text.begin(), o.text.end());
  std::vector<uint8_t> buffer(SMPP::kBodyBufferSize);
  const size_t n = SMPP::encodeSubmitSM(submit, false, buffer.data(), 0);
  if (n == 0) {
    error = "--source, --dest or --text do not fit a submit_sm (20, 20 and 255 octets at most)";
    return false;
  }
  shared.submitBody.assign(buffer.begin(), buffer.begin() + long(n));
  if (o.destSpread > 0) {
    // At most 19 digits, which always fit in a uint64_t for stoull.
    if (o.dest.empty() || o.dest.find_first_not_of("0123456789") != std::string::npos ||
        o.dest.size() > 19) {
      error = "--dest-spread needs a --dest of 1 to 19 digits";
      return false;
    }
    // service_type (empty), source ton/npi, source_addr, dest ton/npi.
    shared.destOffset = 1 + 2 + o.source.size() + 1 + 2;
    shared.destBase = std::stoull(o.dest);
  }

  // Lengths are compared with >= against the codec's limits.
  if (o.systemId.size() >= SMPP::kMaxSystemId || o.password.size() >= SMPP::kMaxPassword ||
      o.systemType.size() >= SMPP::kMaxSystemType) {
    error = "--system-id, --password or --system-type too long (15, 8 and 12 characters at most)";
    return false;
  }
  auto& b = shared.bindBody;
  b.insert(b.end(), o.systemId.begin(), o.systemId.end());
  b.push_back(0);
  b.insert(b.end(), o.password.begin(), o.password.end());
  b.push_back(0);
  b.insert(b.end(), o.systemType.begin(), o.systemType.end());
  b.push_back(0);
  // interface_version, then addr_ton and addr_npi of 0 and an empty address_range.
  b.push_back(SMPP::kInterfaceVersion34);
  b.push_back(0);  // addr_ton
  b.push_back(0);  // addr_npi
  b.push_back(0);  // address_range
  return true;
}

// Unanswered is sent minus all submit_sm_resp and generic_nack counted. Receipts are only expected
// with registered delivery 1 on a trx bind, since a tx bind receives no deliver_sm.
void printReport(const LoadShared& shared, const std::vector<std::unique_ptr<LoadWorker>>& workers,
                 const benchrun::RunFigures& f, int boundSessions) {
  const LoadOptions& o = shared.options;
  const WorkerStats all = benchrun::mergedStats(workers);
  const uint64_t answered = all.responses.total();
  std::printf("load: %s:%lld, %d of %lld sessions bound (%s as %s), window %lld, %lld thread(s)\n", o.host.c_str(),
              o.port, boundSessions, o.sessions, o.bind.c_str(), o.systemId.c_str(), o.window, o.threads);
  if (o.rate > 0)
    std::printf("  open loop                 %.0f submits/s intended; latency from each intended send time\n", o.rate);
  std::printf("  submits sent              %llu\n", (unsigned long long)all.sent);
  std::printf("  submit_sm_resp            %llu\n", (unsigned long long)answered);
  all.responses.print();
  if (all.genericNacks > 0) std::printf("  (of which generic_nack    %llu)\n", (unsigned long long)all.genericNacks);
  std::printf("  unanswered                %llu\n", (unsigned long long)(all.sent - answered));
  if (all.unexpectedResponses > 0)
    std::printf("  unexpected responses      %llu\n", (unsigned long long)all.unexpectedResponses);
  benchrun::printThroughput(all, answered, "submit", "response");
  std::printf("  receipts                  %llu", (unsigned long long)all.receipts);
  const bool expectReceipts = (o.registeredDelivery & 1) != 0 && o.bind == "trx";
  if (expectReceipts) std::printf(" (expected %llu)", (unsigned long long)all.responses.of(SMPP::ESME_ROK));
  std::printf("\n");
  if (all.otherDeliverSM > 0) std::printf("  other deliver_sm          %llu\n", (unsigned long long)all.otherDeliverSM);
  if (all.enquireLinks > 0) std::printf("  enquire_link answered     %llu\n", (unsigned long long)all.enquireLinks);
  benchrun::printCpu(f.cpuSeconds, all.sent, "submit");
  // This figure spreads the CPU time over submits and receipts together.
  if (all.sent + all.receipts > 0)
    std::printf(", %.2f us per message (submits + receipts)", f.cpuSeconds * 1e6 / double(all.sent + all.receipts));
  std::printf("\n");
}

int runLoad(const std::vector<std::string>& args) {
  LoadShared shared;
  LoadOptions& o = shared.options;
  benchsmpp::OptionTable table(
      "load",
      "SMPP ESME load generator: binds every session, keeps --window submit_sm outstanding\n"
      "per session, answers deliver_sm and enquire_link, unbinds at the end and reports\n"
      "throughput, submit_sm -> submit_sm_resp latency, receipts and its own CPU time.\n"
      "Runs for --duration seconds (default 10) or until --count submits were answered.");
  table.addString("--host", &o.host, "SMSC / daemon host (default 127.0.0.1)");
  table.addInt("--port", &o.port, "SMPP port (default 2775)");
  table.addInt("--sessions", &o.sessions, "sessions to bind (default 4)");
  table.addInt("--window", &o.window, "outstanding submit_sm per session (default 64)");
  table.addDouble("--duration", &o.durationS, "seconds of sending (default 10 unless --count)");
  table.addInt("--count", &o.count, "total submits to send, spread over the sessions");
  table.addString("--system-id", &o.systemId, "bind system_id (default demo)");
  table.addString("--password", &o.password, "bind password (default demo)");
  table.addString("--system-type", &o.systemType, "bind system_type (default empty)");
  table.addString("--bind", &o.bind, "trx or tx (default trx)");
  table.addInt("--registered-delivery", &o.registeredDelivery, "0 or 1: ask for receipts (default 0)");
  table.addString("--dest", &o.dest, "destination_addr (default 447700900123)");
  table.addInt("--dest-spread", &o.destSpread,
               "N > 0: submit to dest, dest+1, ... dest+N-1 in turn (same width; default 0)");
  table.addString("--source", &o.source, "source_addr (default 12345)");
  table.addString("--text", &o.text, "short_message text");
  table.addInt("--threads", &o.threads, "event-loop threads; sessions spread over them (default 1)");
  table.addDouble("--connect-timeout", &o.connectTimeoutS, "seconds to connect and bind all sessions (default 10)");
  table.addDouble("--drain-timeout", &o.drainTimeoutS, "seconds to wait for the last responses (default 10)");
  table.addDouble("--receipt-wait", &o.receiptWaitS, "seconds to wait for outstanding receipts (default 10)");
  table.addFlag("--tls", &o.tls, "SMPP over TLS (to the daemon's smpp.tls_port)");
  table.addString("--tls-ca", &o.tlsCA, "with --tls: CA file to verify the peer (default: not verified)");
  table.addString("--tls-name", &o.tlsName, "with --tls: name the certificate must carry (default localhost)");
  table.addDouble("--rate", &o.rate,
                  "open loop: submits per second over all sessions, latency from each intended send time "
                  "(default 0: closed loop, windows kept full)");
  const int parsed = table.parse(args);
  // A non-negative result is the exit status to return, such as after --help.
  if (parsed >= 0) return parsed;

  bool countMode = false;
  const std::string lengthProblem = benchrun::runLengthProblem(table, o.count, o.durationS, countMode);
  std::string problem;
  // The first problem found is reported; buildBodies and the TLS setup run only when none was
  // found.
  if (o.sessions < 1 || o.sessions > 5000) problem = "--sessions must be 1..5000";
  else if (o.window < 1 || o.window > 65536) problem = "--window must be 1..65536";
  else if (o.threads < 1 || o.threads > 256) problem = "--threads must be 1..256";
  else if (o.port < 1 || o.port > 65535) problem = "--port must be 1..65535";
  else if (o.bind != "trx" && o.bind != "tx") problem = "--bind must be trx or tx";
  else if (o.registeredDelivery != 0 && o.registeredDelivery != 1) problem = "--registered-delivery must be 0 or 1";
  else if (!lengthProblem.empty()) problem = lengthProblem;
  else if (o.rate < 0) problem = "--rate must not be negative";
  else if (o.connectTimeoutS <= 0 || o.drainTimeoutS <= 0 || o.receiptWaitS < 0) problem = "timeouts must be positive";
  if (problem.empty()) buildBodies(shared, problem);
  if (problem.empty() && o.tls) {
    // The peer is verified only when a CA file was given.
    shared.tlsContext = tls::makeClientContext({!o.tlsCA.empty(), o.tlsCA}, problem);
  }
  if (!problem.empty()) {
    std::fprintf(stderr, "load: %s\n", problem.c_str());
    return 2;
  }
  shared.bindCommand = o.bind == "trx" ? SMPP::BIND_TRANSCEIVER : SMPP::BIND_TRANSMITTER;
  // Capped so that no thread is left without sessions.
  if (o.threads > o.sessions) o.threads = o.sessions;
  benchsmpp::installStopSignals();

  const benchrun::Plan plan{.connections = int(o.sessions), .countMode = countMode, .count = o.count,
                            .durationS = o.durationS, .connectTimeoutS = o.connectTimeoutS,
                            .drainTimeoutS = o.drainTimeoutS,
                            .awaitReceipts = o.registeredDelivery == 1 && o.bind == "trx",
                            .receiptWaitS = o.receiptWaitS};
  benchrun::Coordinator& c = shared.coordinator;
  // The open-loop rate is split over the threads as their sessions are.
  const int threadCount = int(o.threads);
  const auto workers = benchrun::makeWorkers<LoadWorker>(c, plan, threadCount, [&](int t, benchrun::Published& p) {
    auto w = std::make_unique<LoadWorker>(shared, p);
    // The rate follows this thread's share of the sessions: given 2 of 4 sessions at --rate 1000,
    // it sends 500 a second.
    const uint64_t mine = benchrun::shareOf(uint64_t(o.sessions), uint64_t(threadCount), uint64_t(t));
    w->setRate(o.rate * double(mine) / double(o.sessions));
    return w;
  });
  benchrun::RunFigures f;
  const int failed = benchrun::runPhases(kWords, plan, c, workers, f);
  // A non-negative result is a failure status from the phases, such as sessions that did not bind.
  if (failed >= 0) return failed;

  printReport(shared, workers, f, plan.connections);
  const int status = benchrun::verdict(kWords, c, f);
  if (f.receiptsShort) std::fprintf(stderr, "load: not every accepted submit got its receipt within --receipt-wait\n");
  return status;
}

BenchRegistration reg({"load", "SMPP ESME load generator: bind, pipelined submit_sm, receipts, latency", runLoad});

}  // namespace
