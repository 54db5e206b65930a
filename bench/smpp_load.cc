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
// Threads: sessions are spread over T event-loop threads (session i on
// thread i % T); each thread owns its sessions. The main thread only
// coordinates the phases (bind, run, drain, unbind) through atomics and
// bounds every wait with a deadline.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "bench_smpp.h"
#include "smpp/pdu_codec.h"
#include "smpp/pdu_header.h"

namespace {

using benchsmpp::ByteQueue;
using benchsmpp::IoResult;

constexpr size_t kReadChunk = 32 * 1024;
constexpr size_t kWritePerWake = 1024 * 1024;
// Submit sequence numbers stay below this; bind and unbind use their own.
constexpr uint32_t kSubmitSequenceLimit = 0x7FFF0000;
constexpr uint32_t kBindSequence = 0x7FFFFFF0;
constexpr uint32_t kUnbindSequence = 0x7FFFFFF1;
constexpr uint64_t kUnbindWaitNs = 2000000000ULL;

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

enum Phase : int { kBindPhase, kRunPhase, kDrainPhase, kUnbindPhase, kAbortPhase };

// Written by one worker, read by the coordinator; one cache line each.
struct alignas(64) Published {
  std::atomic<uint64_t> outstanding{0};
  std::atomic<uint64_t> answered{0};
  std::atomic<uint64_t> accepted{0};
  std::atomic<uint64_t> receipts{0};
  std::atomic<bool> doneSending{false};
  std::atomic<bool> finished{false};
};

struct Coordinator {
  std::atomic<int> phase{kBindPhase};
  std::atomic<int> bound{0};
  std::atomic<int> failed{0};
  std::atomic<int> lost{0};
  // Set before the phase moves to run; read by workers after they see it.
  uint64_t startNs = 0;
  uint64_t endNs = 0;  // 0 in count mode
  uint64_t connectDeadlineNs = 0;
  std::mutex errorMutex;
  std::string firstError;  // guarded by errorMutex

  void reportError(const std::string& text) {
    std::lock_guard<std::mutex> lock(errorMutex);
    if (firstError.empty()) firstError = text;
  }
};

// Counts of submit_sm_resp by status; a handful of distinct statuses at most.
class StatusCounts {
 public:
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
  void merge(const StatusCounts& o) {
    for (size_t i = 0; i < o.used_; ++i) add(o.entries_[i].status, o.entries_[i].count);
    overflow_ += o.overflow_;
  }
  uint64_t total() const {
    uint64_t t = overflow_;
    for (size_t i = 0; i < used_; ++i) t += entries_[i].count;
    return t;
  }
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

struct WorkerStats {
  uint64_t sent = 0;
  StatusCounts responses;
  uint64_t genericNacks = 0;
  uint64_t unexpectedResponses = 0;
  uint64_t receipts = 0;
  uint64_t otherDeliverSM = 0;
  uint64_t enquireLinks = 0;
  uint64_t firstSendNs = 0;
  uint64_t lastResponseNs = 0;
  benchsmpp::LatencyHistogram latency;
};

enum class SessionState { Connecting, BindSent, Bound, UnbindSent, Closed };

struct LoadSession {
  int index = 0;
  int fd = -1;
  std::unique_ptr<tls::TlsStream> tls;  // --tls
  SessionState state = SessionState::Connecting;
  bool wantWrite = false;
  uint64_t quota = UINT64_MAX;  // submits still to send (count mode)
  ByteQueue in{kReadChunk * 2};
  ByteQueue out{64 * 1024};
  // Window slots: a submit in slot k carries sequence 1 + k + W * generation,
  // so a response finds its slot by arithmetic and is checked against it.
  std::vector<uint64_t> sentNs;
  std::vector<uint32_t> slotSequence;  // 0 when the slot is free
  std::vector<uint32_t> generation;
  std::vector<uint32_t> freeSlots;
};

// What every worker reads: the options and the one submit_sm body.
struct LoadShared {
  LoadOptions options;
  uint32_t bindCommand = SMPP::BIND_TRANSCEIVER;
  std::vector<uint8_t> submitBody;
  size_t destOffset = 0;  // where destination_addr starts in submitBody
  uint64_t destBase = 0;
  std::atomic<uint64_t> destCounter{0};
  std::vector<uint8_t> bindBody;
  tls::ContextPtr tlsContext;  // --tls
  Coordinator coordinator;
};

class LoadWorker {
 public:
  LoadWorker(LoadShared& shared, Published& published) : shared_(shared), published_(published) {}
  ~LoadWorker() {
    for (auto& s : sessions_)
      if (s->fd != -1) close(s->fd);
    if (wakeFd_ != -1) close(wakeFd_);
    if (epollFd_ != -1) close(epollFd_);
  }

