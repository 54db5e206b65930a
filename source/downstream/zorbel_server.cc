#include "downstream/zorbel_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/log.h"
#include "runtime/net_address.h"
#include "runtime/signals.h"
#include "smpp/smpp_socket_tls.h"

namespace {

// Delivery rounds within one pass. Each round hands at most one deliver_sm
// per ESME; the cap keeps a deep queue from holding the loop away from
// reading and accepting (what remains goes out on the next pass).
constexpr int kMaxDeliveryRounds = 256;

// Errors of accept that concern only the connection being accepted: Linux
// reports a peer's early reset or a network error pending on the new socket
// through accept itself. They must not end the service.
bool isConnectionAcceptError(int err) {
  switch (err) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

// Out of descriptors or memory: stop accepting for this pass, keep serving.
bool isResourceAcceptError(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

bool hasBindToDeliver(const SMPPSession& s) {
  uint32_t state = s.bindState();
  return s.systemId()[0] != '\0' && s.takesInput() &&
         (state == SMPP::kBoundTransceiver || state == SMPP::kBoundReceiver);
}

}  // namespace

ZorbelServer::ZorbelServer(Clock& clock, IPWhitelist& whitelist, SessionFactory factory)
    : clock_(clock),
      loopClock_(clock),
      whitelist_(whitelist),
      factory_(std::move(factory)),
      screener_(clock, whitelist, this),
      stop_(&stopRequested),
      loop_(loopClock_) {}

ZorbelServer::~ZorbelServer() {
  answers_->detach();
  finish();
}

// ---------------------------------------------------------------------------
// Listening

int ZorbelServer::dolisten(int port) {
  const char* step = "";
  int bound = 0;
  // Connections arrive in bursts when ESMEs reconnect after an outage: the
  // backlog holds them all until the next pass accepts them.
  int fd = net::openTcpListener(listenAddress_, port == kAnyPort ? 0 : port, kListenBacklog, step,
                                bound);
  if (fd == -1) {
    int err = errno;
    if (std::strcmp(step, "setsockopt") == 0) {
      // A listener whose options cannot be set cannot be relied on.
      perror("setsockopt() failed");
      exit(-1);
    }
    fprintf(stderr, "ERROR on %s: %s\n", step, strerror(err));
    errno = err;
    return -1;
  }
  logApplication(INFO, this, component_, "dolisten", "r=%d listensockfd=%d", 0, fd);
  return fd;
}

bool ZorbelServer::watch(int fd, uint32_t events, std::function<void(uint32_t)> callback) {
  if (!loop_.addFile(fd, events, std::move(callback))) {
    logApplication(WARNING, this, component_, "run", "epoll_ctl(%d) failed for %d: %s",
                   EPOLL_CTL_ADD, fd, strerror(errno));
    return false;
  }
  return true;
}

bool ZorbelServer::start(int smppPort) {
  fatal_ = false;
  smppPort_ = smppPort;
  if (!loop_.ok()) {
    perror("epoll_create1() failed");
    return false;
  }
  if (!started_) {
    // The waker is consumed before the pass's work drains what woke it (see
    // runPass); the mailbox names the sessions to look at.
    if (waker_ && waker_->fd() != -1 &&
        !watch(waker_->fd(), EPOLLIN, [this](uint32_t) { waker_->consume(); })) {
      return false;
    }
    if (attention_->fd() != -1 &&
        !watch(attention_->fd(), EPOLLIN, [this](uint32_t) { serveMailbox(); })) {
      return false;
    }
    started_ = true;
  }
  if (smppPort != 0) {
    listenFd_ = dolisten(smppPort);
    if (listenFd_ == -1) {
      // Goes to the application log too: under a supervisor standard error
      // may be lost, and the operator needs the port to find the culprit.
      logApplication(SEVERE, this, component_, "run", "Failed to listen on SMPP port %d (%s): %s",
                     smppPort, net::joinHostPort(listenAddress_, smppPort).c_str(),
                     strerror(errno));
      return false;
    }
    struct sockaddr_storage bound {};
    socklen_t len = sizeof bound;
    if (getsockname(listenFd_, reinterpret_cast<struct sockaddr*>(&bound), &len) == 0) {
      net::formatSocketAddress(reinterpret_cast<struct sockaddr*>(&bound), len, &boundPort_);
    }
    if (smppPort == kAnyPort) smppPort_ = boundPort_;
    logApplication(INFO, this, component_, "run",
                   "Listening for SMPP on port %d (listensockfdSMPP=%d) address %s", smppPort_,
                   listenFd_, listenAddress_.c_str());
    logApplication(INFO, this, component_, "run", "Max connections per IP address: %d",
                   screener_.maxConnectionsPerIP());
    {
      std::lock_guard<std::mutex> guard(whitelist_.whitelistLock);
      for (const std::string& entry : whitelist_.ipWhitelist) {
        logApplication(INFO, this, component_, "run", "IP whitelist (do not block): [%s]",
                       entry.c_str());
      }
    }
    if (!watch(listenFd_, EPOLLIN, [this](uint32_t) { acceptConnections(listenFd_, false); })) {
      return false;
    }
    maxFd_ = std::max(maxFd_, listenFd_);
  }
  if (tlsPort_ != 0 && !startTlsListener()) return false;
  return true;
}

bool ZorbelServer::run(int smppPort, bool deliverEnabled) {
  installSignalHandlers();
  bool listened = start(smppPort);
  if (listened) {
    while (runPass(deliverEnabled)) {
    }
  }
  bool broken = !listened || fatal_;
  finish();
  return !broken;
}

void ZorbelServer::finish() {
  while (!active_.empty()) closeSession(active_.back().fd);
  bool wasListening = listenFd_ != -1;
  for (int* fd : {&tlsListenFd_, &listenFd_}) {
    if (*fd == -1) continue;
    loop_.removeFile(*fd);
    ::close(*fd);
    *fd = -1;
  }
  tlsBoundPort_ = 0;
  maxFd_ = -1;
  boundPort_ = 0;
  if (wasListening) {
    logApplication(INFO, this, component_, "run", "No longer listening on port %d", smppPort_);
  }
}

bool ZorbelServer::startTlsListener() {
  if (!tlsContext_ || !tlsContext_->current()) {
    logApplication(SEVERE, this, component_, "run", "SMPP over TLS has no certificate loaded");
    return false;
  }
  tlsListenFd_ = dolisten(tlsPort_);
  if (tlsListenFd_ == -1) {
    logApplication(SEVERE, this, component_, "run",
                   "Failed to listen on SMPP TLS port %d (%s): %s", tlsPort_,
                   net::joinHostPort(listenAddress_, tlsPort_).c_str(), strerror(errno));
    return false;
  }
  struct sockaddr_storage bound {};
  socklen_t len = sizeof bound;
  if (getsockname(tlsListenFd_, reinterpret_cast<struct sockaddr*>(&bound), &len) == 0) {
    net::formatSocketAddress(reinterpret_cast<struct sockaddr*>(&bound), len, &tlsBoundPort_);
  }
  logApplication(INFO, this, component_, "run",
                 "Listening for SMPP over TLS on port %d (listensockfdTLS=%d) address %s",
                 tlsBoundPort_, tlsListenFd_, listenAddress_.c_str());
  seenHangups_ = hangupGeneration.load(std::memory_order_relaxed);
  if (!watch(tlsListenFd_, EPOLLIN, [this](uint32_t) { acceptConnections(tlsListenFd_, true); })) {
    return false;
  }
  maxFd_ = std::max(maxFd_, tlsListenFd_);
  return true;
}

// TLS sessions whose transport held decrypted input after they were served
// are run again as if readable: their descriptor will not signal it.
bool ZorbelServer::serveBufferedInput() {
  if (buffered_.empty()) return false;
  buffering_.swap(buffered_);
  for (const auto& [fd, id] : buffering_) {
    Active* a = activeAt(fd, id);
    if (a == nullptr || !a->session->hasBufferedInput() || !a->session->wantsRead()) continue;
    if (a->session->run()) {
      closeSession(fd);
      continue;
    }
    settle(*a);
  }
  buffering_.clear();
  return !buffered_.empty();
}

// ---------------------------------------------------------------------------
// The pass

bool ZorbelServer::runPass(bool deliverEnabled) {
  if (stop_->load(std::memory_order_relaxed) || fatal_ || !started_) return false;
  passes_.fetch_add(1, std::memory_order_relaxed);

  loop_.wait(waitMs_);
  bool again = false;
  servedWritable_ = false;
  {
    // Everything this pass sends (answers, receipts, submissions forwarded
    // upstream) leaves in one write per peer when the pass ends.
    SMPP::SendBatch batch;
    loopClock_.refresh();
    // The mailbox, new connections, ready sessions, due deadlines. The
    // waker is consumed here, before the work below drains what woke it: a
    // wake-up that comes later wakes the next wait.
    loop_.dispatch();
    for (const auto& drain : passWork_) drain();
    int rounds = 0;
    do {
      again = false;
      loopClock_.refresh();
      if (deliverEnabled && (!deliveryGate_ || deliveryGate_())) {
        uint64_t now = loopClock_.nowUs();
        if (deliveryDirty_ || now - lastRebuildUs_ >= kDeliveryMapRebuildUs) rebuildDeliveryMap(now);
        again = deliveryPass();
      }
    } while (again && ++rounds < kMaxDeliveryRounds);
    if (serveBufferedInput()) again = true;
  }
  // The batch has written what it held: what is left waits for writability.
  for (const auto& [fd, id] : touched_) {
    if (Active* a = activeAt(fd, id)) syncWriteInterest(*a);
  }
  touched_.clear();
  // SIGHUP: certificate and key are read again (rotation without a
  // restart); connections keep the context they started with.
  if (tlsListenFd_ != -1 && tlsContext_) {
    tlsContext_->reloadIfHungUp(seenHangups_, this, component_, "run", "SMPP");
  }
  for (const auto& fn : passEnd_) fn();
  waitMs_ = computeWaitMs(deliverEnabled, again);
  return !fatal_;
}

// The wait of the next pass: until the nearest timer (session deadlines),
// the next delivery map rebuild while deliver_sm are queued, or the cap;
// 0 while work is left over. Rounded up: a deadline is served by the first
// pass after it.
int ZorbelServer::computeWaitMs(bool deliverEnabled, bool workLeft) {
  if (workLeft) return 0;
  loopClock_.refresh();
  const uint64_t now = loopClock_.nowUs();
  int wait = maxWaitMs_;
  bool queued = deliverEnabled && (!deliveryGate_ || deliveryGate_());
  if (queued) {
    // A receiver that just took its output may take the next deliver_sm.
    if (servedWritable_) return 0;
    const uint64_t next = lastRebuildUs_ + kDeliveryMapRebuildUs;
    if (next <= now) return 0;
    wait = std::min<uint64_t>(wait, (next - now + 999) / 1000);
  }
  return loop_.waitMs(wait);
}

void ZorbelServer::serveSession(int fd, uint32_t events) {
  SMPPSession* session = sessionAt(fd);
  if (session == nullptr) {
    logApplication(WARNING, this, component_, "run", "Descriptor readable but no session - %d", fd);
    loop_.removeFile(fd);
    return;
  }
  if (events & EPOLLOUT) {
    servedWritable_ = true;
    if (!session->flushOutput()) {
      forceClose(fd, "run");
      return;
    }
  }
  if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
    if (session->run()) {
      logApplication(FINE, this, component_, "run", "Closing connection - %d", fd);
      closeSession(fd);
      return;
    }
  }
  settle(active_[table_[fd].activeIndex]);
}

ZorbelServer::Active* ZorbelServer::activeAt(int fd, uint64_t id) {
  SMPPSession* s = sessionAt(fd);
  if (s == nullptr || s->id() != id) return nullptr;
  return &active_[table_[fd].activeIndex];
}

void ZorbelServer::serveMailbox() {
  attention_->take(mail_);
  for (const auto& [fd, id] : mail_) supervise(static_cast<int>(fd), id);
  mail_.clear();
}

SMPPSession* ZorbelServer::sessionById(uint64_t id) const {
  auto it = byId_.find(id);
  return it == byId_.end() ? nullptr : sessionAt(it->second);
}

// Runs inside the pass's send batch: the answers leave with everything else
// the pass writes, one write per session.
void ZorbelServer::deliverAnswers(std::vector<OwedAnswer>& batch) {
  deliverOwedAnswers(
      batch,
      [this](uint64_t id) -> SMPPSession* {
        auto it = byId_.find(id);
        if (it == byId_.end()) return nullptr;
        Active* a = activeAt(it->second, id);
        if (a == nullptr) return nullptr;
        settle(*a);  // its write interest follows once the batch has written
        return a->session;
      },
      answerCounters_.get());
}

void ZorbelServer::supervise(int fd, uint64_t id) {
  Active* a = activeAt(fd, id);
  if (a == nullptr) return;
  if (a->session->timedCheck()) {
    forceClose(fd, "run");
    return;
  }
  settle(*a);
}

void ZorbelServer::settle(Active& a) {
  armDeadline(a);
  const uint64_t pass = passes_.load(std::memory_order_relaxed);
  if (a.touchedPass != pass) {
    a.touchedPass = pass;
    touched_.emplace_back(a.fd, a.session->id());
  }
  if (a.session->hasBufferedInput() && a.session->wantsRead()) {
    buffered_.emplace_back(a.fd, a.session->id());
  }
}

void ZorbelServer::armDeadline(Active& a) {
  uint64_t deadline = a.session->nextDeadlineUs();
  if (deadline == UINT64_MAX) return;  // an armed timer finds nothing due and lapses
  if (deadline == 0) deadline = loopClock_.nowUs() + uint64_t(kWaitMs) * 1000;
  if (a.timer != EventLoop::kNoTimer) {
    if (a.timerUs <= deadline) return;
    loop_.cancelTimer(a.timer);
  }
  const int fd = a.fd;
  const uint64_t id = a.session->id();
  a.timerUs = deadline;
  a.timer = loop_.addTimer(deadline, [this, fd, id] {
    if (Active* x = activeAt(fd, id)) x->timer = EventLoop::kNoTimer;
    supervise(fd, id);
  });
}

void ZorbelServer::syncWriteInterest(Active& a) {
  bool write = a.session->wantsWrite();
  bool read = a.session->wantsRead();
  if (write == a.writeArmed && read == a.readArmed) return;
  uint32_t events = (read ? EPOLLIN : 0u) | (write ? EPOLLOUT : 0u);
  if (loop_.modifyFile(a.fd, events)) {
    a.writeArmed = write;
    a.readArmed = read;
  }
}

// ---------------------------------------------------------------------------
// Delivery

// Groups the receiver-capable sessions by system_id, least recently used
// first. The vectors keep their capacity, so a rebuild allocates only when
// the number of sessions grows.
void ZorbelServer::rebuildDeliveryMap(uint64_t nowUs) {
  lastRebuildUs_ = nowUs;
  deliveryDirty_ = false;
  delivery_.clear();
  groups_.clear();
  uint64_t rank = 0;
  for (const Active& a : active_) {
    if (!hasBindToDeliver(*a.session)) continue;
    uint64_t last = a.session->deliverTimeUs();
    delivery_.push_back({a.session, a.fd, last != 0 ? last : rank++});
  }
  std::sort(delivery_.begin(), delivery_.end(), [](const DeliveryEntry& x, const DeliveryEntry& y) {
    int c = std::strcmp(x.session->systemId(), y.session->systemId());
    return c != 0 ? c < 0 : x.key < y.key;
  });
  for (size_t i = 0; i < delivery_.size();) {
    size_t j = i + 1;
    while (j < delivery_.size() &&
           std::strcmp(delivery_[i].session->systemId(), delivery_[j].session->systemId()) == 0) {
      ++j;
    }
    groups_.push_back({i, j});
    i = j;
  }
}

// One deliver_sm at most per ESME, on the session that has waited longest
// among those that can take one now: a session whose unsent output is over
// the soft limit (its peer stopped reading), or that declines (its window of
// unacknowledged deliveries is full), is passed over, so it cannot hold
// back the ESME's queue while another of its sessions reads. The session
// that sent moves behind the others. True when anything was sent.
bool ZorbelServer::deliveryPass() {
  uint64_t now = loopClock_.nowUs();
  bool sentAny = false;
  for (DeliveryGroup& g : groups_) {
    for (size_t at = g.begin; at < g.end;) {
      auto chosen = delivery_.begin() + static_cast<std::ptrdiff_t>(at);
      auto last = delivery_.begin() + static_cast<std::ptrdiff_t>(g.end);
      if (chosen->session->unsentBytes() >= SMPP::kDeliverySoftLimitBytes) {
        ++at;
        continue;
      }
      int fd = chosen->fd;
      bool sent = false;
      if (chosen->session->deliverPending(now, sent)) {
        std::rotate(chosen, chosen + 1, last);
        --g.end;
        forceClose(fd, "run");
        break;
      }
      if (!sent) {
        ++at;
        continue;
      }
      sentAny = true;
      chosen->key = now;
      auto pos = std::upper_bound(chosen + 1, last, now,
                                  [](uint64_t k, const DeliveryEntry& e) { return k < e.key; });
      std::rotate(chosen, chosen + 1, pos);
      SMPPSession* s = sessionAt(fd);
      if (s != nullptr) settle(active_[table_[fd].activeIndex]);
      break;
    }
  }
  return sentAny;
}

// ---------------------------------------------------------------------------
// Accepting

void ZorbelServer::acceptConnections(int listenFd, bool encrypted) {
  for (;;) {
    struct sockaddr_storage addr {};
    socklen_t len = sizeof addr;
    int fd = accept4(listenFd, reinterpret_cast<struct sockaddr*>(&addr), &len,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd == -1) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) return;
      fprintf(stderr, "  accept() failed (SMPP): %s\n", strerror(err));
      if (isConnectionAcceptError(err)) continue;
      if (!isResourceAcceptError(err)) {
        // The listener itself is broken: the process shuts down after this pass.
        logApplication(SEVERE, this, component_, "run", "Accepting on SMPP port %d failed: %s",
                       encrypted ? tlsBoundPort_ : smppPort_, strerror(err));
        fatal_ = true;
        stop_->store(true);
      }
      return;
    }
    int peerPort = 0;
    std::string ip =
        net::formatSocketAddress(reinterpret_cast<struct sockaddr*>(&addr), len, &peerPort);
    int waiting = 0;
    // On the TLS port what waits is a ClientHello, not early data: the rule
    // judges the decrypted octets once the handshake is done
    // (ZorbelSession::onTransportEstablished).
    if (!encrypted && (ioctl(fd, FIONREAD, &waiting) == -1 || waiting < 0)) waiting = 0;
    bool bindFirst = false;
    if (static_cast<size_t>(waiting) > ConnectionScreener::kMaxBytesWaiting) {
      uint8_t head[16];
      ssize_t n = recv(fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
      bindFirst = n > 0 && startsWithBindHeader(head, static_cast<size_t>(n));
    }
    admit(fd, ip, peerPort, static_cast<size_t>(waiting), bindFirst, encrypted);
  }
}

