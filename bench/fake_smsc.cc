// tandrel-bench fake-smsc: an SMSC that answers at once. It accepts binds,
// gives every submit_sm / data_sm a fresh hexadecimal message id and, when
// asked, sends the delivery receipt a fixed delay later to a
// receiver-capable session of the same system id. It exists to measure the
// daemon's upstream side without a real SMSC in the way.
//
// Threads: the main thread accepts and hands each connection to one of T
// workers (round robin); a worker owns its sessions and their buffers. The
// only cross-thread paths are the hand-over inbox of each worker and the
// directory of receiver-capable sessions, used when a receipt cannot go back
// on the session that submitted (transmitter-only binds).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench.h"
#include "bench_smpp.h"
#include "smpp/pdu_codec.h"
#include "smpp/pdu_header.h"
#include "smpp/tlv.h"

namespace {

using benchsmpp::ByteQueue;
using benchsmpp::IoResult;

// Sent as the system_id of every bind response; sizeof includes the terminating NUL, which the
// response needs.
constexpr char kSmscSystemId[] = "fake-smsc";
// Most bytes one read takes per readiness event; the input queue starts at twice this.
constexpr size_t kReadChunk = 64 * 1024;
// Cap on bytes written per session per flush, so one busy session cannot hold the loop for long.
constexpr size_t kWritePerWake = 1024 * 1024;
// Stop reading a peer that does not take its answers; resume below the low mark.
constexpr size_t kPauseOutput = 4 * 1024 * 1024;
// The gap between the pause and resume marks keeps a session from flipping between paused and
// reading on every flush.
constexpr size_t kResumeOutput = 1024 * 1024;
// Receipts are appended even to a paused session; past this it is dropped.
constexpr size_t kMaxOutput = 64 * 1024 * 1024;

// Status values for bind responses when --system-id or --password does not match.
constexpr uint32_t ESME_RINVSYSID = 0x0F;
constexpr uint32_t ESME_RINVPASWD = 0x0E;

// receiptDelayMs -1 sends no receipts; an empty systemId or password accepts any bind; durationS 0
// runs until a signal; port 0 lets the listener pick.
struct FakeOptions {
  std::string address = "127.0.0.1";
  long long port = 0;
  long long receiptDelayMs = -1;
  std::string systemId;
  std::string password;
  long long threads = 1;
  double durationS = 0;
  std::string tlsCert;  // both set: every connection speaks TLS
  std::string tlsKey;
};

// Where a session lives: its worker and descriptor, and its process-wide id
// so that a reused descriptor is not mistaken for the old session.
struct SessionRef {
  // Index into SmscShared::workers; -1 names no worker.
  int worker = -1;
  int fd = -1;
  // Drawn from SmscShared::nextSessionId, which starts at 1, so 0 is never a live session.
  uint64_t id = 0;
};

// A receipt to send. Addresses are already those of the receipt (the
// submission's destination is its source).
struct ReceiptJob {
  // dueNs is on the nowNs clock; submitWallS is wall-clock seconds used for the receipt's submit
  // date.
  uint64_t dueNs = 0;
  uint64_t messageId = 0;
  int64_t submitWallS = 0;
  SessionRef target;
  uint8_t sourceTon = 0, sourceNpi = 0, destTon = 0, destNpi = 0;
  // The arrays start zeroed, which supplies the terminator that onSubmit's memcpy of the address
  // length does not copy.
  char source[SMPP::kMaxAddress] = {};
  char dest[SMPP::kMaxAddress] = {};
  char systemId[SMPP::kMaxSystemId] = {};
};

// FIFO of receipts. The delay is the same for all, so arrival order is due
// order. Grows by doubling and then never allocates again.
class ReceiptRing {
 public:
  // Circular buffer: the k-th queued job lives at (head_ + k) % slots_.size().
  bool empty() const { return count_ == 0; }
  const ReceiptJob& front() const { return slots_[head_]; }
  void pop() {
    // Callers check empty() first, as sendDueReceipts does.
    head_ = (head_ + 1) % slots_.size();
    --count_;
  }
  void push(const ReceiptJob& job) {
    // The first push allocates 1024 slots; later pushes into a full ring double it.
    if (count_ == slots_.size()) grow();
    slots_[(head_ + count_) % slots_.size()] = job;
    ++count_;
  }
  size_t size() const { return count_; }

 private:
  void grow() {
    // Jobs are copied out in queue order to the start of the new vector; with 1024 slots and head_
    // 1000, new slot 0 takes old slot 1000 and new slot 24 takes old slot 0.
    std::vector<ReceiptJob> bigger(slots_.empty() ? 1024 : slots_.size() * 2);
    for (size_t i = 0; i < count_; ++i) bigger[i] = slots_[(head_ + i) % slots_.size()];
    slots_.swap(bigger);
    head_ = 0;
  }
  std::vector<ReceiptJob> slots_;
  size_t head_ = 0;
  size_t count_ = 0;
};

// Receiver-capable sessions by system id, for receipts whose submitting
// session cannot take them. Round robin over the sessions of one system id.
class ReceiverDirectory {
 public:
  // Appends without looking for an existing entry for the same session.
  void add(const std::string& systemId, const SessionRef& ref) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_[systemId].refs.push_back(ref);
  }
  // Matches by session id, not descriptor, so a reused descriptor cannot remove a newer session;
  // an emptied entry stays in the map.
  void remove(const std::string& systemId, uint64_t sessionId) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(systemId);
    if (it == entries_.end()) return;
    auto& refs = it->second.refs;
    for (size_t i = 0; i < refs.size(); ++i) {
      if (refs[i].id == sessionId) {
        refs.erase(refs.begin() + long(i));
        break;
      }
    }
  }
  // Rotates with a counter that only grows; with three sessions and next at 4 it picks index 1. A
  // pick can name a session that closes before the receipt reaches it, which is why every delivery
  // checks the id again.
  bool pick(const char* systemId, SessionRef& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(systemId);
    if (it == entries_.end() || it->second.refs.empty()) return false;
    Entry& e = it->second;
    out = e.refs[e.next++ % e.refs.size()];
    return true;
  }

 private:
  struct Entry {
    std::vector<SessionRef> refs;
    size_t next = 0;
  };
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

