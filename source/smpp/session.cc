/*
 * Runs one SMPP connection over a socket wrapper. On the receive path, a growable buffer is
 * filled, PDUs are framed with extractFrame, and each received header updates bind state, counters
 * and the table of outstanding requests. On the send path, a header is encoded and written
 * together with the body, or appended to an output queue that flushOutput drains within a byte
 * budget per call. While a SendBatch is open on a thread, each session's PDUs are queued, and the
 * batch flushes every session it touched when it is destroyed. timedCheck and nextDeadlineUs apply
 * the same supervision rules: response timeout, close time, handshake deadline and idle
 * enquire_link probing.
 */
#include "smpp/session.h"

#include "smpp/smpp_socket_tls.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

using namespace SMPP;

namespace {

// Process-wide counter that gives each session a distinct id, starting at 1.
std::atomic<uint64_t> sessionCounter{0};

}  // namespace

// Default behaviour: nothing is sent, and the result only reports whether hasPendingWork sees work
// left.
bool Session::deliverPending(uint64_t /*nowUs*/, bool& sent) {
  sent = false;
  return hasPendingWork();
}

// ---------------------------------------------------------------------------
// SMPPSession: construction, socket ownership

SMPPSession::SMPPSession(Clock& clock, int fd, bool ownsFd, bool trace)
    : clock_(clock),
      id_(++sessionCounter),
      trace_(trace),
      receive_(new uint8_t[kInitialReceiveBytes]),
      receiveCapacity_(kInitialReceiveBytes) {
  // An fd of -1 builds a session with no socket; attach can supply one later.
  if (fd != -1) attach(std::make_unique<SMPPSocketUnencrypted>(fd), ownsFd);
}

SMPPSession::~SMPPSession() {
  // A session destroyed while still bound is traced as aborted. attachedFd_ is used because
  // closeSocketNow may already have set fd_ to -1.
  if (bindState() != kUnbound && traceOn()) {
    char text[64];
    snprintf(text, sizeof text, "session aborted (fd=%d)", attachedFd_);
    logCommand(*this, text, "--");
  }
  closeSocketNow();
}

void SMPPSession::attach(std::unique_ptr<SMPPSocket> socket, bool ownsFd) {
  // Re-attaching a new wrapper around the same fd detaches the old wrapper without closing the fd;
  // any other replacement closes the current socket first.
  if (socket && fd_ != -1 && socket->fd() == fd_) {
    if (socket_) socket_->detach();
  } else {
    closeSocketNow();
  }
  socket_ = std::move(socket);
  fd_ = socket_ ? socket_->fd() : -1;
  attachedFd_ = fd_;
  ownsFd_ = ownsFd;
  // The handshake deadline is armed only for an encrypted socket that is still handshaking;
  // timedCheck enforces it and fillReceiveBuffer clears it.
  transportState_ = socket_ && socket_->encrypted();
  transportAnnounced_ = false;
  handshakeDeadlineUs_ = 0;
  if (transportState_ && socket_->handshaking()) {
    handshakeDeadlineUs_ = clock_.nowUs() + SMPPSocketTLS::kHandshakeDeadlineUs;
  }
}

void SMPPSession::closeSocket() {
  closeSocketNow();
}

void SMPPSession::closeSocketNow() {
  // The fd is closed only when owned. Queued output is dropped because with fd_ at -1 nothing more
  // can be written, and unsent_ then reads 0 for other threads.
  if (fd_ != -1 && ownsFd_) ::close(fd_);
  if (socket_) socket_->detach();
  fd_ = -1;
  output_.clear();
  unsent_.store(0, std::memory_order_relaxed);
}

void SMPPSession::setSystemId(const std::string& systemId) {
  // Copies at most sizeof systemId_ - 1 octets and always terminates the string, so a longer id is
  // cut short.
  size_t n = systemId.size() < sizeof systemId_ - 1 ? systemId.size() : sizeof systemId_ - 1;
  std::memcpy(systemId_, systemId.data(), n);
  systemId_[n] = '\0';
}

