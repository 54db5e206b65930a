/*
 * A non-blocking Redis client driven by an EventLoop. start() checks the addresses. connect() then
 * either asks each Sentinel in turn, through a child RedisClient, for the primary, or goes
 * straight to the one address. The connection continues through the TCP or Unix connect, an
 * optional TLS handshake, and AUTH and ROLE before the caller's first command. Commands are
 * appended in RESP form to out_ with a callback queued in waiting_, and each reply goes to the
 * oldest callback. Any failure closes the socket, answers every waiting callback with a
 * kUnavailable error, calls onLost_ and schedules a reconnect with doubling back-off. Tasks posted
 * to the loop hold a weak_ptr to alive_ so they do nothing once the client is gone.
 */
#include "cluster/redis_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "runtime/log.h"

// Accepts "unix:<path>", "[<IPv6>]:<port>" or "<IPv4 or localhost>:<port>". For example,
// "[::1]:6379" gives host "::1" and port 6379. out is reset first, so a failure leaves it at its
// defaults.
bool parseRedisAddress(std::string_view text, RedisEndpoint& out, std::string& reason) {
  out = RedisEndpoint{};
  if (text.starts_with("unix:")) {
    out.unixSocket = true;
    out.host.assign(text.substr(5));
    // sun_path must also hold the terminating NUL, hence >=.
    if (out.host.empty() || out.host.size() >= sizeof(sockaddr_un::sun_path)) {
      reason = "the socket path is empty or too long";
      return false;
    }
    return true;
  }
  std::string_view host;
  std::string_view port;
  if (text.starts_with("[")) {
    const size_t close = text.find("]:");
    if (close == std::string_view::npos) {
      reason = "expected [IPv6]:port";
      return false;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    in6_addr probe{};
    if (inet_pton(AF_INET6, std::string(host).c_str(), &probe) != 1) {
      reason = "not an IPv6 address";
      return false;
    }
  } else {
    // A bare IPv6 address without brackets splits at its last colon, and the host part then fails
    // the IPv4 check below.
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
      reason = "expected host:port";
      return false;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host == "localhost") host = "127.0.0.1";
    in_addr probe{};
    if (inet_pton(AF_INET, std::string(host).c_str(), &probe) != 1) {
      // Names would need a resolver call, which may block the loop.
      reason = "the host must be an IP address or localhost";
      return false;
    }
  }
  int value = 0;
  const auto r = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars must use the whole port text. "6379x", "0" and "70000" are all refused.
  if (r.ec != std::errc() || r.ptr != port.data() + port.size() || value < 1 || value > 65535) {
    reason = "the port must be 1 to 65535";
    return false;
  }
  out.host.assign(host);
  out.port = value;
  return true;
}

RedisClient::RedisClient(EventLoop& loop, RedisSettings settings)
    : loop_(loop), settings_(std::move(settings)) {}

// No callback runs from here: what is in flight is dropped with the client.
RedisClient::~RedisClient() {
  *alive_ = false;
  if (reconnectTimer_ != EventLoop::kNoTimer) loop_.cancelTimer(reconnectTimer_);
  if (timeoutTimer_ != EventLoop::kNoTimer) loop_.cancelTimer(timeoutTimer_);
  closeSocket();
}

namespace {

// Bracketed when the host contains a colon, which only an IPv6 address has here, so the text
// parses back the same way.
std::string endpointText(const RedisEndpoint& e) {
  if (e.unixSocket) return "unix:" + e.host;
  if (e.host.find(':') != std::string::npos) return "[" + e.host + "]:" + std::to_string(e.port);
  return e.host + ":" + std::to_string(e.port);
}

}  // namespace

void RedisClient::setListeners(std::function<void()> onReady, std::function<void()> onLost) {
  onReady_ = std::move(onReady);
  onLost_ = std::move(onLost);
}