// Per-worker counters written only by that worker's thread and summed with add after all workers
// have joined.
struct Totals {
  uint64_t connections = 0;
  uint64_t bindsAccepted = 0;
  uint64_t bindsRefused = 0;
  uint64_t submitSM = 0;
  uint64_t dataSM = 0;
  uint64_t submitsRefused = 0;  // not bound to send, or malformed body
  uint64_t receiptsQueued = 0;
  uint64_t receiptsSent = 0;
  uint64_t receiptsNoReceiver = 0;
  uint64_t deliverSMResp = 0;
  uint64_t enquireLinks = 0;
  uint64_t unbinds = 0;
  uint64_t genericNacks = 0;
  uint64_t protocolErrors = 0;
  uint64_t slowConsumers = 0;

  void add(const Totals& o) {
    connections += o.connections;
    bindsAccepted += o.bindsAccepted;
    bindsRefused += o.bindsRefused;
    submitSM += o.submitSM;
    dataSM += o.dataSM;
    submitsRefused += o.submitsRefused;
    receiptsQueued += o.receiptsQueued;
    receiptsSent += o.receiptsSent;
    receiptsNoReceiver += o.receiptsNoReceiver;
    deliverSMResp += o.deliverSMResp;
    enquireLinks += o.enquireLinks;
    unbinds += o.unbinds;
    genericNacks += o.genericNacks;
    protocolErrors += o.protocolErrors;
    slowConsumers += o.slowConsumers;
  }
};

enum BindKind : uint8_t { kUnbound = 0, kReceiver = 1, kTransmitter = 2, kTransceiver = 3 };

// Owned by one worker and stored at sessions_[fd]; only that worker's thread touches it.
struct SmscSession {
  int fd = -1;
  std::unique_ptr<tls::TlsStream> tls;  // --tls-cert
  uint64_t id = 0;
  BindKind bind = kUnbound;
  uint8_t version = SMPP::kInterfaceVersion34;
  std::string systemId;
  // Sequence numbers for the deliver_sm PDUs this side originates; they wrap from 0x7FFFFFFF back
  // to 1 and never reach 0.
  uint32_t nextSequence = 1;
  // Set by unbind; flushDirty closes the session once out is empty.
  bool closeAfterFlush = false;
  // Set when out reaches kPauseOutput; EPOLLIN is dropped until flushing brings out below
  // kResumeOutput.
  bool readPaused = false;
  bool dirty = false;          // in the worker's flush list
  bool wantWrite = false;      // EPOLLOUT registered
  ByteQueue in{kReadChunk * 2};
  ByteQueue out{64 * 1024};

  bool canSend() const { return bind == kTransmitter || bind == kTransceiver; }
  bool canReceive() const { return bind == kReceiver || bind == kTransceiver; }
};

class SmscWorker;

// Filled on the main thread before any worker runs; workers is never resized after the threads
// start, so workers and accept loop index it without a lock.
struct SmscShared {
  FakeOptions options;
  ReceiverDirectory receivers;
  std::vector<std::unique_ptr<SmscWorker>> workers;
  // Atomic because every worker draws ids from it in addSession.
  std::atomic<uint64_t> nextSessionId{1};
  tls::ContextPtr tlsContext;
};

class SmscWorker {
 public:
  SmscWorker(SmscShared& shared, int index) : shared_(shared), index_(index) {}
  // Runs when SmscShared is destroyed, after every worker thread has joined, and closes the
  // sessions still open.
  ~SmscWorker() {
    for (auto& s : sessions_)
      if (s) close(s->fd);
    if (eventFd_ != -1) close(eventFd_);
    if (epollFd_ != -1) close(epollFd_);
  }