void ZorbelServer::admit(int fd, const std::string& ip, int port, size_t bytesWaiting,
                         bool bindFirst, bool encrypted) {
  if (screener_.screen(fd, ip, bytesWaiting, openConnections_, bindFirst) !=
      ConnectionScreener::kAdmit) {
    ::close(fd);
    return;
  }
  // Connections that never bind cannot take the slots of those that do: at
  // their budget the oldest of them makes room, so a client that binds at
  // once always gets in. (Counted only when there could be that many.)
  if (active_.size() >= ConnectionScreener::kUnboundConnectionLimit &&
      countUnbound() >= ConnectionScreener::kUnboundConnectionLimit) {
    closeOldestUnbound();
  }
  std::shared_ptr<SMPPSessionServer> session = factory_ ? factory_(fd, ip, port) : nullptr;
  if (!session) {
    logApplication(WARNING, this, component_, "run", "No session for connection - %d [%s]", fd,
                   ip.c_str());
    screener_.connectionClosed(ip);
    ::close(fd);
    return;
  }
  if (session->peerIP().empty()) session->setPeer(ip, port);
  if (encrypted) {
    session->attach(std::make_unique<SMPPSocketTLS>(fd, tlsContext_->current(),
                                                    tls::TlsStream::Role::kServer),
                    true);
  }
  if (!addSession(fd, session, ip)) return;
  ++openConnections_;
  if (sessionsGauge_) sessionsGauge_.increment();
}