  // Creates the descriptors before the thread starts, so that wake() is safe
  // from then on. False with the reason in error.
  bool init(std::string& error) {
    epollFd_ = epoll_create1(EPOLL_CLOEXEC);
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epollFd_ == -1 || wakeFd_ == -1 || !benchsmpp::epollSet(epollFd_, wakeFd_, EPOLLIN, true)) {
      error = std::string("epoll/eventfd: ") + std::strerror(errno);
      return false;
    }
    return true;
  }

  // Any thread: the phase changed; do not wait for the epoll time-out.
  void wake() {
    const uint64_t one = 1;
    if (write(wakeFd_, &one, sizeof one) == -1 && errno != EAGAIN) std::perror("load: eventfd write");
  }

  void addSession(int index, uint64_t quota) {
    auto s = std::make_unique<LoadSession>();
    s->index = index;
    s->quota = quota;
    const size_t w = size_t(shared_.options.window);
    s->sentNs.assign(w, 0);
    s->slotSequence.assign(w, 0);
    s->generation.assign(w, 0);
    s->freeSlots.reserve(w);
    for (size_t k = w; k-- > 0;) s->freeSlots.push_back(uint32_t(k));
    sessions_.push_back(std::move(s));
  }

  // Open-loop share of this worker: submits per second over its sessions.
  void setRate(double perSecond) { intervalNs_ = perSecond > 0 ? 1e9 / perSecond : 0; }

  // Sessions connect kBindingAtOnce at a time, the next one as one binds: a
  // daemon closes the oldest of its unbound connections beyond 500 (its
  // defence against connection floods), which a thousand sessions
  // connecting at once would trip.
  static constexpr size_t kBindingAtOnce = 100;

  void run() {
    while (nextToStart_ < sessions_.size() && nextToStart_ < kBindingAtOnce) {
      startSession(*sessions_[nextToStart_++]);
    }
    loop();
    published_.finished.store(true);
  }

  const WorkerStats& stats() const { return stats_; }

 private:
  Coordinator& coord() { return shared_.coordinator; }
  const LoadOptions& options() const { return shared_.options; }

  std::string peerText() const { return options().host + ":" + std::to_string(options().port); }

  void startSession(LoadSession& s) {
    std::string error;
    s.fd = benchsmpp::startConnect(options().host, int(options().port), error);
    if (s.fd == -1) {
      fail(s, "connect to " + peerText() + " failed: " + error);
      return;
    }
    if (size_t(s.fd) >= byFd_.size()) byFd_.resize(size_t(s.fd) + 64, nullptr);
    byFd_[size_t(s.fd)] = &s;
    s.wantWrite = true;
    if (!benchsmpp::epollSet(epollFd_, s.fd, EPOLLOUT | EPOLLIN, true))
      fail(s, std::string("epoll_ctl: ") + std::strerror(errno));
  }

  // A session that ends before its unbind. During the bind phase this fails
  // the run; later it is counted as lost.
  void fail(LoadSession& s, const std::string& why) {
    if (s.state == SessionState::Closed) return;
    const bool binding = s.state == SessionState::Connecting || s.state == SessionState::BindSent;
    const bool unbinding = s.state == SessionState::UnbindSent;
    closeSession(s);
    if (unbinding) return;
    coord().reportError("session " + std::to_string(s.index) + ": " + why);
    if (binding)
      coord().failed.fetch_add(1);
    else
      coord().lost.fetch_add(1);
  }