  // On failure the descriptors made so far stay set and the destructor closes them.
  bool init(std::string& error) {
    epollFd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epollFd_ == -1) {
      error = std::string("epoll_create1: ") + std::strerror(errno);
      return false;
    }
    // Non-blocking so drainInbox's read cannot stall the loop when another wake already reset the
    // counter.
    eventFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (eventFd_ == -1) {
      error = std::string("eventfd: ") + std::strerror(errno);
      return false;
    }
    if (!benchsmpp::epollSet(epollFd_, eventFd_, EPOLLIN, true)) {
      error = std::string("epoll_ctl: ") + std::strerror(errno);
      return false;
    }
    return true;
  }

  // Any thread: a new connection for this worker.
  void handOverConnection(int fd) {
    {
      std::lock_guard<std::mutex> lock(inboxMutex_);
      inboxFds_.push_back(fd);
    }
    wake();
  }
  // Any thread: a receipt for one of this worker's sessions.
  void handOverReceipt(const ReceiptJob& job) {
    {
      std::lock_guard<std::mutex> lock(inboxMutex_);
      inboxReceipts_.push_back(job);
    }
    wake();
  }

  // The wait is capped at 50 ms so stopRequested is checked often; with receipts queued it is cut
  // to the next due time, rounded up so the loop does not wake early: due 3.2 ms ahead gives
  // 3200000 / 1000000 + 1 = 4 ms, and an overdue receipt gives 0.
  void run() {
    epoll_event events[128];
    while (!benchsmpp::stopRequested()) {
      int timeoutMs = 50;
      if (!receipts_.empty()) {
        const uint64_t now = benchsmpp::nowNs();
        const uint64_t due = receipts_.front().dueNs;
        timeoutMs = due <= now ? 0 : int(std::min<uint64_t>((due - now) / 1000000 + 1, 50));
      }
      const int n = epoll_wait(epollFd_, events, 128, timeoutMs);
      if (n == -1 && errno != EINTR) {
        std::perror("fake-smsc: epoll_wait");
        break;
      }
      // Both clocks are read once per iteration, so every answer and receipt of this pass uses the
      // same times.
      nowNs_ = benchsmpp::nowNs();
      nowWallS_ = wallSeconds();
      for (int i = 0; i < n; ++i) serveEvent(events[i]);
      // Due receipts are queued after the events and before the flush, so answers and receipts
      // made in one pass go out in one write per session.
      sendDueReceipts();
      flushDirty();
    }
  }

  const Totals& totals() const { return totals_; }
  size_t receiptsPending() const { return receipts_.size(); }

 private:
  // The coarse clock is enough because receipts only need whole seconds.
  static int64_t wallSeconds() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    return int64_t(ts.tv_sec);
  }

  // Adds to the eventfd counter; EAGAIN only means the counter is full, and then a wake is already
  // pending.
  void wake() {
    const uint64_t one = 1;
    if (write(eventFd_, &one, sizeof one) == -1 && errno != EAGAIN) std::perror("fake-smsc: eventfd write");
  }

  // A slot can be empty when the descriptor was closed by an earlier event of the same batch.
  void serveEvent(const epoll_event& ev) {
    const int fd = ev.data.fd;
    if (fd == eventFd_) {
      drainInbox();
      return;
    }
    SmscSession* s = sessionAt(fd);
    if (s == nullptr) return;
    if (ev.events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
      // While paused, new input stays in the kernel; only a hangup or error closes the session.
      if (!s->readPaused) {
        int err = 0;
        const IoResult r = benchsmpp::readSome(fd, s->in, kReadChunk, err, s->tls.get());
        if (r != IoResult::Ok) {
          closeSession(s);
          return;
        }
        // processInput answers false after closing the session, so s must not be touched.
        if (!processInput(s)) return;
      } else if (ev.events & (EPOLLHUP | EPOLLERR)) {
        closeSession(s);
        return;
      }
    }
    // Writable readiness only queues the session for flushDirty at the end of the pass.
    if (ev.events & EPOLLOUT) markDirty(s);
  }

  // The read resets the eventfd counter; one wake may cover several hand-overs, so everything
  // queued is taken at once.
  void drainInbox() {
    uint64_t value;
    if (read(eventFd_, &value, sizeof value) == -1 && errno != EAGAIN) std::perror("fake-smsc: eventfd read");
    {
      std::lock_guard<std::mutex> lock(inboxMutex_);
      // Swapping with the cleared taken vectors keeps the lock short and reuses the storage of
      // both sides.
      takenFds_.swap(inboxFds_);
      takenReceipts_.swap(inboxReceipts_);
    }
    for (int fd : takenFds_) addSession(fd);
    takenFds_.clear();
    for (const ReceiptJob& job : takenReceipts_) {
      // The id check rejects a newer session that reuses the descriptor; a receipt that misses is
      // counted, not routed again.
      SmscSession* s = sessionAt(job.target.fd);
      if (s != nullptr && s->id == job.target.id && s->canReceive())
        sendReceipt(s, job);
      else
        ++totals_.receiptsNoReceiver;
    }
    takenReceipts_.clear();
  }

  // sessions_ is indexed by descriptor and grows with 64 slots of headroom past the largest one
  // seen.
  void addSession(int fd) {
    if (size_t(fd) >= sessions_.size()) sessions_.resize(size_t(fd) + 64);
    auto s = std::make_unique<SmscSession>();
    s->fd = fd;
    if (shared_.tlsContext) {
      s->tls = std::make_unique<tls::TlsStream>(fd, shared_.tlsContext, tls::TlsStream::Role::kServer);
    }
    s->id = shared_.nextSessionId.fetch_add(1);
    // On failure the descriptor is closed and the new session, TLS stream included, is discarded
    // with it.
    if (!benchsmpp::epollSet(epollFd_, fd, EPOLLIN, true)) {
      std::perror("fake-smsc: epoll_ctl add");
      close(fd);
      return;
    }
    ++totals_.connections;
    sessions_[size_t(fd)] = std::move(s);
  }

  SmscSession* sessionAt(int fd) {
    if (fd < 0 || size_t(fd) >= sessions_.size()) return nullptr;
    return sessions_[size_t(fd)].get();
  }

  // The directory entry goes first, so other workers stop picking this session; a receipt already
  // routed to it fails the id check on arrival.
  void closeSession(SmscSession* s) {
    if (s->canReceive()) shared_.receivers.remove(s->systemId, s->id);
    if (epoll_ctl(epollFd_, EPOLL_CTL_DEL, s->fd, nullptr) == -1) std::perror("fake-smsc: epoll_ctl del");
    close(s->fd);
    // A dirty-list entry for this descriptor is skipped because the slot is empty.
    sessions_[size_t(s->fd)].reset();
  }

  // The dirty flag keeps a descriptor from entering dirty_ more than once per pass.
  void markDirty(SmscSession* s) {
    if (!s->dirty) {
      s->dirty = true;
      dirty_.push_back(s->fd);
    }
  }

  // Frames and answers what is buffered. Stops early when the peer does not
  // read its answers. Answers false when the session was closed.
  bool processInput(SmscSession* s) {
    // Frames are read at an offset and the queue is consumed once at the end. The output check
    // runs before each frame, so once 4 MiB of answers wait, the rest of the input stays buffered
    // until flushDirty resumes reading.
    size_t consumed = 0;
    bool ok = true;
    while (true) {
      if (s->out.size() >= kPauseOutput) {
        pauseReading(s);
        break;
      }
      SMPP::PDUHeader header;
      // commandLength covers header and body, so it advances past the whole PDU, and the body
      // starts kHeaderLength bytes in.
      const SMPP::FrameResult r = SMPP::extractFrame(s->in.data() + consumed, s->in.size() - consumed, header);
      if (r == SMPP::FrameResult::NeedMore) break;
      if (r == SMPP::FrameResult::Invalid) {
        ++totals_.protocolErrors;
        ok = false;
        break;
      }
      handlePDU(s, header, s->in.data() + consumed + SMPP::kHeaderLength);
      consumed += header.commandLength;
      if (s->closeAfterFlush) break;  // nothing after an unbind is answered
    }
    s->in.consume(consumed);
    if (!ok) {
      closeSession(s);
      return false;
    }
    if (!s->out.empty()) markDirty(s);
    return true;
  }

  // Interest switches to EPOLLOUT alone, so the kernel stops reporting readability while answers
  // drain.
  void pauseReading(SmscSession* s) {
    if (s->readPaused) return;
    s->readPaused = true;
    s->wantWrite = true;
    if (!benchsmpp::epollSet(epollFd_, s->fd, EPOLLOUT, false)) std::perror("fake-smsc: epoll_ctl mod");
  }

  void handlePDU(SmscSession* s, const SMPP::PDUHeader& h, const uint8_t* body) {
    const uint32_t bodyLength = h.bodyLength();
    switch (h.commandId) {
      case SMPP::BIND_RECEIVER:
      case SMPP::BIND_TRANSMITTER:
      case SMPP::BIND_TRANSCEIVER:
        onBind(s, h, body, bodyLength);
        return;
      case SMPP::SUBMIT_SM:
      case SMPP::DATA_SM:
        onSubmit(s, h, body, bodyLength);
        return;
      case SMPP::ENQUIRE_LINK:
        ++totals_.enquireLinks;
        benchsmpp::appendPDU(s->out, SMPP::ENQUIRE_LINK_RESP, 0, h.sequenceNumber, nullptr, 0);
        return;
      case SMPP::UNBIND:
        ++totals_.unbinds;
        benchsmpp::appendPDU(s->out, SMPP::UNBIND_RESP, 0, h.sequenceNumber, nullptr, 0);
        // The directory entry is removed before the bind is cleared, because canReceive reads the
        // bind.
        if (s->canReceive()) shared_.receivers.remove(s->systemId, s->id);
        s->bind = kUnbound;
        s->closeAfterFlush = true;
        return;
      case SMPP::DELIVER_SM_RESP:
        ++totals_.deliverSMResp;
        return;
      default:
        break;
    }
    // Unknown requests get generic_nack with ESME_RINVCMDID; unknown responses are dropped
    // silently.
    if (h.commandId & SMPP::kResponseBit) return;  // other responses need nothing
    ++totals_.genericNacks;
    benchsmpp::appendPDU(s->out, SMPP::GENERIC_NACK, SMPP::ESME_RINVCMDID, h.sequenceNumber, nullptr, 0);
  }

  void onBind(SmscSession* s, const SMPP::PDUHeader& h, const uint8_t* body, uint32_t bodyLength) {
    // Each bind response is the request id with the response bit set.
    const uint32_t respId = h.commandId | SMPP::kResponseBit;
    const FakeOptions& o = shared_.options;
    SMPP::T_Bind bind;
    uint32_t status = SMPP::ESME_ROK;
    // Checks run in this order, and the first failure gives the status: already bound, undecodable
    // body, wrong system id, wrong password.
    if (s->bind != kUnbound)
      status = SMPP::ESME_RALYBND;
    else if (!SMPP::decodeBind(body, bodyLength, bind))
      status = SMPP::ESME_RBINDFAIL;
    else if (!o.systemId.empty() && bind.system_id != o.systemId)
      status = ESME_RINVSYSID;
    else if (!o.password.empty() && bind.password != o.password)
      status = ESME_RINVPASWD;
    if (status != SMPP::ESME_ROK) {
      ++totals_.bindsRefused;
      benchsmpp::appendPDU(s->out, respId, status, h.sequenceNumber, nullptr, 0);
      return;
    }
    ++totals_.bindsAccepted;
    s->bind = h.commandId == SMPP::BIND_RECEIVER      ? kReceiver
              : h.commandId == SMPP::BIND_TRANSMITTER ? kTransmitter
                                                      : kTransceiver;
    // Any interface version from 3.4 up is treated as 3.4, anything lower as 3.3; the version
    // decides whether responses and receipts carry TLVs.
    s->version = bind.interface_version >= SMPP::kInterfaceVersion34 ? SMPP::kInterfaceVersion34
                                                                     : SMPP::kInterfaceVersion33;
    s->systemId = bind.system_id;
    if (s->canReceive()) shared_.receivers.add(s->systemId, SessionRef{index_, s->fd, s->id});

    // The body is the system id with its NUL, then for 3.4 the sc_interface_version TLV (tag,
    // length 1, value): at most 10 + 5 = 15 bytes.
    uint8_t resp[64];
    size_t n = sizeof kSmscSystemId;
    std::memcpy(resp, kSmscSystemId, n);
    if (s->version >= SMPP::kInterfaceVersion34) {
      SMPP::writeU16(resp + n, SMPP::kTagScInterfaceVersion);
      SMPP::writeU16(resp + n + 2, 1);
      resp[n + 4] = SMPP::kInterfaceVersion34;
      n += 5;
    }
    benchsmpp::appendPDU(s->out, respId, SMPP::ESME_ROK, h.sequenceNumber, resp, n);
  }

  // Reads what a receipt needs from a submit_sm / data_sm body without
  // copying it: addresses and registered_delivery.
  struct SubmitView {
    // Pointers refer into the PDU body and stay valid only while the PDU is handled.
    uint8_t sourceTon, sourceNpi, destTon, destNpi, registeredDelivery;
    const char* source;
    size_t sourceLength;
    const char* dest;
    size_t destLength;
  };
  // Walks the mandatory fields up to registered_delivery; any field running past len answers
  // false, which becomes ESME_RSUBMITFAIL. data_sm has only esm_class before registered_delivery;
  // submit_sm also has protocol_id, priority_flag and two time strings. The message itself is not
  // checked.
  static bool parseSubmit(uint32_t commandId, const uint8_t* b, size_t len, SubmitView& v) {
    size_t p = 0;
    if (!benchsmpp::skipCString(b, len, p, SMPP::kMaxServiceType)) return false;
    if (p + 2 > len) return false;
    v.sourceTon = b[p++];
    v.sourceNpi = b[p++];
    if (!benchsmpp::readCStringView(b, len, p, SMPP::kMaxAddress, v.source, v.sourceLength)) return false;
    if (p + 2 > len) return false;
    v.destTon = b[p++];
    v.destNpi = b[p++];
    if (!benchsmpp::readCStringView(b, len, p, SMPP::kMaxAddress, v.dest, v.destLength)) return false;
    if (commandId == SMPP::DATA_SM) {
      if (p + 2 > len) return false;  // esm_class, registered_delivery
      v.registeredDelivery = b[p + 1];
      return true;
    }
    if (p + 3 > len) return false;  // esm_class, protocol_id, priority_flag
    p += 3;
    if (!benchsmpp::skipCString(b, len, p, SMPP::kMaxTime)) return false;
    if (!benchsmpp::skipCString(b, len, p, SMPP::kMaxTime)) return false;
    if (p + 1 > len) return false;
    v.registeredDelivery = b[p];
    return true;
  }

  void onSubmit(SmscSession* s, const SMPP::PDUHeader& h, const uint8_t* body, uint32_t bodyLength) {
    const bool isData = h.commandId == SMPP::DATA_SM;
    ++(isData ? totals_.dataSM : totals_.submitSM);
    const uint32_t respId = isData ? SMPP::DATA_SM_RESP : SMPP::SUBMIT_SM_RESP;
    SubmitView v;
    uint32_t status = SMPP::ESME_ROK;
    if (!s->canSend())
      status = SMPP::ESME_RINVBNDSTS;
    else if (!parseSubmit(h.commandId, body, bodyLength, v))
      status = SMPP::ESME_RSUBMITFAIL;
    if (status != SMPP::ESME_ROK) {
      ++totals_.submitsRefused;
      benchsmpp::appendPDU(s->out, respId, status, h.sequenceNumber, nullptr, 0);
      return;
    }
    // Unique over all workers without sharing a counter.
    const uint64_t messageId = nextLocalId_++ * uint64_t(shared_.workers.size()) + uint64_t(index_) + 1;
    // 16 hex digits cover any 64-bit id, plus the NUL sent with it.
    char resp[17];
    const size_t n = benchsmpp::formatHex(messageId, resp);
    resp[n] = '\0';
    benchsmpp::appendPDU(s->out, respId, SMPP::ESME_ROK, h.sequenceNumber, reinterpret_cast<uint8_t*>(resp),
                         n + 1);

    // Success receipts only when the submission asks for them (1: always, 3: on success).
    const uint8_t wanted = v.registeredDelivery & 0x03;
    // A negative delay means receipts are off.
    if (shared_.options.receiptDelayMs < 0 || (wanted != 1 && wanted != 3)) return;
    ReceiptJob job;
    job.dueNs = nowNs_ + uint64_t(shared_.options.receiptDelayMs) * 1000000ULL;
    job.messageId = messageId;
    job.submitWallS = nowWallS_;
    job.target = SessionRef{index_, s->fd, s->id};
    // Addresses are swapped so the receipt comes from the submission's destination and goes to its
    // source.
    job.sourceTon = v.destTon;
    job.sourceNpi = v.destNpi;
    job.destTon = v.sourceTon;
    job.destNpi = v.sourceNpi;
    std::memcpy(job.source, v.dest, v.destLength);
    std::memcpy(job.dest, v.source, v.sourceLength);
    // The system id is cut to fit with its terminator; it is what routeReceipt looks up when the
    // submitting session cannot receive.
    std::memcpy(job.systemId, s->systemId.data(), std::min(s->systemId.size(), sizeof job.systemId - 1));
    receipts_.push(job);
    ++totals_.receiptsQueued;
  }

  // The ring is in due order, so the first job not yet due ends the loop. The job is a reference
  // into the ring, so it is routed before pop.
  void sendDueReceipts() {
    while (!receipts_.empty() && receipts_.front().dueNs <= nowNs_) {
      const ReceiptJob& job = receipts_.front();
      routeReceipt(job);
      receipts_.pop();
    }
  }

  // The submitting session takes its own receipt when it can; otherwise any
  // receiver-capable session of the same system id, on whichever worker.
  void routeReceipt(const ReceiptJob& job) {
    SmscSession* s = sessionAt(job.target.fd);
    if (s != nullptr && s->id == job.target.id && s->canReceive()) {
      sendReceipt(s, job);
      return;
    }
    SessionRef ref;
    if (!shared_.receivers.pick(job.systemId, ref)) {
      ++totals_.receiptsNoReceiver;
      return;
    }
    if (ref.worker == index_) {
      SmscSession* r = sessionAt(ref.fd);
      if (r != nullptr && r->id == ref.id)
        sendReceipt(r, job);
      else
        ++totals_.receiptsNoReceiver;
      return;
    }
    // The other worker checks the session id and receive ability again when it drains its inbox.
    ReceiptJob moved = job;
    moved.target = ref;
    shared_.workers[size_t(ref.worker)]->handOverReceipt(moved);
  }

  // "YYMMDDhhmm" for a UTC time; formatted once per minute.
  const char* minuteText(int64_t wallS, int slot) {
    MinuteCache& c = minuteCache_[slot];
    const int64_t minute = wallS / 60;
    if (minute != c.minute) {
      const time_t t = time_t(wallS);
      tm parts;
      if (gmtime_r(&t, &parts) == nullptr || strftime(c.text, sizeof c.text, "%y%m%d%H%M", &parts) == 0)
        c.text[0] = '\0';
      c.minute = minute;
    }
    return c.text;
  }

  // A session with 64 MiB of unsent output is closed and this receipt dropped, counted as a slow
  // consumer.
  void sendReceipt(SmscSession* s, const ReceiptJob& job) {
    if (s->out.size() >= kMaxOutput) {
      ++totals_.slowConsumers;
      closeSession(s);
      return;
    }
    char id[17];
    const size_t idLength = benchsmpp::formatHex(job.messageId, id);
    id[idLength] = '\0';
    char text[200];
    // With a 16-digit id and two 10-digit dates the text fits 200 bytes and stays below 256, which
    // sm_length's single byte needs.
    const int textLength =
        std::snprintf(text, sizeof text, "id:%s sub:001 dlvrd:001 submit date:%s done date:%s stat:DELIVRD err:000 text:",
                      id, minuteText(job.submitWallS, 0), minuteText(nowWallS_, 1));
    uint8_t body[512];
    size_t p = 0;
    body[p++] = 0;  // service_type
    body[p++] = job.sourceTon;
    body[p++] = job.sourceNpi;
    const size_t sourceLength = std::strlen(job.source);
    std::memcpy(body + p, job.source, sourceLength + 1);
    p += sourceLength + 1;
    body[p++] = job.destTon;
    body[p++] = job.destNpi;
    const size_t destLength = std::strlen(job.dest);
    std::memcpy(body + p, job.dest, destLength + 1);
    p += destLength + 1;
    body[p++] = 0x04;  // esm_class: delivery receipt
    body[p++] = 0;     // protocol_id
    body[p++] = 0;     // priority_flag
    body[p++] = 0;     // schedule_delivery_time
    body[p++] = 0;     // validity_period
    body[p++] = 0;     // registered_delivery
    body[p++] = 0;     // replace_if_present_flag
    body[p++] = 0;     // data_coding
    body[p++] = 0;     // sm_default_msg_id
    body[p++] = uint8_t(textLength);
    std::memcpy(body + p, text, size_t(textLength));
    p += size_t(textLength);
    // 3.4 sessions also get receipted_message_id (the id with its NUL) and message_state TLVs; 3.3
    // sessions get the text alone.
    if (s->version >= SMPP::kInterfaceVersion34) {
      SMPP::writeU16(body + p, SMPP::kTagReceiptedMessageId);
      SMPP::writeU16(body + p + 2, uint16_t(idLength + 1));
      std::memcpy(body + p + 4, id, idLength + 1);
      p += 4 + idLength + 1;
      SMPP::writeU16(body + p, SMPP::kTagMessageState);
      SMPP::writeU16(body + p + 2, 1);
      body[p + 4] = 2;  // DELIVERED
      p += 5;
    }
    benchsmpp::appendPDU(s->out, SMPP::DELIVER_SM, 0, s->nextSequence, body, p);
    s->nextSequence = s->nextSequence >= 0x7FFFFFFF ? 1 : s->nextSequence + 1;
    ++totals_.receiptsSent;
    markDirty(s);
  }

  // Indexes rather than iterates because processInput below can push to dirty_ during the pass;
  // those entries are flushed in the same loop.
  void flushDirty() {
    for (size_t i = 0; i < dirty_.size(); ++i) {
      SmscSession* s = sessionAt(dirty_[i]);
      // Skipped when the slot was emptied by a close, or when an earlier entry already flushed it.
      if (s == nullptr || !s->dirty) continue;
      s->dirty = false;
      int err = 0;
      if (benchsmpp::writeSome(s->fd, s->out, kWritePerWake, err, s->tls.get()) != IoResult::Ok) {
        closeSession(s);
        continue;
      }
      if (s->out.empty() && s->closeAfterFlush) {
        closeSession(s);
        continue;
      }
      bool resumed = false;
      if (s->readPaused && s->out.size() < kResumeOutput) {
        s->readPaused = false;
        resumed = true;
      }
      const bool wantWrite = benchsmpp::wantsWritable(s->out, s->tls.get());
      // epoll interest is changed only when reading resumes or the need to write changes, to save
      // system calls.
      if (resumed || wantWrite != s->wantWrite) {
        s->wantWrite = wantWrite;
        const uint32_t events = (s->readPaused ? 0u : uint32_t(EPOLLIN)) | (wantWrite ? uint32_t(EPOLLOUT) : 0u);
        if (!benchsmpp::epollSet(epollFd_, s->fd, events, false)) std::perror("fake-smsc: epoll_ctl mod");
      }
      // PDUs left buffered while paused get no new EPOLLIN of their own.
      if (resumed && !s->in.empty()) processInput(s);
    }
    dirty_.clear();
  }

  // minute starts at -1 so the first call always formats.
  struct MinuteCache {
    int64_t minute = -1;
    char text[16] = {};
  };

  SmscShared& shared_;
  const int index_;
  int epollFd_ = -1;
  int eventFd_ = -1;
  uint64_t nowNs_ = 0;
  int64_t nowWallS_ = 0;
  // Per-worker counter that feeds the message id formula in onSubmit.
  uint64_t nextLocalId_ = 0;
  std::vector<std::unique_ptr<SmscSession>> sessions_;  // by descriptor
  std::vector<int> dirty_;                               // descriptors with output to flush
  ReceiptRing receipts_;
  MinuteCache minuteCache_[2];
  Totals totals_;

  std::mutex inboxMutex_;  // guards the two inbox vectors
  std::vector<int> inboxFds_;
  std::vector<ReceiptJob> inboxReceipts_;
  // Touched only by the worker thread, outside the lock.
  std::vector<int> takenFds_;
  std::vector<ReceiptJob> takenReceipts_;
};

