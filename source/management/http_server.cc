#include "management/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "config/config_json.h"
#include "config/configuration.h"
#include "management/http_log.h"
#include "management/http_response.h"
#include "runtime/log.h"
#include "runtime/net_address.h"
#include "runtime/signals.h"
#include "runtime/tls_stream.h"

namespace {

// As deep as the kernel allows: a request the accept queue cannot hold
// waits in the kernel for SYN retries and its 3 s time-out starts late.
constexpr int kListenBacklog = SOMAXCONN;
constexpr uint64_t kHangupCheckUs = 1000000;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// After refusing an oversized request, the rest of it is read and dropped for
// a short while so that closing does not reset the connection before the
// client has read the refusal.
constexpr std::chrono::milliseconds kDrainLimit{1000};
constexpr size_t kDrainBytes = 1 << 20;
// Octets read or written per readiness, so one client cannot hold the loop.
constexpr size_t kChunkBytes = 16384;

}  // namespace

HttpServerOptions httpServerOptionsFrom(ZorbelConfiguration& config) {
  HttpServerOptions options;
  std::lock_guard<std::mutex> lock(config.configLock);
  try {
    options.address = config.getBaseString("api.address", options.address);
  } catch (const std::exception& e) {
    logApplication(WARNING, nullptr, "Application", "http_main", "api.address: %s", jsonErrorText(e).c_str());
  }
  try {
    int64_t port = config.getBaseInt("api.port", options.port);
    if (port < 0 || port > 65535) {
      logApplication(WARNING, nullptr, "Application", "http_main",
                     "api.port %lld out of range, using %d", static_cast<long long>(port), options.port);
    } else {
      options.port = static_cast<int>(port);
    }
  } catch (const std::exception& e) {
    logApplication(WARNING, nullptr, "Application", "http_main", "api.port: %s", jsonErrorText(e).c_str());
  }
  return options;
}

void configureApiClient(TokenStore& tokens, ZorbelConfiguration& config) {
  std::string id, secret, builtin;
  {
    std::lock_guard<std::mutex> lock(config.configLock);
    try {
      id = config.getBaseString("auth.client_id", "");
      secret = config.getBaseString("auth.client_secret", "");
      builtin = config.getBaseString("auth.builtin_token", builtin);
    } catch (const std::exception& e) {
      // A setting of the wrong type opens nothing.
      logApplication(WARNING, nullptr, "Application", "setClient", "Exception %s", jsonErrorText(e).c_str());
      id.clear();
      secret.clear();
      builtin.clear();
    }
  }
  if (id.empty() || secret.empty()) {
    logApplication(WARNING, nullptr, "Application", "setClient",
                   "No API client configured: the token endpoint refuses every request until "
                   "auth.client_id and auth.client_secret are set");
  }
  tokens.setClient(id, secret, builtin);
}

HttpServer::HttpServer(const RestApiDeps& deps, HttpServerOptions options)
    : api_(deps), options_(std::move(options)) {}

HttpServer::~HttpServer() { stop(); }