// Every address is checked before any connection: each Sentinel's, or the single address. One bad
// address stops the client for good. endpoint_ is used only when there are no Sentinels. With
// Sentinels, current_ stays empty until one names a primary.
void RedisClient::start() {
  RedisEndpoint probe;
  const std::vector<std::string> addresses =
      settings_.sentinels.empty() ? std::vector<std::string>{settings_.address} : settings_.sentinels;
  for (const std::string& address : addresses) {
    if (!parseRedisAddress(address, probe, addressError_)) {
      logApplication(SEVERE, this, component_, "start", "Redis address %s: %s", address.c_str(),
                     addressError_.c_str());
      state_ = State::Stopped;
      return;
    }
  }
  endpoint_ = probe;
  current_ = settings_.sentinels.empty() ? settings_.address : std::string();
  if (settings_.tls) {
    std::string error;
    tls::ClientOptions options;
    options.caFile = settings_.tlsCA;
    tlsContext_ = tls::makeClientContext(options, error);
    if (!tlsContext_) {
      logApplication(SEVERE, this, component_, "start", "Redis TLS: %s", error.c_str());
      state_ = State::Stopped;
      return;
    }
  }
  connect();
}

// Waiting callbacks are answered from inside this call with a "stopped" error.
void RedisClient::stop() {
  if (state_ == State::Stopped) return;
  state_ = State::Stopped;
  if (reconnectTimer_ != EventLoop::kNoTimer) loop_.cancelTimer(reconnectTimer_);
  if (timeoutTimer_ != EventLoop::kNoTimer) loop_.cancelTimer(timeoutTimer_);
  reconnectTimer_ = timeoutTimer_ = EventLoop::kNoTimer;
  closeSocket();
  failAll(waiting_, "stopped");
}

uint64_t RedisClient::outageUs() const {
  return inOutage_ ? loop_.clock().nowUs() - outageStartUs_ : 0;
}

// Runs as the reconnect timer's callback, so it first forgets that timer.
void RedisClient::connect() {
  reconnectTimer_ = EventLoop::kNoTimer;
  if (state_ == State::Stopped) return;
  if (!settings_.sentinels.empty()) {
    discover();
    return;
  }
  connectTo(endpoint_);
}

// Each attempt creates a fresh child client for the Sentinel at sentinelIndex_ mod count, passing
// on only the address and time-out, with outage logging off. When the child is ready it asks for
// the primary. If it is lost, the next Sentinel is tried.
void RedisClient::discover() {
  state_ = State::Discovering;
  const std::string& address = settings_.sentinels[sentinelIndex_ % settings_.sentinels.size()];
  RedisSettings s;
  s.address = address;
  s.timeoutUs = settings_.timeoutUs;
  s.logOutages = false;
  sentinel_ = std::make_unique<RedisClient>(loop_, s);
  sentinel_->setListeners(
      [this] {
        sentinel_->command({"SENTINEL", "get-master-addr-by-name", settings_.masterName},
                           [this](const resp::Reply& reply) { onSentinelAnswer(reply); });
      },
      [this] { sentinelFailed("the Sentinel cannot be reached"); });
  sentinel_->start();
  // A Sentinel that accepts and never answers counts against the time-out.
  timeoutTimer_ = loop_.addTimerAfterUs(settings_.timeoutUs, [this] {
    timeoutTimer_ = EventLoop::kNoTimer;
    if (state_ == State::Discovering) sentinelFailed("the Sentinel did not answer");
  });
}

void RedisClient::onSentinelAnswer(const resp::Reply& reply) {
  if (state_ != State::Discovering) return;
  RedisEndpoint primary;
  std::string reason;
  const bool named = reply.type == resp::Reply::Type::Array && reply.elements.size() == 2 &&
                     reply.elements[0].type == resp::Reply::Type::Bulk &&
                     reply.elements[1].type == resp::Reply::Type::Bulk;
  const std::string host = named ? reply.elements[0].text : std::string();
  const std::string address =
      host.find(':') != std::string::npos ? "[" + host + "]:" + (named ? reply.elements[1].text : "")
                                          : host + ":" + (named ? reply.elements[1].text : "");
  if (!named || !parseRedisAddress(address, primary, reason)) {
    sentinelFailed(named ? "the Sentinel named no usable address" : "the Sentinel knows no such master");
    return;
  }
  retireSentinel();
  if (timeoutTimer_ != EventLoop::kNoTimer) loop_.cancelTimer(timeoutTimer_);
  timeoutTimer_ = EventLoop::kNoTimer;
  // The next round of failures starts counting from zero again.
  sentinelsTried_ = 0;
  current_ = endpointText(primary);
  connectTo(primary);
}