void ZorbelServer::adoptInternal(int fd, std::string ip, int port,
                                 std::function<void(SMPPSessionServer&)> prepare) {
  loop_.post([this, fd, ip = std::move(ip), port, prepare = std::move(prepare)] {
    std::shared_ptr<SMPPSessionServer> session = factory_ ? factory_(fd, ip, port) : nullptr;
    if (!session) {
      ::close(fd);
      return;
    }
    session->setPeer(ip, port);
    if (prepare) prepare(*session);
    if (!addSession(fd, session, std::string())) return;
    ++openConnections_;
    if (sessionsGauge_) sessionsGauge_.increment();
  });
}

size_t ZorbelServer::countUnbound() const {
  size_t n = 0;
  for (const Active& a : active_) {
    if (a.session->bindState() == SMPP::kUnbound) ++n;
  }
  return n;
}

void ZorbelServer::closeOldestUnbound() {
  const Active* oldest = nullptr;
  for (const Active& a : active_) {
    if (a.session->bindState() != SMPP::kUnbound) continue;
    if (oldest == nullptr || a.session->id() < oldest->session->id()) oldest = &a;
  }
  if (oldest == nullptr) return;
  int fd = oldest->fd;
  logApplication(WARNING, this, component_, "run",
                 "Unbound connection limit reached. Closing oldest unbound connection - %d [%s]",
                 fd, table_[fd].ip.c_str());
  closeSession(fd);
}