bool HttpServer::start() {
  if (thread_.joinable()) return isRunning();
  finished_ = false;
  loop_ = std::make_unique<EventLoop>(systemClock());
  thread_ = std::thread([this] { http_main(); });
  // The thread's first steps (socket, bind, listen) never block, so their
  // outcome is waited for whole: a time limit here would turn a slow, busy
  // machine into a failed start.
  while (!running_ && !finished_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return isRunning();
}

void HttpServer::noteFailure(const char* step, int err) {
  std::lock_guard<std::mutex> lock(failureLock_);
  failure_ = std::string(step) + ": " + strerror(err);
}

std::string HttpServer::startFailure() const {
  if (isRunning()) return "";
  std::lock_guard<std::mutex> lock(failureLock_);
  return failure_;
}

void HttpServer::stop() {
  if (loop_) loop_->stop();
  if (thread_.joinable()) thread_.join();
}

// Opens the listening socket on the configured address and port. A socket
// that cannot be given its options ends the process, as start-up cannot go
// on with a server it cannot control.
int HttpServer::openListeningSocket() {
  const char* step = "";
  int bound = 0;
  int fd = net::openTcpListener(options_.address, options_.port, kListenBacklog, step, bound);
  if (fd == -1) {
    int err = errno;
    if (std::strcmp(step, "setsockopt") == 0) {
      perror("setsockopt() failed");
      exit(-1);
    }
    fprintf(stderr, "ERROR on %s: %s\n", step, strerror(err));
    noteFailure(step, err);
    return -1;
  }
  boundPort_ = bound;
  return fd;
}

// One client connection. Reading: the request arrives (a 100 Continue may go
// out meanwhile). Writing: the reply goes out, then the connection closes.
// Draining: after refusing a request whose rest was not read, what still
// arrives is dropped for a short while, so that closing does not reset the
// connection before the client has read the refusal.
struct HttpServer::Connection {
  enum class Phase { Reading, Writing, Draining };
  int fd = -1;
  // HTTPS: the TLS state of the connection; null for plain HTTP.
  std::unique_ptr<tls::TlsStream> tls;
  uint64_t serial = 0;  // accept order: the oldest has the smallest
  Phase phase = Phase::Reading;
  std::string in;
  std::string out;
  size_t sent = 0;
  bool sentContinue = false;
  bool drainAfterWrite = false;
  bool writeWatched = false;
  size_t drained = 0;
  EventLoop::TimerId deadline = EventLoop::kNoTimer;
};

// The loop: accepts, reads, answers and expires every connection on one
// thread; with nothing to do it sleeps until a connection or a deadline.
void HttpServer::http_main() {
  int listenFd = openListeningSocket();
  if (listenFd != -1 && !loop_->ok()) noteFailure("epoll_create1", errno);
  if (listenFd != -1 && loop_->ok() &&
      !loop_->addFile(listenFd, EPOLLIN, [this, listenFd](uint32_t) { acceptConnections(listenFd); })) {
    noteFailure("epoll_ctl", errno);
    close(listenFd);
    listenFd = -1;
  }
  if (listenFd == -1 || !loop_->ok()) {
    if (listenFd != -1) close(listenFd);
    logApplication(SEVERE, nullptr, componentName_, "http_main", "fatal error getting listening socket");
    finished_ = true;
    return;
  }
  logApplication(INFO, nullptr, componentName_, "http_main", "Waiting for connections on port %d",
                 boundPort_.load());
  seenHangups_ = hangupGeneration.load(std::memory_order_relaxed);
  if (options_.tls) checkHangup();
  running_ = true;
  loop_->run();
  while (!connections_.empty()) closeConnection(connections_.begin()->first);
  loop_->removeFile(listenFd);
  close(listenFd);
  running_ = false;
  finished_ = true;
}

void HttpServer::checkHangup() {
  options_.tls->reloadIfHungUp(seenHangups_, nullptr, componentName_, "http_main", "API");
  loop_->addTimerAfterUs(kHangupCheckUs, [this] { checkHangup(); });
}

void HttpServer::setDeadline(Connection& c, std::chrono::milliseconds after) {
  if (c.deadline != EventLoop::kNoTimer) loop_->cancelTimer(c.deadline);
  const int fd = c.fd;
  c.deadline = loop_->addTimerAfterUs(static_cast<uint64_t>(after.count()) * 1000,
                                      [this, fd] { onDeadline(fd); });
}

// A request not whole by its deadline gets no reply (as a receive time-out);
// a reply the client does not take in time is abandoned.
void HttpServer::onDeadline(int fd) {
  auto it = connections_.find(fd);
  if (it == connections_.end()) return;
  it->second->deadline = EventLoop::kNoTimer;  // this timer has run
  if (it->second->phase == Connection::Phase::Reading) {
    errno = EAGAIN;
    perror("recv");
  }
  closeConnection(fd);
}

void HttpServer::acceptConnections(int listenFd) {
  while (true) {
    struct sockaddr_storage peer = {};
    socklen_t len = sizeof peer;
    int fd = accept4(listenFd, reinterpret_cast<struct sockaddr*>(&peer), &len,
                     SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd == -1) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) perror("accept");
      return;
    }
    if (connections_.size() >= options_.maxConnections && !dropOldestWaiting()) {
      close(fd);
      continue;
    }
    if (logEnabled(FINE)) {
      std::string text =
          net::formatSocketAddress(reinterpret_cast<struct sockaddr*>(&peer), len, nullptr);
      logApplication(FINE, nullptr, componentName_, "http_main", "New connection from %s",
                     text.c_str());
    }
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    if (options_.tls) {
      c->tls = std::make_unique<tls::TlsStream>(fd, options_.tls->current(),
                                                tls::TlsStream::Role::kServer);
    }
    c->serial = ++accepted_;
    if (!loop_->addFile(fd, EPOLLIN, [this, fd](uint32_t events) {
          auto it = connections_.find(fd);
          if (it != connections_.end()) onReady(*it->second, events);
        })) {
      perror("epoll_ctl");
      close(fd);
      continue;
    }
    Connection& added = *connections_.emplace(fd, std::move(c)).first->second;
    setDeadline(added, options_.readTimeout);
  }
}