// The counter keeps rising; the modulo plus one maps it into 1..0x7FFFFFFF. Counter 0 gives 1,
// 0x7FFFFFFE gives 0x7FFFFFFF, and 0x7FFFFFFF wraps back to 1.
uint32_t SMPPSession::nextSequence() {
  // SMPP sequence numbers run 1 .. 0x7FFFFFFF.
  return nextSequence_.fetch_add(1, std::memory_order_relaxed) % 0x7FFFFFFFu + 1;
}

// ---------------------------------------------------------------------------
// Trace

bool SMPPSession::traceOn() const {
  return trace_.load(std::memory_order_relaxed);
}

// Short bind label for traces; an unbound session, or any other state, shows "-".
const char* SMPPSession::traceBindType() const {
  switch (bindState()) {
    case kBoundTransceiver: return "TRX";
    case kBoundTransmitter: return "TX";
    case kBoundReceiver: return "RX";
    default: return "-";
  }
}

void SMPPSession::tracePDU(const PDUHeader& h, uint32_t lengthValue, const char* direction) {
  char text[128];
  formatPDUTrace(text, sizeof text, lengthValue, h.commandId, h.commandStatus, h.sequenceNumber);
  logCommand(*this, text, direction);
}

// ---------------------------------------------------------------------------
// Receive path

void SMPPSession::fillReceiveBuffer() {
  // Without a socket the session can never receive, so it is marked dead rather than polled again.
  if (!socket_) {
    markDead();
    return;
  }
  if (start_ > 0) {
    // Only a partial frame is left once the complete ones were handled.
    size_t left = end_ - start_;
    // Compacting to offset 0 keeps the partial frame contiguous and frees the space in front of it
    // for the next read.
    if (left > 0) std::memmove(receive_.get(), receive_.get() + start_, left);
    start_ = 0;
    end_ = left;
  }
  // If the buffer is full and cannot grow, because the limit is reached or allocation failed,
  // nothing is read this round and the partial frame stays as it is.
  if (end_ == receiveCapacity_ && !growReceiveBuffer()) return;
  size_t space = receiveCapacity_ - end_;
  // before marks where this read's octets begin, so they can be handed to onTransportEstablished.
  size_t before = end_;
  ssize_t n = socket_->receive(receive_.get() + end_, space);
  if (n > 0) end_ += static_cast<size_t>(n);
  // The first read after the handshake ends announces the transport exactly once and drops the
  // handshake deadline. A false return from the hook kills the session.
  if (transportState_ && !transportAnnounced_ && !socket_->handshaking()) {
    transportAnnounced_ = true;
    handshakeDeadlineUs_ = 0;
    if (!onTransportEstablished(receive_.get() + before, end_ - before)) {
      markDead();
      return;
    }
    // Output queued while the handshake ran (an outbound bind) can go now.
    if (unsent_.load(std::memory_order_relaxed) != 0) flushOutput();
  }
  // A read of 0 is an orderly close by the peer, and -EAGAIN just means no data yet. Any other
  // negative value kills the session.
  if (n == 0) {
    peerClosed_ = true;
    markDead();
  } else if (n < 0 && n != -EAGAIN) {
    // A failure before the transport was announced is reported as a failed handshake, with the
    // peer's address.
    if (transportState_ && !transportAnnounced_) {
      logApplication(INFO, this, component_, "receivePDU", "TLS handshake with %s:%d failed: %s",
                     peerIP_.c_str(), peerPort_, socket_->failureText().c_str());
    }
    markDead();
  }
}

// A full buffer doubles, up to kReceiveBufferSize; before a bind up to
// kUnboundReceiveBytes only, so connections that never bind hold little.
bool SMPPSession::growReceiveBuffer() {
  // For example, an unbound session doubles its buffer only up to kUnboundReceiveBytes, while a
  // bound one may reach 1048576 octets.
  size_t limit = bindState() == kUnbound ? kUnboundReceiveBytes : kReceiveBufferSize;
  if (receiveCapacity_ >= limit) return false;
  size_t grown = receiveCapacity_ * 2 < limit ? receiveCapacity_ * 2 : limit;
  // With nothrow, an allocation failure refuses growth instead of throwing out of the receive
  // path. Only the first end_ octets are copied, since start_ is 0 after compaction.
  std::unique_ptr<uint8_t[]> bigger(new (std::nothrow) uint8_t[grown]);
  if (!bigger) return false;
  if (end_ > 0) std::memcpy(bigger.get(), receive_.get(), end_);
  receive_ = std::move(bigger);
  receiveCapacity_ = grown;
  return true;
}