// Enters a session in the table and the wait set. On failure the session is
// dropped with its descriptor and the screener's count undone.
bool ZorbelServer::addSession(int fd, std::shared_ptr<SMPPSession> session, const std::string& ip) {
  session->setLoopAttention(attention_);
  if (!watch(fd, EPOLLIN, [this, fd](uint32_t events) { serveSession(fd, events); })) {
    screener_.connectionClosed(ip);
    session->closeSocket();
    return false;
  }
  byId_[session->id()] = fd;
  if (static_cast<size_t>(fd) >= table_.size()) table_.resize(static_cast<size_t>(fd) + 1);
  Slot& slot = table_[fd];
  slot.session = std::move(session);
  slot.ip = ip;
  slot.activeIndex = active_.size();
  active_.push_back({slot.session.get(), fd, false});
  maxFd_ = std::max(maxFd_, fd);
  deliveryDirty_ = true;
  settle(active_.back());
  return true;
}

// ---------------------------------------------------------------------------
// Closing

SMPPSession* ZorbelServer::sessionAt(int fd) const {
  if (fd < 0 || static_cast<size_t>(fd) >= table_.size()) return nullptr;
  return table_[fd].session.get();
}

void ZorbelServer::forceClose(int fd, const char* function) {
  SMPPSession* s = sessionAt(fd);
  logApplication(INFO, this, component_, function,
                 "Force close on connection - %d (max_sd=%d) %p (SMPPSession)%p", fd, maxFd_,
                 static_cast<void*>(static_cast<Session*>(s)), static_cast<void*>(s));
  closeSession(fd);
}