// The next Sentinel is asked at once; only when none of them could name
// the primary is it an outage.
void RedisClient::sentinelFailed(const char* why) {
  if (state_ != State::Discovering) return;
  retireSentinel();
  if (timeoutTimer_ != EventLoop::kNoTimer) loop_.cancelTimer(timeoutTimer_);
  timeoutTimer_ = EventLoop::kNoTimer;
  ++sentinelIndex_;
  if (++sentinelsTried_ < settings_.sentinels.size()) {
    discover();
    return;
  }
  sentinelsTried_ = 0;
  fail(why);
}

// The child is often the caller, since this runs from its reply or lost callback. It is therefore
// moved aside and destroyed from a posted task, after its own call has returned.
void RedisClient::retireSentinel() {
  if (!sentinel_) return;
  retired_.push_back(std::move(sentinel_));
  loop_.post([this, alive = std::weak_ptr<bool>(alive_)] {
    if (!alive.expired()) retired_.clear();
  });
}

// The host's form picks the family. The path length was checked against sun_path at parse time, so
// the copy with its NUL fits.
void RedisClient::connectTo(const RedisEndpoint& endpoint) {
  const int family = endpoint.unixSocket                  ? AF_UNIX
                     : endpoint.host.find(':') != std::string::npos ? AF_INET6
                                                                     : AF_INET;
  fd_ = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ == -1) {
    fail("socket() failed");
    return;
  }
  int rc = -1;
  if (family == AF_UNIX) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, endpoint.host.c_str(), endpoint.host.size() + 1);
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else if (family == AF_INET6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(endpoint.port));
    inet_pton(AF_INET6, endpoint.host.c_str(), &a.sin6_addr);
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(endpoint.port));
    inet_pton(AF_INET, endpoint.host.c_str(), &a.sin_addr);
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (family != AF_UNIX) {
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  // A non-blocking connect usually returns EINPROGRESS. The result arrives as a readiness event
  // and is read from SO_ERROR in onEvents.
  if (rc == -1 && errno != EINPROGRESS) {
    fail(std::strerror(errno));
    return;
  }
  // Used as the TLS server name. It stays empty for a Unix socket, so TLS never starts there.
  currentHost_ = endpoint.unixSocket ? std::string() : endpoint.host;
  state_ = State::Connecting;
  if (!loop_.addFile(fd_, EPOLLOUT | EPOLLIN, [this](uint32_t events) { onEvents(events); })) {
    fail("the event loop refused the socket");
    return;
  }
  // A connect that hangs counts against the same time-out as a command.
  timeoutTimer_ = loop_.addTimerAfterUs(settings_.timeoutUs, [this] {
    timeoutTimer_ = EventLoop::kNoTimer;
    if (state_ == State::Connecting || state_ == State::Handshaking) fail("connect timed out");
  });
}

void RedisClient::onEvents(uint32_t events) {
  if (state_ == State::Connecting) {
    int error = 0;
    socklen_t length = sizeof error;
    // SO_ERROR holds the outcome of the pending connect. A non-zero value is the errno it failed
    // with.
    if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) == -1) error = errno;
    if (error != 0) {
      fail(std::strerror(error));
      return;
    }
    if ((events & (EPOLLOUT | EPOLLIN)) != 0) onTcpConnected();
    return;
  }
  if (state_ == State::Handshaking) {
    handshake();
    return;
  }
  if (state_ != State::Ready) return;
  if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) readReplies();
  // A TLS write left waiting for writability is finished first, and then any read that was waiting
  // behind it.
  if (state_ == State::Ready && tls_ && (events & EPOLLOUT) != 0 && tls_->wantsWritable()) {
    const ssize_t r = tls_->onWritable();
    if (r < 0 && r != -EAGAIN) {
      fail("TLS failed");
      return;
    }
    // A read that had to wait for writability can go on now.
    readReplies();
  }
  if (state_ == State::Ready && (events & EPOLLOUT) != 0) flush();
}