bool SMPPSession::extractPDU() {
  if (isDead()) return false;
  // Framing starts at start_, and the header is decoded into header_, which notePDUReceived and
  // the handlers read afterwards.
  FrameResult r = extractFrame(receive_.get() + start_, end_ - start_, header_);
  if (r == FrameResult::NeedMore) return false;
  if (r == FrameResult::Invalid) {
    logApplication(WARNING, this, component_, "receivePDU",
                   "Invalid command_length %u from %s:%d - closing session", header_.commandLength,
                   peerIP_.c_str(), peerPort_);
    // The whole buffered stream is discarded, because after a bad length no later frame boundary
    // can be found. onFramingError decides how the session winds down.
    start_ = end_ = 0;
    onFramingError();
    return false;
  }
  // body_ points into the receive buffer and stays valid only until the next fillReceiveBuffer
  // moves or replaces the data.
  body_ = receive_.get() + start_ + kHeaderLength;
  start_ += header_.commandLength;
  // When the buffer held exactly whole frames, both offsets reset, so the next fill needs no move.
  if (start_ == end_) start_ = end_ = 0;
  return true;
}

bool SMPPSession::receivePDU() {
  // Buffered frames are handed out before any read, so a read that brought several PDUs yields
  // them one per call. Each call makes at most one socket read.
  if (extractPDU()) return true;
  if (isDead()) return false;
  fillReceiveBuffer();
  return extractPDU();
}

void SMPPSession::notePDUReceived(uint64_t nowUs) {
  receivedCount_.fetch_add(1, std::memory_order_relaxed);
  // Received PDUs trace their full command_length; sent ones trace only the body length.
  if (traceOn()) tracePDU(header_, header_.commandLength, ">>");
  switch (header_.commandId) {
    case ENQUIRE_LINK_RESP:
      // An answer to the probe clears the pending enquire_link, so timedCheck does not escalate to
      // an unbind.
      enquireLinkSentUs_ = 0;
      break;
    case SUBMIT_SM_RESP:
      submitRespTimeUs_.exchange(nowUs);
      submitRespCount_.fetch_add(1);
      break;
    case BIND_TRANSMITTER_RESP:
      // Only successful bind answers change the bind state; a refusal leaves it as it was.
      if (header_.commandStatus == ESME_ROK) setBindState(kBoundTransmitter);
      break;
    case BIND_TRANSCEIVER_RESP:
      if (header_.commandStatus == ESME_ROK) setBindState(kBoundTransceiver);
      break;
    case BIND_RECEIVER_RESP:
      if (header_.commandStatus == ESME_ROK) setBindState(kBoundReceiver);
      break;
    default:
      break;
  }
  // Any response, generic_nack included, removes its sequence from the outstanding table. An
  // unknown sequence is simply ignored.
  if ((header_.commandId & kResponseBit) != 0) retireOutstanding(header_.sequenceNumber);
  // Every received PDU counts as activity and pushes back the next enquire_link probe.
  lastActivityUs_ = nowUs;
  if (logEnabled(FINE)) logBufferState();
}

void SMPPSession::noteSubmitReceived(uint64_t nowUs) {
  // Counts a submit received from the peer; queuePDU counts the submits this session sends.
  submitTimeUs_.exchange(nowUs);
  submitCount_.fetch_add(1);
}

// ---------------------------------------------------------------------------
// Send path