void ZorbelServer::closeSession(int fd) {
  SMPPSession* raw = sessionAt(fd);
  if (raw == nullptr) return;
  Slot& slot = table_[fd];
  Active gone = active_[slot.activeIndex];
  if (gone.timer != EventLoop::kNoTimer) loop_.cancelTimer(gone.timer);
  onSessionClosing(static_cast<SMPPSessionServer*>(raw));
  screener_.connectionClosed(slot.ip);
  byId_.erase(raw->id());
  --openConnections_;
  if (sessionsGauge_) sessionsGauge_.decrement();
  loop_.removeFile(fd);
  // What the session answered before it asked to be closed (the answers to
  // the PDUs read with a malformed frame, an unbind_resp) still goes out, as
  // far as the socket takes it now; a dead session writes nothing.
  raw->flushOutput();
  raw->closeSocket();

  size_t index = slot.activeIndex;
  if (index + 1 != active_.size()) {
    active_[index] = active_.back();
    table_[active_[index].fd].activeIndex = index;
  }
  active_.pop_back();
  slot.session.reset();  // another thread may still hold it; it dies with the last handle
  slot.ip.clear();
  deliveryDirty_ = true;
  lowerMaxFd(fd);
}

void ZorbelServer::lowerMaxFd(int closedFd) {
  if (closedFd != maxFd_) return;
  while (maxFd_ >= 0 && maxFd_ != listenFd_ &&
         maxFd_ != tlsListenFd_ &&
         sessionAt(maxFd_) == nullptr) {
    --maxFd_;
  }
}

// ---------------------------------------------------------------------------
// Hooks and notifications

void ZorbelServer::notifyEvent_ESMEBindAttemptNotReceived(const std::string& ip) {
  screener_.noteBindAttemptNotReceived(ip);
}