// At the cap, the connection that has waited longest for its request goes:
// idle clients cannot keep the API from its callers. False when every
// connection is already being answered.
bool HttpServer::dropOldestWaiting() {
  Connection* oldest = nullptr;
  for (auto& [fd, c] : connections_) {
    if (c->phase != Connection::Phase::Reading) continue;
    if (oldest == nullptr || c->serial < oldest->serial) oldest = c.get();
  }
  if (oldest == nullptr) return false;
  closeConnection(oldest->fd);
  return true;
}

void HttpServer::onReady(Connection& c, uint32_t events) {
  int fd = c.fd;
  if ((events & EPOLLOUT) && !c.out.empty()) {
    flush(c);
    if (connections_.count(fd) == 0) return;
  }
  if ((events & EPOLLOUT) && c.tls && c.out.empty()) {
    // The handshake (or a read) waited to send: let it go on, then read.
    ssize_t r = c.tls->onWritable();
    if (r <= 0 && r != -EAGAIN) {
      closeConnection(fd);
      return;
    }
    events |= EPOLLIN;
  }
  if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) == 0) return;
  if (c.phase == Connection::Phase::Draining) {
    drain(c);
  } else if (c.phase == Connection::Phase::Reading) {
    readRequest(c);
  } else if (events & (EPOLLHUP | EPOLLERR)) {
    closeConnection(fd);
  }
}

// Reads what arrived and decides once the request is whole: the headers to
// the blank line, then exactly Content-Length body bytes. Refuses (413)
// anything beyond maxRequestBytes. A peer that stops sending before the
// blank line still gets the request parsed as it stands.
void HttpServer::readRequest(Connection& c) {
  const size_t limit = options_.maxRequestBytes;
  if (c.in.size() > limit) {
    refuse(c, 413, "Payload Too Large", true);
    return;
  }
  char buffer[kChunkBytes];
  size_t room = std::min(sizeof buffer, limit + 1 - c.in.size());
  ssize_t n = receiveFrom(c, buffer, room);
  if (n == -1) {
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
      watchTlsWrite(c);
      return;
    }
    if (!c.tls) perror("recv");
    closeConnection(c.fd);
    return;
  }
  if (n > 0) c.in.append(buffer, static_cast<size_t>(n));
  // Decrypted octets the library still holds do not wake the loop.
  while (n > 0 && c.tls && c.tls->hasBufferedInput() && c.in.size() <= limit) {
    room = std::min(sizeof buffer, limit + 1 - c.in.size());
    ssize_t more = receiveFrom(c, buffer, room);
    if (more <= 0) break;
    c.in.append(buffer, static_cast<size_t>(more));
  }
  http::Frame frame = http::frameRequest(c.in, limit);
  switch (frame.status) {
    case http::FrameStatus::Complete:
      c.in.resize(frame.size);
      respond(c);
      return;
    case http::FrameStatus::TooLarge:
      refuse(c, 413, "Payload Too Large", true);
      return;
    case http::FrameStatus::BadLength:
      refuse(c, 400, "Bad Request", false);
      return;
    case http::FrameStatus::LengthRequired:
      refuse(c, 411, "Length Required", true);
      return;
    case http::FrameStatus::NeedMore:
      break;
  }
  if (n == 0) {
    // The peer is done sending. Without a blank line the request is parsed
    // as it stands (and gets the default reply); a body cut short is not a
    // request at all.
    if (c.in.empty() || frame.headersDone) {
      closeConnection(c.fd);
    } else {
      respond(c);
    }
    return;
  }
  if (frame.headersDone && frame.expectContinue && !c.sentContinue) {
    c.sentContinue = true;
    queue(c, kContinue);
  }
}

void HttpServer::respond(Connection& c) {
  http::Request request;
  if (http::parseRequest(c.in, request) != http::ParseStatus::Ok) {
    closeConnection(c.fd);
    return;
  }
  if (logEnabled(FINE)) {
    logApplication(FINE, nullptr, componentName_, "handle_http_request", "%s Path: %s",
                   http::escapeForLog(request.method).c_str(),
                   http::escapeForLog(request.path).c_str());
  }
  std::string reply = api_.respond(request);
  c.phase = Connection::Phase::Writing;
  setDeadline(c, options_.readTimeout);
  c.in.clear();
  c.in.shrink_to_fit();
  queue(c, reply);
}

void HttpServer::refuse(Connection& c, int status, const char* reason, bool drain) {
  c.phase = Connection::Phase::Writing;
  c.drainAfterWrite = drain;
  c.in.clear();
  queue(c, http::formatResponse(status, reason, "application/json", "{}"));
}