bool SMPPSession::sendPDU(uint32_t sequence, uint32_t commandId, uint32_t status,
                          const uint8_t* body, uint32_t bodyLength) {
  bool accepted = queuePDU(sequence, commandId, status, body, bodyLength);
  // An answer counts as given whether or not it could be queued, and only
  // once queued when it could: whoever reads 0 also sees it in the output.
  if (commandId == SUBMIT_SM_RESP || commandId == DATA_SM_RESP) {
    // After a framing error the session closes once nothing is owed: the
    // last answer, from whatever thread, tells the loop.
    if (answersOwed_.fetch_sub(1, std::memory_order_acq_rel) == 1 && !takesInput()) {
      onLoopAttention();
    }
  }
  return accepted;
}

bool SMPPSession::queuePDU(uint32_t sequence, uint32_t commandId, uint32_t status,
                           const uint8_t* body, uint32_t bodyLength) {
  // A body larger than the session buffer, or a nonzero length with no data, is refused before
  // anything is counted or traced.
  if (bodyLength > kBodyBufferSize || (bodyLength > 0 && body == nullptr)) return false;
  if (!socket_ || isDead()) return false;
  // The deliver and submit counters and times are updated when the PDU is offered, even if enqueue
  // then refuses it.
  if (commandId == DELIVER_SM || commandId == SUBMIT_SM) {
    uint64_t now = clock_.nowUs();
    if (commandId == DELIVER_SM) {
      deliverTimeUs_.exchange(now);
      deliverCount_.fetch_add(1);
    } else {
      submitTimeUs_.exchange(now);
      submitCount_.fetch_add(1);
    }
  }
  if (traceOn()) {
    // The trace header carries the full command_length but prints bodyLength, which is 0 for an
    // enquire_link.
    PDUHeader h{bodyLength + kHeaderLength, commandId, status, sequence};
    tracePDU(h, bodyLength, "<<");
  }
  // The header lives on the stack, so enqueue must either write it or copy its unsent part into
  // output_ before returning.
  uint8_t header[kHeaderLength];
  encodeHeader(header, bodyLength, commandId, status, sequence);
  return enqueue(header, kHeaderLength, body, bodyLength);
}

bool SMPPSession::sendRaw(const uint8_t* data, size_t length) {
  return enqueue(data, length, nullptr, 0);
}

// Writes directly when nothing is queued (the common case: no copy), and
// queues whatever the socket did not take. When output is already queued the
// new PDU goes behind it untouched; the owning loop flushes. All or nothing:
// a PDU is either accepted whole or not at all.
bool SMPPSession::enqueue(const uint8_t* header, size_t headerLength, const uint8_t* body,
                                size_t bodyLength) {
  if (!socket_ || fd_ == -1 || isDead()) return false;
  size_t total = headerLength + bodyLength;
  SendBatch* batch = SendBatch::current();
  // batch_ records which batch already holds this session, so a session joins a batch at most
  // once.
  if (batch != nullptr && batch_ != batch) {
    // First PDU for this session in the thread's batch: the batch must hold
    // the session to flush it later; a session not owned by a shared_ptr
    // (tests, stack objects) is written at once instead.
    std::shared_ptr<SMPPSession> self = weak_from_this().lock();
    // A session whose batch_ already points at another batch is not added here, and below it
    // writes directly unless output is already queued.
    if (self && batch_ == nullptr) {
      batch_ = batch;
      batch->touched_.push_back(std::move(self));
    }
  }
  // Queueing behind pending output keeps PDUs in order. Inside this session's batch every PDU is
  // queued and flushed when the batch ends.
  if (!output_.empty() || (batch != nullptr && batch_ == batch)) {
    // The new PDU is counted too, so the queue never grows past kSlowConsumerBytes. Exceeding it
    // drops everything queued and marks the session dead.
    if (output_.size() + total > kSlowConsumerBytes) {
      logApplication(WARNING, this, component_, "sendPDU",
                     "Slow consumer %s:%d/%s - %zu bytes unsent, closing session (fd=%d)",
                     peerIP_.c_str(), peerPort_, systemId_, output_.size(), fd_);
      markDead();
      output_.clear();
      unsent_.store(0, std::memory_order_relaxed);
      onLoopAttention();
      return false;
    }
    if (!output_.append(header, headerLength, body, bodyLength)) return false;
    // unsent_ mirrors output_.size() for readers on other threads.
    unsent_.store(output_.size(), std::memory_order_relaxed);
    return true;
  }

  struct iovec iov[2] = {{const_cast<uint8_t*>(header), headerLength},
                         {const_cast<uint8_t*>(body), bodyLength}};
  // One gathered write sends the header and body without first copying them into a single buffer.
  ssize_t n = socket_->sendVector(iov, bodyLength > 0 ? 2 : 1);
  if (n < 0 && n != -EAGAIN) {
    sendFailed(static_cast<int>(-n));
    return false;
  }
  // A zero write after fd_ has become -1 refuses the PDU. While fd_ is still set, a zero write
  // queues the whole PDU below.
  if (n == 0 && fd_ == -1) return false;
  size_t sent = n > 0 ? static_cast<size_t>(n) : 0;
  if (sent == total) return true;
  bool stored;
  // Only the unsent tail is queued. With a 16-octet header and a 4-octet body, 10 octets sent
  // queues the last 6 header octets plus the body, and 18 sent queues the body's last 2 octets.
  if (sent < headerLength) {
    stored = output_.append(header + sent, headerLength - sent, body, bodyLength);
  } else {
    stored = output_.append(body + (sent - headerLength), total - sent);
  }
  if (!stored) {
    // Part of the PDU may be on the wire already; the stream cannot continue.
    if (sent > 0) markDead();
    onLoopAttention();
    return false;
  }
  unsent_.store(output_.size(), std::memory_order_relaxed);
  // The loop is told about the queued remainder, which flushOutput drains later.
  onLoopAttention();
  return true;
}