// receiptsPending counts jobs still in the workers' rings; receipts waiting in an inbox are not
// included.
void printTotals(const Totals& t, double seconds, double cpuSeconds, size_t receiptsPending) {
  const uint64_t submits = t.submitSM + t.dataSM;
  std::printf("fake-smsc totals after %.3f s\n", seconds);
  std::printf("  connections        %llu\n", (unsigned long long)t.connections);
  std::printf("  binds accepted     %llu\n", (unsigned long long)t.bindsAccepted);
  std::printf("  binds refused      %llu\n", (unsigned long long)t.bindsRefused);
  std::printf("  submit_sm          %llu\n", (unsigned long long)t.submitSM);
  std::printf("  data_sm            %llu\n", (unsigned long long)t.dataSM);
  std::printf("  submits refused    %llu\n", (unsigned long long)t.submitsRefused);
  std::printf("  submits/s          %.0f\n", seconds > 0 ? double(submits) / seconds : 0.0);
  std::printf("  receipts queued    %llu\n", (unsigned long long)t.receiptsQueued);
  std::printf("  receipts sent      %llu\n", (unsigned long long)t.receiptsSent);
  std::printf("  receipts no rx     %llu\n", (unsigned long long)t.receiptsNoReceiver);
  std::printf("  receipts pending   %zu\n", receiptsPending);
  std::printf("  deliver_sm_resp    %llu\n", (unsigned long long)t.deliverSMResp);
  std::printf("  enquire_link       %llu\n", (unsigned long long)t.enquireLinks);
  std::printf("  unbind             %llu\n", (unsigned long long)t.unbinds);
  std::printf("  generic_nack sent  %llu\n", (unsigned long long)t.genericNacks);
  std::printf("  protocol errors    %llu\n", (unsigned long long)t.protocolErrors);
  std::printf("  slow consumers     %llu\n", (unsigned long long)t.slowConsumers);
  std::printf("  cpu                %.3f s", cpuSeconds);
  // Process CPU covers every thread, the accept loop included.
  if (submits > 0) std::printf(" (%.2f us per submit)", cpuSeconds * 1e6 / double(submits));
  std::printf("\n");
}