void RedisClient::onTcpConnected() {
  if (!settings_.tls || currentHost_.empty()) {
    onConnected();
    return;
  }
  tls_ = std::make_unique<tls::TlsStream>(fd_, tlsContext_, tls::TlsStream::Role::kClient,
                                          currentHost_);
  if (!tls_->valid()) {
    fail("TLS could not start");
    return;
  }
  state_ = State::Handshaking;
  handshake();
}

// A result of 1 means the handshake is complete. -EAGAIN means wait for whichever direction TLS
// asks for. Anything else fails with TLS's reason.
void RedisClient::handshake() {
  const ssize_t r = tls_->handshake();
  if (r == 1) {
    onConnected();
    return;
  }
  if (r == -EAGAIN) {
    watchFor(tls_->wantsWritable());
    return;
  }
  const std::string why = "TLS handshake failed: " + tls_->failure();
  fail(why.c_str());
}

// epoll is changed only when the wanted direction changes. Readability is always watched.
void RedisClient::watchFor(bool writable) {
  if (writable == wantWrite_) return;
  wantWrite_ = writable;
  loop_.modifyFile(fd_, writable ? EPOLLIN | EPOLLOUT : EPOLLIN);
}

// Returns the bytes written or a negative errno. MSG_NOSIGNAL makes a closed peer give EPIPE
// instead of raising SIGPIPE.
ssize_t RedisClient::writeSome(const char* data, size_t n) {
  if (tls_) return tls_->write(reinterpret_cast<const uint8_t*>(data), n);
  const ssize_t r = send(fd_, data, n, MSG_NOSIGNAL);
  return r >= 0 ? r : -errno;
}

ssize_t RedisClient::readSome(char* buffer, size_t n) {
  if (tls_) return tls_->read(reinterpret_cast<uint8_t*>(buffer), n);
  const ssize_t r = recv(fd_, buffer, n, 0);
  return r >= 0 ? r : -errno;
}

void RedisClient::onConnected() {
  if (timeoutTimer_ != EventLoop::kNoTimer) loop_.cancelTimer(timeoutTimer_);
  timeoutTimer_ = EventLoop::kNoTimer;
  state_ = State::Ready;
  // A successful connect restarts the back-off from its first step for the next outage.
  backoffUs_ = kFirstBackoffUs;
  reader_.clear();
  wantWrite_ = true;  // watchFor below sets what is wanted now
  watchFor(false);
  // Owed before anything of the caller's, in this order: a refusal drops the
  // connection before any command of the caller goes out on it.
  if (!settings_.password.empty()) {
    resp::appendCommand(out_, {"AUTH", settings_.password});
    waiting_.push_back(Waiting{[this](const resp::Reply& reply) {
                                 // A failure made here has already dropped the connection.
                                 if (reply.isError() && !reply.text.starts_with(kUnavailable)) {
                                   fail("AUTH refused");
                                 }
                               },
                               loop_.clock().nowUs()});
  }
  if (!settings_.sentinels.empty()) {
    // What a Sentinel named may have been demoted since: only a primary will do.
    resp::appendCommand(out_, {"ROLE"});
    waiting_.push_back(Waiting{[this](const resp::Reply& reply) {
                                 if (reply.text.starts_with(kUnavailable)) return;
                                 const bool primary = reply.type == resp::Reply::Type::Array &&
                                                      !reply.elements.empty() &&
                                                      reply.elements[0].text == "master";
                                 // A ROLE reply whose first element is not "master" drops the
                                 // connection, which leads to a new discovery after the back-off.
                                 if (!primary) fail("the server named is not the primary");
                               },
                               loop_.clock().nowUs()});
  }
  if (inOutage_) {
    inOutage_ = false;
    if (settings_.logOutages) {
      logApplication(INFO, this, component_, "onConnected", "Redis at %s reachable again after %llu ms",
                     current_.c_str(),
                     static_cast<unsigned long long>((loop_.clock().nowUs() - outageStartUs_) / 1000));
    }
  }
  // AUTH and ROLE are sent before onReady_ runs, so any command the listener issues is queued
  // behind them.
  flush();
  watchTimeout();
  if (onReady_) onReady_();
}