void HttpServer::queue(Connection& c, std::string_view bytes) {
  c.out.append(bytes);
  flush(c);
}

// Writes what the socket takes; once the reply is out the connection closes
// (or drains). Leftovers wait for writability.
void HttpServer::flush(Connection& c) {
  while (c.sent < c.out.size()) {
    size_t chunk = std::min(c.out.size() - c.sent, kChunkBytes * 4);
    ssize_t n = sendTo(c, c.out.data() + c.sent, chunk);
    if (n == -1 && errno == EINTR) continue;
    if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      setWriteInterest(c, true);
      return;
    }
    if (n <= 0) {
      perror("send");
      closeConnection(c.fd);
      return;
    }
    c.sent += static_cast<size_t>(n);
  }
  c.out.clear();
  c.sent = 0;
  setWriteInterest(c, false);
  if (c.phase != Connection::Phase::Writing) return;  // a 100 Continue went out
  // Over TLS there is no half-close of the record stream; what the client
  // still sends is read (and dropped) through TLS all the same, so that
  // closing does not reset the connection before it has read the refusal.
  if (!c.drainAfterWrite || (!c.tls && shutdown(c.fd, SHUT_WR) == -1)) {
    closeConnection(c.fd);
    return;
  }
  c.phase = Connection::Phase::Draining;
  setDeadline(c, kDrainLimit);
}

void HttpServer::drain(Connection& c) {
  char buffer[kChunkBytes];
  ssize_t n = receiveFrom(c, buffer, sizeof buffer);
  if (n == -1 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
  if (n > 0) c.drained += static_cast<size_t>(n);
  if (n <= 0 || c.drained >= kDrainBytes) closeConnection(c.fd);
}

ssize_t HttpServer::receiveFrom(Connection& c, char* buffer, size_t n) {
  if (!c.tls) return recv(c.fd, buffer, n, 0);
  ssize_t r = c.tls->read(reinterpret_cast<uint8_t*>(buffer), n);
  if (r >= 0) return r;
  if (r != -EAGAIN && logEnabled(FINE)) {
    logApplication(FINE, nullptr, componentName_, "http_main", "TLS connection failed: %s",
                   c.tls->failure().c_str());
  }
  errno = static_cast<int>(-r);
  return -1;
}

ssize_t HttpServer::sendTo(Connection& c, const char* data, size_t n) {
  if (!c.tls) return send(c.fd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
  ssize_t r = c.tls->write(reinterpret_cast<const uint8_t*>(data), n);
  if (r > 0) return r;
  errno = r == 0 ? EPIPE : static_cast<int>(-r);
  return -1;
}

// A TLS step that waits for writability (the handshake, mostly) needs the
// write interest even though no reply is queued yet.
void HttpServer::watchTlsWrite(Connection& c) {
  if (c.tls) setWriteInterest(c, c.tls->wantsWritable());
}

void HttpServer::setWriteInterest(Connection& c, bool on) {
  if (c.writeWatched == on) return;
  if (loop_->modifyFile(c.fd, EPOLLIN | (on ? EPOLLOUT : 0u))) c.writeWatched = on;
}

void HttpServer::closeConnection(int fd) {
  auto it = connections_.find(fd);
  if (it == connections_.end()) return;
  if (it->second->deadline != EventLoop::kNoTimer) loop_->cancelTimer(it->second->deadline);
  loop_->removeFile(fd);
  close(fd);
  connections_.erase(it);
}

namespace {

std::mutex processServerLock;
std::unique_ptr<HttpServer> processServer;

}  // namespace

bool startHttpServer(const RestApiDeps& deps, const HttpServerOptions& options) {
  std::lock_guard<std::mutex> lock(processServerLock);
  if (processServer) return processServer->isRunning();
  processServer = std::make_unique<HttpServer>(deps, options);
  return processServer->start();
}

void stopHttpServer() {
  std::lock_guard<std::mutex> lock(processServerLock);
  logApplication(INFO, nullptr, "Application", "http_stop", "Waiting on HTTP server to close");
  if (processServer) {
    processServer->stop();
    processServer.reset();
  }
}

std::string httpServerStartFailure() {
  std::lock_guard<std::mutex> lock(processServerLock);
  return processServer ? processServer->startFailure() : "not started";
}

bool isHttpServerRunning() {
  std::lock_guard<std::mutex> lock(processServerLock);
  return processServer && processServer->isRunning();
}

TokenStore& apiCredentials() {
  static TokenStore store(systemClock());
  return store;
}