  void closeSession(LoadSession& s) {
    if (s.fd != -1) {
      if (epollFd_ != -1) epoll_ctl(epollFd_, EPOLL_CTL_DEL, s.fd, nullptr);
      close(s.fd);
      byFd_[size_t(s.fd)] = nullptr;
      s.fd = -1;
    }
    s.state = SessionState::Closed;
    // Submits still in flight will never be answered.
    s.freeSlots.clear();
    for (size_t k = 0; k < s.slotSequence.size(); ++k) {
      s.slotSequence[k] = 0;
      s.freeSlots.push_back(uint32_t(k));
    }
  }

  void loop() {
    epoll_event events[128];
    bool unbindStarted = false;
    uint64_t unbindDeadline = 0;
    while (true) {
      const int phase = coord().phase.load(std::memory_order_acquire);
      if (phase == kAbortPhase) break;
      const uint64_t now = benchsmpp::nowNs();
      if (phase == kBindPhase && now >= coord().connectDeadlineNs) expireBinding();
      if (phase == kUnbindPhase) {
        if (!unbindStarted) {
          unbindStarted = true;
          unbindDeadline = now + kUnbindWaitNs;
          for (auto& s : sessions_) sendUnbind(*s);
        }
        if (allClosed() || now >= unbindDeadline) break;
      }
      if (phase == kRunPhase) topUpAll();
      flushAll();
      publish(phase);

      const int n = epoll_pwait2(epollFd_, events, 128, waitTime(phase), nullptr);
      if (n == -1 && errno != EINTR) {
        std::perror("load: epoll_wait");
        for (auto& s : sessions_) fail(*s, "epoll_wait failed");
        break;
      }
      for (int i = 0; i < n; ++i) serveEvent(events[i]);
    }
    for (auto& s : sessions_) closeSession(*s);
  }

  // Open loop: sleep until the next intended send, else at most 10 ms.
  const timespec* waitTime(int phase) {
    uint64_t waitNs = 10000000;
    if (phase == kRunPhase && intervalNs_ > 0 && scheduleStarted_) {
      const uint64_t now = benchsmpp::nowNs();
      const uint64_t due = nextIntendedNs();
      waitNs = due <= now ? 0 : std::min<uint64_t>(due - now, waitNs);
    }
    wait_.tv_sec = time_t(waitNs / 1000000000);
    wait_.tv_nsec = long(waitNs % 1000000000);
    return &wait_;
  }

  uint64_t nextIntendedNs() { return coord().startNs + uint64_t(double(scheduled_) * intervalNs_); }

  bool allClosed() const {
    for (const auto& s : sessions_)
      if (s->state != SessionState::Closed) return false;
    return true;
  }

  void expireBinding() {
    for (auto& s : sessions_) {
      if (s->state == SessionState::Connecting)
        fail(*s, "connect to " + peerText() + " timed out");
      else if (s->state == SessionState::BindSent)
        fail(*s, "no bind_resp from " + peerText() + " within the connect timeout");
    }
  }

  void publish(int phase) {
    uint64_t outstanding = 0;
    bool sending = false;
    const uint64_t now = benchsmpp::nowNs();
    for (const auto& s : sessions_) {
      if (s->state != SessionState::Bound) continue;
      outstanding += s->slotSequence.size() - s->freeSlots.size();
      if (s->quota > 0) sending = true;
    }
    if (phase != kRunPhase || (coord().endNs != 0 && now >= coord().endNs)) sending = false;
    published_.outstanding.store(outstanding, std::memory_order_relaxed);
    published_.answered.store(stats_.responses.total(), std::memory_order_relaxed);
    published_.accepted.store(stats_.responses.of(SMPP::ESME_ROK), std::memory_order_relaxed);
    published_.receipts.store(stats_.receipts, std::memory_order_relaxed);
    if (phase >= kRunPhase && !sending) published_.doneSending.store(true, std::memory_order_release);
  }