void SMPPSession::sendFailed(int err) {
  // Only errors that isDeadSocketError classes as fatal kill the session; the loop is told either
  // way.
  if (isDeadSocketError(err)) markDead();
  onLoopAttention();
  printf("socket send failed (fd=%d;errno=%d)\n", fd_, err);
  fprintf(stderr, "socket send failed: %s\n", strerror(err));
}

namespace {
// The outermost batch open on this thread, or null when there is none.
thread_local SMPP::SendBatch* openBatch = nullptr;
}

namespace SMPP {

// The list's storage is kept per thread, so a pass allocates nothing.
thread_local std::vector<std::shared_ptr<SMPPSession>> spareTouched;

// Only the outermost batch on a thread registers itself; nested ones do nothing, so their PDUs
// join the outer batch and flush when it ends. It borrows the thread's spare vector so the
// capacity is reused.
SendBatch::SendBatch() : outer_(openBatch == nullptr) {
  if (!outer_) return;
  openBatch = this;
  touched_.swap(spareTouched);
}

SendBatch::~SendBatch() {
  if (!outer_) return;
  openBatch = nullptr;
  // batch_ is cleared before flushing, so later sends by this session write directly again.
  for (auto& session : touched_) {
    session->batch_ = nullptr;
    session->flushOutput();
  }
  touched_.clear();
  // Clearing releases the sessions, and the emptied vector returns to the thread's spare with its
  // capacity kept.
  spareTouched.swap(touched_);
}

SendBatch* SendBatch::current() { return openBatch; }

}  // namespace SMPP

bool SMPPSession::flushOutput() {
  // On an encrypted transport the socket first gets its own writable turn. A result of 0 or a hard
  // error kills the session and drops the queue.
  if (transportState_ && socket_ && fd_ != -1) {
    ssize_t r = socket_->onWritable();
    if (r == 0 || (r < 0 && r != -EAGAIN)) {
      markDead();
      output_.clear();
      unsent_.store(0, std::memory_order_relaxed);
      return false;
    }
  }
  // The budget caps what one flush writes, so one busy session cannot hold up the loop; the rest
  // waits for the next call.
  size_t budget = kMaxWritePerFlush;
  while (!output_.empty() && budget > 0) {
    if (!socket_ || fd_ == -1 || isDead()) break;
    size_t chunk = output_.size() < budget ? output_.size() : budget;
    ssize_t n = socket_->send(output_.data(), chunk);
    if (n == -EAGAIN) break;
    if (n <= 0) {
      // The queued stream can no longer be delivered whole.
      if (n < 0) sendFailed(static_cast<int>(-n));
      markDead();
      output_.clear();
      break;
    }
    // consume drops the written prefix, so a short write leaves the rest at the front for the next
    // send.
    output_.consume(static_cast<size_t>(n));
    budget -= static_cast<size_t>(n);
  }
  unsent_.store(output_.size(), std::memory_order_relaxed);
  // Output still queued, or a dead session, needs the loop again, either for another flush or to
  // close.
  if (!output_.empty() || isDead()) onLoopAttention();
  return !isDead();
}