// The callback is moved into the posted task and answered later with a kUnavailable error. A true
// result tells the caller to return without queuing anything.
bool RedisClient::refuseUnlessReady(Callback& done) {
  if (state_ == State::Ready) return false;
  // Not from inside the caller's own call: it may not expect its callback
  // before command() returns.
  loop_.post([done = std::move(done), alive = std::weak_ptr<bool>(alive_)] {
    if (alive.expired()) return;
    resp::Reply reply;
    reply.type = resp::Reply::Type::Error;
    reply.text = std::string(kUnavailable) + ": not connected";
    done(reply);
  });
  return true;
}

// sentUs stamps when the command was queued for the time-out. Writes are posted once per loop
// turn, so commands issued together go out in the fewest writes.
void RedisClient::queued(Callback done) {
  waiting_.push_back(Waiting{std::move(done), loop_.clock().nowUs()});
  scheduleFlush();
  watchTimeout();
}

void RedisClient::command(std::vector<std::string> args, Callback done) {
  if (refuseUnlessReady(done)) return;
  resp::appendCommand(out_, args);
  queued(std::move(done));
}

void RedisClient::commandEncoded(std::string_view encoded, Callback done) {
  if (refuseUnlessReady(done)) return;
  out_.append(encoded);
  queued(std::move(done));
}

// Only a live connection can be dropped. In any other state the call does nothing.
void RedisClient::disconnect(const char* why) {
  if (state_ == State::Ready) fail(why);
}

void RedisClient::scheduleFlush() {
  if (flushPosted_) return;
  flushPosted_ = true;
  loop_.post([this, alive = std::weak_ptr<bool>(alive_)] {
    if (alive.expired()) return;
    flushPosted_ = false;
    flush();
  });
}

// outSent_ tracks a partial write, so the rest goes out when the socket is writable again. out_ is
// emptied only once everything in it has been sent.
void RedisClient::flush() {
  if (state_ != State::Ready || fd_ == -1) return;
  while (outSent_ < out_.size()) {
    const ssize_t n = writeSome(out_.data() + outSent_, out_.size() - outSent_);
    if (n > 0) {
      outSent_ += static_cast<size_t>(n);
      continue;
    }
    if (n == -EINTR) continue;
    if (n == -EAGAIN || n == -EWOULDBLOCK) {
      // TLS may wait for readability instead; the read side is always watched.
      watchFor(!tls_ || tls_->wantsWritable());
      return;
    }
    fail("write failed");
    return;
  }
  out_.clear();
  outSent_ = 0;
  watchFor(tls_ && tls_->wantsWritable());
}

// Reads until a short read, then parses every complete reply. Redis answers in order, so each
// reply belongs to the oldest waiting callback. A reply with nothing waiting, or bytes that are
// not RESP, drop the connection.
void RedisClient::readReplies() {
  char buffer[16384];
  for (;;) {
    const ssize_t n = readSome(buffer, sizeof buffer);
    if (n > 0) {
      reader_.feed(buffer, static_cast<size_t>(n));
      // A short read has emptied the socket, but not the records TLS holds.
      if (static_cast<size_t>(n) < sizeof buffer && !(tls_ && tls_->hasBufferedInput())) break;
      continue;
    }
    if (n == 0) {
      fail("closed by the server");
      return;
    }
    if (n == -EINTR) continue;
    if (n == -EAGAIN || n == -EWOULDBLOCK) {
      if (tls_ && tls_->wantsWritable()) watchFor(true);
      break;
    }
    fail(tls_ ? "TLS read failed" : "read failed");
    return;
  }
  resp::Reply reply;
  for (;;) {
    const resp::Reader::Result r = reader_.next(reply);
    if (r == resp::Reader::Result::NeedMore) break;
    if (r == resp::Reader::Result::Invalid) {
      fail("protocol error");
      return;
    }
    if (waiting_.empty()) {
      fail("a reply nobody asked for");
      return;
    }
    Waiting w = std::move(waiting_.front());
    waiting_.pop_front();
    w.done(reply);
    // The callback may have stopped the client or dropped the connection.
    if (state_ != State::Ready) return;
  }
  watchTimeout();
}