  void serveEvent(const epoll_event& ev) {
    const int fd = ev.data.fd;
    if (fd == wakeFd_) {
      uint64_t value;
      if (read(wakeFd_, &value, sizeof value) == -1 && errno != EAGAIN) std::perror("load: eventfd read");
      return;
    }
    LoadSession* s = size_t(fd) < byFd_.size() ? byFd_[size_t(fd)] : nullptr;
    if (s == nullptr) return;
    if (s->state == SessionState::Connecting) {
      if (ev.events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) onConnected(*s);
      return;
    }
    if (ev.events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
      int err = 0;
      const IoResult r = benchsmpp::readSome(fd, s->in, kReadChunk, err, s->tls.get());
      if (r == IoResult::Closed) {
        fail(*s, "connection closed by " + peerText());
        return;
      }
      if (r == IoResult::Error) {
        fail(*s, std::string("receive failed: ") + std::strerror(err));
        return;
      }
      processInput(*s, benchsmpp::nowNs());
    }
  }

  void onConnected(LoadSession& s) {
    const int err = benchsmpp::connectOutcome(s.fd);
    if (err != 0) {
      fail(s, "connect to " + peerText() + " failed: " + std::strerror(err));
      return;
    }
    if (shared_.tlsContext) {
      s.tls = std::make_unique<tls::TlsStream>(s.fd, shared_.tlsContext, tls::TlsStream::Role::kClient,
                                               options().tlsName);
    }
    benchsmpp::appendPDU(s.out, shared_.bindCommand, 0, kBindSequence, shared_.bindBody.data(),
                         shared_.bindBody.size());
    s.state = SessionState::BindSent;
  }

  void processInput(LoadSession& s, uint64_t now) {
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
        benchsmpp::appendPDU(s.out, SMPP::UNBIND_RESP, 0, h.sequenceNumber, nullptr, 0);
        flushSession(s);
        fail(s, "unbound by " + peerText());
        return;
      case SMPP::UNBIND_RESP:
        if (s.state == SessionState::UnbindSent) closeSession(s);
        return;
      default:
        break;
    }
    if (h.commandId & SMPP::kResponseBit) return;
    benchsmpp::appendPDU(s.out, SMPP::GENERIC_NACK, SMPP::ESME_RINVCMDID, h.sequenceNumber, nullptr, 0);
  }

  void onBindResp(LoadSession& s, const SMPP::PDUHeader& h) {
    if (s.state != SessionState::BindSent) return;
    if (h.commandStatus != SMPP::ESME_ROK) {
      char text[48];
      fail(s, "bind as " + options().systemId + " refused by " + peerText() + ": status " +
                  benchsmpp::describeStatus(h.commandStatus, text, sizeof text));
      return;
    }
    s.state = SessionState::Bound;
    coord().bound.fetch_add(1);
    if (nextToStart_ < sessions_.size()) startSession(*sessions_[nextToStart_++]);
  }

  void onSubmitResp(LoadSession& s, const SMPP::PDUHeader& h, uint64_t now) {
    const uint32_t seq = h.sequenceNumber;
    const size_t w = s.slotSequence.size();
    const size_t slot = seq == 0 ? w : size_t(seq - 1) % w;
    if (slot >= w || s.slotSequence[slot] != seq) {
      if (h.commandId == SMPP::SUBMIT_SM_RESP) ++stats_.unexpectedResponses;
      return;
    }
    s.slotSequence[slot] = 0;
    s.freeSlots.push_back(uint32_t(slot));
    stats_.latency.record((now - s.sentNs[slot]) / 1000);
    stats_.responses.add(h.commandStatus);
    stats_.lastResponseNs = now;
  }

  // Answers with an empty message_id; counts receipts by esm_class.
  void onDeliverSM(LoadSession& s, const SMPP::PDUHeader& h, const uint8_t* body) {
    const size_t len = h.bodyLength();
    size_t p = 0;
    bool receipt = false;
    if (benchsmpp::skipCString(body, len, p, SMPP::kMaxServiceType) && p + 2 <= len) {
      p += 2;
      if (benchsmpp::skipCString(body, len, p, SMPP::kMaxAddress) && p + 2 <= len) {
        p += 2;
        if (benchsmpp::skipCString(body, len, p, SMPP::kMaxAddress) && p < len) receipt = (body[p] & 0x24) != 0;
      }
    }
    ++(receipt ? stats_.receipts : stats_.otherDeliverSM);
    const uint8_t emptyId = 0;
    benchsmpp::appendPDU(s.out, SMPP::DELIVER_SM_RESP, 0, h.sequenceNumber, &emptyId, 1);
  }