// Accepts until stopped, handing connections round robin to the workers.
void acceptLoop(int listenFd, SmscShared& shared, uint64_t endNs) {
  const int epollFd = epoll_create1(EPOLL_CLOEXEC);
  if (epollFd == -1 || !benchsmpp::epollSet(epollFd, listenFd, EPOLLIN, true)) {
    std::perror("fake-smsc: epoll");
    if (epollFd != -1) close(epollFd);
    return;
  }
  size_t next = 0;
  epoll_event ev;
  while (!benchsmpp::stopRequested() && (endNs == 0 || benchsmpp::nowNs() < endNs)) {
    const int n = epoll_wait(epollFd, &ev, 1, 100);
    if (n <= 0) continue;
    // Accepts every pending connection per wake; any failure ends the drain, and only unexpected
    // errors are printed.
    while (true) {
      const int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd == -1) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
          std::perror("fake-smsc: accept4");
        break;
      }
      const int one = 1;
      // Small response PDUs then leave without waiting on Nagle's algorithm.
      if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == -1) std::perror("fake-smsc: TCP_NODELAY");
      // With three workers, connections go to workers 0, 1, 2, 0 and so on.
      shared.workers[next++ % shared.workers.size()]->handOverConnection(fd);
    }
  }
  close(epollFd);
}