// One timer covers the oldest waiting command. If that command was answered in time, the timer
// re-arms for the new oldest. For example, with a 2 s time-out, A sent at 0 s and answered, and B
// sent at 1.5 s, the timer fires at 2 s, finds B only 0.5 s old and re-arms for 3.5 s.
void RedisClient::watchTimeout() {
  if (timeoutTimer_ != EventLoop::kNoTimer || waiting_.empty() || state_ != State::Ready) return;
  timeoutTimer_ = loop_.addTimer(waiting_.front().sentUs + settings_.timeoutUs, [this] {
    timeoutTimer_ = EventLoop::kNoTimer;
    if (state_ != State::Ready || waiting_.empty()) return;
    if (loop_.clock().nowUs() - waiting_.front().sentUs >= settings_.timeoutUs) {
      fail("no answer within the time-out");
      return;
    }
    watchTimeout();
  });
}

// Unsent bytes are dropped with the socket. Their callbacks stay in waiting_ for fail() or stop()
// to answer.
void RedisClient::closeSocket() {
  tls_.reset();
  if (fd_ == -1) return;
  loop_.removeFile(fd_);
  ::close(fd_);
  fd_ = -1;
  out_.clear();
  outSent_ = 0;
  wantWrite_ = false;
}

// Only the first failure of an outage is counted and logged. Later ones add nothing until a
// connect succeeds.
void RedisClient::beginOutage(const char* why) {
  if (inOutage_) return;
  inOutage_ = true;
  outageStartUs_ = loop_.clock().nowUs();
  ++outages_;
  if (!settings_.logOutages) return;
  if (settings_.sentinels.empty()) {
    logApplication(SEVERE, this, component_, "fail", "Redis at %s unavailable: %s",
                   current_.c_str(), why);
  } else {
    logApplication(SEVERE, this, component_, "fail", "Redis primary %s (last at %s) unavailable: %s",
                   settings_.masterName.c_str(), current_.empty() ? "-" : current_.c_str(), why);
  }
}

// The queue is swapped out first, so a callback that queues or fails again works on a fresh queue,
// not on the one being iterated.
void RedisClient::failAll(std::deque<Waiting>& queue, const char* why) {
  std::deque<Waiting> failed;
  failed.swap(queue);
  resp::Reply reply;
  reply.type = resp::Reply::Type::Error;
  reply.text = std::string(kUnavailable) + ": " + why;
  for (Waiting& w : failed) w.done(reply);
}

// Order matters here. The socket and timer go first, then the outage starts, then waiting
// callbacks and onLost_ run. If any of them stopped the client or set a reconnect timer, no second
// timer is added. Otherwise the reconnect waits backoffUs_, which then doubles up to
// kMaxBackoffUs.
void RedisClient::fail(const char* why) {
  closeSocket();
  if (timeoutTimer_ != EventLoop::kNoTimer) loop_.cancelTimer(timeoutTimer_);
  timeoutTimer_ = EventLoop::kNoTimer;
  const bool stopped = state_ == State::Stopped;
  if (!stopped) {
    state_ = State::Idle;
    beginOutage(why);
  }
  reader_.clear();
  failAll(waiting_, why);
  if (!stopped && onLost_) onLost_();
  if (stopped || state_ == State::Stopped || reconnectTimer_ != EventLoop::kNoTimer) return;
  reconnectTimer_ = loop_.addTimerAfterUs(backoffUs_, [this] { connect(); });
  backoffUs_ = backoffUs_ * 2 > kMaxBackoffUs ? kMaxBackoffUs : backoffUs_ * 2;
}