  void topUpAll() {
    const uint64_t endNs = coord().endNs;
    const uint64_t now = benchsmpp::nowNs();
    if (endNs != 0 && now >= endNs) return;
    if (stats_.firstSendNs == 0) stats_.firstSendNs = now;
    if (intervalNs_ > 0) {
      topUpOpenLoop(now, endNs);
      return;
    }
    for (auto& s : sessions_) {
      if (s->state == SessionState::Bound) topUp(*s, now);
    }
  }

  // Sends every submit whose intended time has come, round robin over the
  // sessions. Each is stamped with its intended time, not the time it left,
  // so a stalled peer shows in the latency instead of slowing the arrivals
  // (no coordinated omission). A full window holds the rest back, late.
  void topUpOpenLoop(uint64_t now, uint64_t endNs) {
    scheduleStarted_ = true;
    const size_t n = sessions_.size();
    while (true) {
      const uint64_t due = nextIntendedNs();
      if (due > now || (endNs != 0 && due >= endNs)) return;
      LoadSession* chosen = nullptr;
      for (size_t tries = 0; tries < n && chosen == nullptr; ++tries) {
        LoadSession& s = *sessions_[nextSession_++ % n];
        if (s.state == SessionState::Bound && !s.freeSlots.empty() && s.quota > 0) chosen = &s;
      }
      if (chosen == nullptr) return;
      sendSubmits(*chosen, due, 1);
      ++scheduled_;
    }
  }

  // Fills the window: each submit is the shared body behind its own header.
  void topUp(LoadSession& s, uint64_t now) { sendSubmits(s, now, UINT64_MAX); }

  void sendSubmits(LoadSession& s, uint64_t stampNs, uint64_t most) {
    const std::vector<uint8_t>& body = shared_.submitBody;
    const uint32_t w = uint32_t(s.slotSequence.size());
    for (; most > 0 && !s.freeSlots.empty() && s.quota > 0; --most) {
      const uint32_t slot = s.freeSlots.back();
      s.freeSlots.pop_back();
      uint64_t seq = 1 + uint64_t(slot) + uint64_t(w) * s.generation[slot];
      if (seq >= kSubmitSequenceLimit) {
        s.generation[slot] = 0;
        seq = 1 + slot;
      }
      ++s.generation[slot];
      s.slotSequence[slot] = uint32_t(seq);
      s.sentNs[slot] = stampNs;
      if (shared_.options.destSpread > 0) {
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
    uint64_t k = shared_.destCounter.fetch_add(1, std::memory_order_relaxed);
    uint64_t value = shared_.destBase + k % uint64_t(o.destSpread);
    uint8_t* digits = spreadBody_.data() + shared_.destOffset;
    for (size_t i = o.dest.size(); i-- > 0;) {
      digits[i] = uint8_t('0' + value % 10);
      value /= 10;
    }
  }

  void sendUnbind(LoadSession& s) {
    if (s.state == SessionState::Bound) {
      benchsmpp::appendPDU(s.out, SMPP::UNBIND, 0, kUnbindSequence, nullptr, 0);
      s.state = SessionState::UnbindSent;
    } else if (s.state != SessionState::UnbindSent) {
      closeSession(s);
    }
  }

  void flushAll() {
    for (auto& s : sessions_) flushSession(*s);
  }

  void flushSession(LoadSession& s) {
    if (s.fd == -1 || s.state == SessionState::Connecting) return;
    if (!s.out.empty()) {
      int err = 0;
      if (benchsmpp::writeSome(s.fd, s.out, kWritePerWake, err, s.tls.get()) != IoResult::Ok) {
        fail(s, std::string("send failed: ") + std::strerror(err) +
                    (s.tls ? " (" + s.tls->failure() + ")" : ""));
        return;
      }
    }
    const bool wantWrite = benchsmpp::wantsWritable(s.out, s.tls.get());
    if (wantWrite != s.wantWrite) {
      s.wantWrite = wantWrite;
      if (!benchsmpp::epollSet(epollFd_, s.fd, EPOLLIN | (wantWrite ? uint32_t(EPOLLOUT) : 0u), false))
        fail(s, std::string("epoll_ctl: ") + std::strerror(errno));
    }
  }

  LoadShared& shared_;
  Published& published_;
  int epollFd_ = -1;
  int wakeFd_ = -1;
  std::vector<std::unique_ptr<LoadSession>> sessions_;
  size_t nextToStart_ = 0;  // sessions_[nextToStart_..] have not connected yet
  std::vector<LoadSession*> byFd_;
  std::vector<uint8_t> spreadBody_;  // --dest-spread: the body with a varying destination
  WorkerStats stats_;
  double intervalNs_ = 0;  // open loop: time between intended sends
  uint64_t scheduled_ = 0;  // submits sent on the schedule so far
  bool scheduleStarted_ = false;
  size_t nextSession_ = 0;
  timespec wait_{};
};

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
    if (o.dest.empty() || o.dest.find_first_not_of("0123456789") != std::string::npos ||
        o.dest.size() > 19) {
      error = "--dest-spread needs a --dest of 1 to 19 digits";
      return false;
    }
    // service_type (empty), source ton/npi, source_addr, dest ton/npi.
    shared.destOffset = 1 + 2 + o.source.size() + 1 + 2;
    shared.destBase = std::stoull(o.dest);
  }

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
  b.push_back(SMPP::kInterfaceVersion34);
  b.push_back(0);  // addr_ton
  b.push_back(0);  // addr_npi
  b.push_back(0);  // address_range
  return true;
}