// ---------------------------------------------------------------------------
// Outstanding requests

void SMPPSession::addOutstanding(uint32_t sequence, uint64_t sentUs) {
  // put replaces the send time if the sequence is already outstanding. The atomic size lets
  // outstandingCount be read without touching the table.
  outstanding_.put(sequence, sentUs);
  outstandingSize_.store(outstanding_.size(), std::memory_order_relaxed);
}

bool SMPPSession::retireOutstanding(uint32_t sequence) {
  bool found = outstanding_.take(sequence);
  outstandingSize_.store(outstanding_.size(), std::memory_order_relaxed);
  return found;
}

size_t SMPPSession::outstandingCount() const {
  return outstandingSize_.load(std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Supervision

bool SMPPSession::timedCheck() {
  uint64_t now = clock_.nowUs();
  // A dead or socketless session is closed here. Each closing condition below also returns true.
  if (isDead() || fd_ == -1) {
    logApplication(INFO, this, component_, "timedCheck", "Session dead (line:%d)", __LINE__);
    closeSocket();
    markDead();
    return true;
  }

  if (!outstanding_.empty()) {
    // responseTimeoutS_ is in seconds, so 30 becomes 30000000 µs. The now > timeoutUs guard keeps
    // now - timeoutUs from underflowing.
    uint64_t timeoutUs = uint64_t(responseTimeoutS_) * 1000000;
    if (!outstanding_.empty() && now > timeoutUs) {
      // Only the entry with the lowest sequence is checked. If it was sent at 1000000 µs with a 30
      // s timeout, the session closes once now passes 31000000.
      uint64_t oldest = outstanding_.front().second;
      uint64_t allowed = now - timeoutUs;
      if (oldest < allowed) {
        logApplication(INFO, this, component_, "isPDUResponseMissing",
                       "oldest=%llu allowed=%llu diff=%llu", (unsigned long long)oldest,
                       (unsigned long long)allowed, (unsigned long long)(allowed - oldest));
        // Every outstanding entry is logged before closing, to show what went unanswered.
        for (const auto& [seq, t] : outstanding_) {
          logApplication(INFO, this, component_, "isPDUResponseMissing", "seqno=%llu t=%llu",
                         (unsigned long long)seq, (unsigned long long)t);
        }
        logApplication(WARNING, this, component_, "timedCheck",
                       "PDU response not received - closing session (line:%d)", __LINE__);
        return true;
      }
    }
  }

  // closingTimeUs_ is set when an unbind is sent, and the session closes at that time whether or
  // not the unbind is answered.
  if (closingTimeUs_ != 0 && now >= closingTimeUs_) {
    logApplication(INFO, this, component_, "timedCheck", "Due to close (line:%d)", __LINE__);
    return true;
  }

  if (handshakeDeadlineUs_ != 0) {
    // If the handshake ended without a read announcing it, the deadline is simply dropped.
    if (!socket_->handshaking()) {
      handshakeDeadlineUs_ = 0;
    } else if (now >= handshakeDeadlineUs_) {
      logApplication(WARNING, this, component_, "timedCheck",
                     "TLS handshake with %s:%d not completed within %d s - closing session",
                     peerIP_.c_str(), peerPort_,
                     static_cast<int>(SMPPSocketTLS::kHandshakeDeadlineUs / 1000000));
      return true;
    }
  }

  uint64_t intervalUs = uint64_t(enquireLinkIntervalS_) * 1000000;
  // After enquireLinkIntervalS_ with no received PDU, an enquire_link is sent. If no answer
  // arrives within kEnquireLinkAnswerUs, an unbind follows, and kUnbindGraceUs is allowed before
  // closing. A zero interval, or no PDU received yet, disables probing.
  if (lastActivityUs_ != 0 && intervalUs != 0 && now > lastActivityUs_ + intervalUs) {
    if (enquireLinkSentUs_ == 0) {
      sendPDU(nextSequence(), ENQUIRE_LINK, ESME_ROK, nullptr, 0);
      enquireLinkSentUs_ = now;
      closingTimeUs_ = 0;
    } else if (closingTimeUs_ == 0 && now >= enquireLinkSentUs_ + kEnquireLinkAnswerUs) {
      sendPDU(nextSequence(), UNBIND, ESME_ROK, nullptr, 0);
      closingTimeUs_ = now + kUnbindGraceUs;
    }
  }
  // Subclass checks run only when no common check closed the session, and their result is
  // returned.
  return onTimedCheck();
}

// Mirrors the checks of timedCheck: the first microsecond at which one of
// them holds.
uint64_t SMPPSession::nextDeadlineUs() const {
  // Returning 1 asks for an immediate timedCheck, which will close the session.
  if (isDead() || fd_ == -1) return 1;
  uint64_t next = UINT64_MAX;
  if (!outstanding_.empty()) {
    // The +1 matches the strict test in timedCheck: sent at 1000000 with a 30 s timeout, the first
    // closing microsecond is 31000001.
    next = outstanding_.front().second + uint64_t(responseTimeoutS_) * 1000000 + 1;
  }
  if (closingTimeUs_ != 0) next = std::min(next, closingTimeUs_);
  if (handshakeDeadlineUs_ != 0) next = std::min(next, handshakeDeadlineUs_);
  uint64_t intervalUs = uint64_t(enquireLinkIntervalS_) * 1000000;
  if (lastActivityUs_ != 0 && intervalUs != 0) {
    uint64_t idle = lastActivityUs_ + intervalUs + 1;
    if (enquireLinkSentUs_ == 0) {
      next = std::min(next, idle);
    } else if (closingTimeUs_ == 0) {
      // After a probe the next step is the unbind, due at the later of idle expiry and probe time
      // plus kEnquireLinkAnswerUs, which mirrors both conditions in timedCheck.
      next = std::min(next, std::max(idle, enquireLinkSentUs_ + kEnquireLinkAnswerUs));
    }
  }
  // UINT64_MAX means nothing is scheduled.
  return next;
}

void SMPPSession::printStats() {
  logApplication(INFO, this, component_, "printStats", "%12s SubmitSM count: %d", systemId_,
                 (int)submitCount_.load());
  logApplication(INFO, this, component_, "printStats", "%12s DeliverSM count: %d", systemId_,
                 (int)deliverCount_.load());
  logBufferState();
}

void SMPPSession::logBufferState() {
  if (!logEnabled(FINE)) return;
  size_t available = socket_ ? socket_->bytesAvailable() : 0;
  size_t buffered = end_ - start_;
  // Nothing is logged when neither the socket nor the buffer holds data.
  if (available == 0 && buffered == 0) return;
  char hex[16 * 3 + 1];
  size_t shown = buffered < 16 ? buffered : 16;
  // At most the first 16 buffered octets are shown, three characters each, which exactly fills hex
  // with its terminator.
  for (size_t i = 0; i < shown; ++i) snprintf(hex + 3 * i, 4, "%02x ", receive_[start_ + i]);
  hex[3 * shown] = '\0';
  logApplication(FINE, this, component_, "logBufferState",
                 "%d %s:%d/%s bytes_to_read=%ld; buffer_socket_idx=%d; buffer: %s", (int)id_,
                 peerIP_.c_str(), peerPort_, systemId_, (long)available, (int)buffered, hex);
}

// ---------------------------------------------------------------------------
// SMPPSessionClient

SMPPSessionClient::SMPPSessionClient(Clock& clock, int fd, bool ownsFd, bool trace)
    : SMPPSession(clock, fd, ownsFd, trace) {}