int runFakeSmsc(const std::vector<std::string>& args) {
  SmscShared shared;
  FakeOptions& o = shared.options;
  benchsmpp::OptionTable table(
      "fake-smsc",
      "A fake SMSC: accepts binds, answers every submit_sm/data_sm at once with a unique\n"
      "hexadecimal message id and, with --receipt-delay-ms, sends a DELIVRD receipt for\n"
      "submissions whose registered_delivery asks for one. Prints \"listening on <port>\"\n"
      "first and its totals at exit (SIGINT, SIGTERM or --duration).");
  table.addString("--address", &o.address, "IPv4 address to listen on (default 127.0.0.1)");
  table.addInt("--port", &o.port, "port to listen on; 0 picks a free one (default 0)");
  table.addInt("--receipt-delay-ms", &o.receiptDelayMs, "receipt delay in ms; -1 sends none (default -1)");
  table.addString("--system-id", &o.systemId, "system_id a bind must carry (default: any)");
  table.addString("--password", &o.password, "password a bind must carry (default: any)");
  table.addInt("--threads", &o.threads, "event-loop threads (default 1)");
  table.addDouble("--duration", &o.durationS, "stop after this many seconds; 0 runs until a signal (default 0)");
  table.addString("--tls-cert", &o.tlsCert, "PEM certificate: serve SMPP over TLS (with --tls-key)");
  table.addString("--tls-key", &o.tlsKey, "PEM key of --tls-cert");
  const int parsed = table.parse(args);
  if (parsed >= 0) return parsed;
  // Either TLS option alone is enough to build the context; makeServerContext reports what is
  // missing or wrong.
  if (!o.tlsCert.empty() || !o.tlsKey.empty()) {
    std::string tlsError;
    shared.tlsContext = tls::makeServerContext({o.tlsCert, o.tlsKey, ""}, tlsError);
    if (!shared.tlsContext) {
      std::fprintf(stderr, "fake-smsc: %s\n", tlsError.c_str());
      return 2;
    }
  }
  // Usage errors return 2 and failures at run time return 1.
  if (o.threads < 1 || o.threads > 256 || o.port < 0 || o.port > 65535 || o.durationS < 0) {
    std::fprintf(stderr, "fake-smsc: --threads must be 1..256, --port 0..65535, --duration >= 0\n");
    return 2;
  }

  benchsmpp::installStopSignals();
  std::string error;
  int port = 0;
  const int listenFd = benchsmpp::openListener(o.address, int(o.port), port, error);
  if (listenFd == -1) {
    std::fprintf(stderr, "fake-smsc: cannot listen on %s:%lld: %s\n", o.address.c_str(), o.port, error.c_str());
    return 1;
  }
  for (int i = 0; i < int(o.threads); ++i) {
    shared.workers.push_back(std::make_unique<SmscWorker>(shared, i));
    if (!shared.workers.back()->init(error)) {
      std::fprintf(stderr, "fake-smsc: %s\n", error.c_str());
      close(listenFd);
      return 1;
    }
  }
  // Printed and flushed only once the listener and every worker are ready, so a caller reading
  // stdout can connect at once.
  std::printf("listening on %d\n", port);
  std::fflush(stdout);

  const uint64_t startNs = benchsmpp::nowNs();
  const double cpuStart = benchsmpp::processCpuSeconds();
  std::vector<std::thread> threads;
  for (auto& w : shared.workers) threads.emplace_back([&w] { w->run(); });
  // The accept loop runs on the main thread; --duration 2.5 sets the end 2500000000 ns after
  // start.
  acceptLoop(listenFd, shared, o.durationS > 0 ? startNs + uint64_t(o.durationS * 1e9) : 0);
  // Requested here so the workers stop however the accept loop ended, by signal or by duration.
  benchsmpp::requestStop();
  for (auto& t : threads) t.join();
  close(listenFd);

  // Totals are read only after every worker has joined, so no thread still writes them.
  Totals all;
  size_t pending = 0;
  for (auto& w : shared.workers) {
    all.add(w->totals());
    pending += w->receiptsPending();
  }
  printTotals(all, double(benchsmpp::nowNs() - startNs) / 1e9, benchsmpp::processCpuSeconds() - cpuStart, pending);
  return 0;
}

BenchRegistration reg({"fake-smsc", "fake SMSC: answers binds and submits at once, optional receipts", runFakeSmsc});

}  // namespace