struct RunFigures {
  double cpuSeconds = 0;
  bool unanswered = false;
  bool receiptsShort = false;
};

template <typename Predicate>
bool waitUntil(Predicate done, uint64_t deadlineNs) {
  while (!done()) {
    if (benchsmpp::nowNs() >= deadlineNs) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void printReport(const LoadShared& shared, const std::vector<std::unique_ptr<LoadWorker>>& workers,
                 const RunFigures& f, int boundSessions) {
  const LoadOptions& o = shared.options;
  WorkerStats all;
  for (const auto& w : workers) {
    const WorkerStats& s = w->stats();
    all.sent += s.sent;
    all.responses.merge(s.responses);
    all.genericNacks += s.genericNacks;
    all.unexpectedResponses += s.unexpectedResponses;
    all.receipts += s.receipts;
    all.otherDeliverSM += s.otherDeliverSM;
    all.enquireLinks += s.enquireLinks;
    all.lastResponseNs = std::max(all.lastResponseNs, s.lastResponseNs);
    if (s.firstSendNs != 0 && (all.firstSendNs == 0 || s.firstSendNs < all.firstSendNs))
      all.firstSendNs = s.firstSendNs;
    all.latency.merge(s.latency);
  }
  const uint64_t answered = all.responses.total();
  const double interval =
      all.lastResponseNs > all.firstSendNs ? double(all.lastResponseNs - all.firstSendNs) / 1e9 : 0.0;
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
  std::printf("  interval                  %.3f s (first submit to last response)\n", interval);
  std::printf("  submits/s                 %.0f\n", interval > 0 ? double(answered) / interval : 0.0);
  std::printf("  latency us                p50 %llu  p90 %llu  p99 %llu  max %llu\n",
              (unsigned long long)all.latency.percentile(0.50), (unsigned long long)all.latency.percentile(0.90),
              (unsigned long long)all.latency.percentile(0.99), (unsigned long long)all.latency.max());
  std::printf("  receipts                  %llu", (unsigned long long)all.receipts);
  const bool expectReceipts = (o.registeredDelivery & 1) != 0 && o.bind == "trx";
  if (expectReceipts) std::printf(" (expected %llu)", (unsigned long long)all.responses.of(SMPP::ESME_ROK));
  std::printf("\n");
  if (all.otherDeliverSM > 0) std::printf("  other deliver_sm          %llu\n", (unsigned long long)all.otherDeliverSM);
  if (all.enquireLinks > 0) std::printf("  enquire_link answered     %llu\n", (unsigned long long)all.enquireLinks);
  std::printf("  cpu                       %.3f s", f.cpuSeconds);
  if (all.sent > 0) std::printf(", %.2f us per submit", f.cpuSeconds * 1e6 / double(all.sent));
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
  if (parsed >= 0) return parsed;

  const bool countMode = table.given("--count");
  if (!table.given("--duration") && !countMode) o.durationS = 10;
  std::string problem;
  if (o.sessions < 1 || o.sessions > 5000) problem = "--sessions must be 1..5000";
  else if (o.window < 1 || o.window > 65536) problem = "--window must be 1..65536";
  else if (o.threads < 1 || o.threads > 256) problem = "--threads must be 1..256";
  else if (o.port < 1 || o.port > 65535) problem = "--port must be 1..65535";
  else if (o.bind != "trx" && o.bind != "tx") problem = "--bind must be trx or tx";
  else if (o.registeredDelivery != 0 && o.registeredDelivery != 1) problem = "--registered-delivery must be 0 or 1";
  else if (countMode && table.given("--duration")) problem = "give --duration or --count, not both";
  else if (countMode && o.count < 1) problem = "--count must be positive";
  else if (!countMode && o.durationS <= 0) problem = "--duration must be positive";
  else if (o.rate < 0) problem = "--rate must not be negative";
  else if (o.connectTimeoutS <= 0 || o.drainTimeoutS <= 0 || o.receiptWaitS < 0) problem = "timeouts must be positive";
  if (problem.empty()) buildBodies(shared, problem);
  if (problem.empty() && o.tls) {
    shared.tlsContext = tls::makeClientContext({!o.tlsCA.empty(), o.tlsCA}, problem);
  }
  if (!problem.empty()) {
    std::fprintf(stderr, "load: %s\n", problem.c_str());
    return 2;
  }
  shared.bindCommand = o.bind == "trx" ? SMPP::BIND_TRANSCEIVER : SMPP::BIND_TRANSMITTER;
  if (o.threads > o.sessions) o.threads = o.sessions;
  benchsmpp::installStopSignals();

  // Session i on thread i % T; in count mode the quota is split evenly.
  const int threadCount = int(o.threads);
  std::vector<Published> published(static_cast<size_t>(threadCount));
  std::vector<std::unique_ptr<LoadWorker>> workers;
  for (int t = 0; t < threadCount; ++t) {
    workers.push_back(std::make_unique<LoadWorker>(shared, published[size_t(t)]));
    std::string error;
    if (!workers.back()->init(error)) {
      std::fprintf(stderr, "load: %s\n", error.c_str());
      return 1;
    }
  }
  auto wakeAll = [&] {
    for (auto& w : workers) w->wake();
  };
  for (int i = 0; i < int(o.sessions); ++i) {
    uint64_t quota = UINT64_MAX;
    if (countMode) quota = uint64_t(o.count) / uint64_t(o.sessions) + (uint64_t(i) < uint64_t(o.count) % uint64_t(o.sessions) ? 1 : 0);
    workers[size_t(i % threadCount)]->addSession(i, quota);
  }
  for (int t = 0; t < threadCount; ++t) {
    const long long mine = o.sessions / threadCount + (t < o.sessions % threadCount ? 1 : 0);
    workers[size_t(t)]->setRate(o.rate * double(mine) / double(o.sessions));
  }

  Coordinator& c = shared.coordinator;
  c.connectDeadlineNs = benchsmpp::nowNs() + uint64_t(o.connectTimeoutS * 1e9);
  std::vector<std::thread> threads;
  for (auto& w : workers) threads.emplace_back([&w] { w->run(); });
  auto joinAll = [&] {
    for (auto& t : threads) t.join();
  };

  // Phase 1: every session bound, or the first failure ends the run.
  const int sessions = int(o.sessions);
  const bool settled = waitUntil([&] { return c.bound.load() + c.failed.load() >= sessions || benchsmpp::stopRequested(); },
                                 c.connectDeadlineNs + 1000000000ULL);
  if (!settled || c.failed.load() > 0 || c.bound.load() < sessions) {
    c.phase.store(kAbortPhase, std::memory_order_release);
    wakeAll();
    joinAll();
    std::lock_guard<std::mutex> lock(c.errorMutex);
    std::fprintf(stderr, "load: %s\n",
                 !c.firstError.empty()          ? c.firstError.c_str()
                 : benchsmpp::stopRequested()   ? "interrupted while binding"
                                                : "sessions did not bind within the connect timeout");
    return 1;
  }

  // Phase 2: send until the duration or the count is done (or a signal).
  RunFigures f;
  const double cpuStart = benchsmpp::processCpuSeconds();
  c.startNs = benchsmpp::nowNs();
  c.endNs = countMode ? 0 : c.startNs + uint64_t(o.durationS * 1e9);
  c.phase.store(kRunPhase, std::memory_order_release);
  wakeAll();

  auto allDoneSending = [&] {
    for (auto& p : published)
      if (!p.doneSending.load(std::memory_order_acquire) && !p.finished.load()) return false;
    return true;
  };
  auto sum = [&](std::atomic<uint64_t> Published::*field) {
    uint64_t total = 0;
    for (auto& p : published) total += (p.*field).load(std::memory_order_relaxed);
    return total;
  };
  // A peer that stops answering fills every window; --drain-timeout without
  // a single response ends the sending too, so a count run cannot hang.
  const uint64_t stallNs = uint64_t(o.drainTimeoutS * 1e9);
  uint64_t lastAnswered = 0;
  uint64_t lastProgressNs = benchsmpp::nowNs();
  while (!allDoneSending()) {
    if (benchsmpp::stopRequested() && c.phase.load() == kRunPhase) {
      c.phase.store(kDrainPhase);
      wakeAll();
    }
    const uint64_t now = benchsmpp::nowNs();
    const uint64_t answered = sum(&Published::answered);
    if (answered != lastAnswered) {
      lastAnswered = answered;
      lastProgressNs = now;
    } else if (now - lastProgressNs > stallNs) {
      std::fprintf(stderr, "load: no submit_sm_resp for %.1f s, stopping\n", o.drainTimeoutS);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  c.phase.store(kDrainPhase, std::memory_order_release);
  wakeAll();

  // Phase 3: the last responses, then the receipts still on their way.
  f.unanswered = !waitUntil([&] { return sum(&Published::outstanding) == 0; },
                            benchsmpp::nowNs() + uint64_t(o.drainTimeoutS * 1e9));
  const bool expectReceipts = o.registeredDelivery == 1 && o.bind == "trx";
  if (expectReceipts) {
    f.receiptsShort = !waitUntil([&] { return sum(&Published::receipts) >= sum(&Published::accepted); },
                                 benchsmpp::nowNs() + uint64_t(o.receiptWaitS * 1e9));
  }
  f.cpuSeconds = benchsmpp::processCpuSeconds() - cpuStart;

  // Phase 4: unbind (each worker bounds its own wait for unbind_resp).
  c.phase.store(kUnbindPhase, std::memory_order_release);
  wakeAll();
  joinAll();

  printReport(shared, workers, f, sessions);
  int status = 0;
  if (c.lost.load() > 0) {
    std::lock_guard<std::mutex> lock(c.errorMutex);
    std::fprintf(stderr, "load: %d session(s) lost during the run; first: %s\n", c.lost.load(), c.firstError.c_str());
    status = 1;
  }
  if (f.unanswered) {
    std::fprintf(stderr, "load: some submit_sm got no response within the drain timeout\n");
    status = 1;
  }
  if (f.receiptsShort) std::fprintf(stderr, "load: not every accepted submit got its receipt within --receipt-wait\n");
  return status;
}

BenchRegistration reg({"load", "SMPP ESME load generator: bind, pipelined submit_sm, receipts, latency", runLoad});

}  // namespace
