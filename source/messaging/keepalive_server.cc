/*
 * Serves keep-alive HTTP on one EventLoop. accept gives each non-blocking socket a fresh serial
 * and a Connection, and onReady drives its reads and writes. readRequests frames whole requests,
 * queues a Slot for each and passes it to the handler; answer and refuse fill slots, and release
 * moves ready answers to the output strictly in request order before flush writes them. Callbacks
 * find connections by serial rather than holding pointers, because a failed write or a handler
 * call may close and erase one. A per-connection timer closes it when it is idle with no request
 * under way.
 */
#include "messaging/keepalive_server.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "management/http_response.h"
#include "runtime/log.h"
#include "runtime/net_address.h"
#include "runtime/signals.h"

namespace messaging {

namespace {
const char* kComponent = "MessagingListener";
// Bytes read per receive call, into a buffer on the stack of readRequests.
constexpr size_t kChunk = 16384;
constexpr int kBacklog = 512;
constexpr uint64_t kHangupCheckUs = 1000000;
}  // namespace

// One client connection: what it sent and not yet taken, its requests in
// order with the answers that are ready, and what waits to be written.
struct KeepAliveServer::Connection {
  // Key in connections_, never reused, so a late answer or timer for a closed connection finds
  // nothing.
  uint64_t serial = 0;
  int fd = -1;
  std::unique_ptr<tls::TlsStream> tls;
  std::string ip;
  int port = 0;
  std::string in;
  std::string out;
  // Bytes of out already written; out is cleared only when all of it has gone.
  size_t sent = 0;
  // Requests taken and not yet written, oldest first; the front leaves
  // once its answer is set.
  struct Slot {
    uint64_t request = 0;
    bool ready = false;
    bool close = false;
    std::string response;
  };
  std::deque<Slot> slots;
  uint64_t requests = 0;
  bool closing = false;  // no more requests: closes once written
  bool peerDone = false;
  bool writeWatched = false;
  EventLoop::TimerId idle = EventLoop::kNoTimer;
};

KeepAliveServer::KeepAliveServer(EventLoop& loop, KeepAliveSettings settings, Handler handler)
    : loop_(loop), settings_(std::move(settings)), handler_(std::move(handler)) {}

KeepAliveServer::~KeepAliveServer() {
  while (!connections_.empty()) close(connections_.begin()->first);
  if (listenFd_ != -1) {
    loop_.removeFile(listenFd_);
    ::close(listenFd_);
  }
}

bool KeepAliveServer::listen(std::string& error) {
  const char* step = "";
  listenFd_ = net::openTcpListener(settings_.address, settings_.port, kBacklog, step, port_);
  if (listenFd_ == -1) {
    error = std::string(step) + ": " + std::strerror(errno);
    return false;
  }
  if (!loop_.addFile(listenFd_, EPOLLIN, [this](uint32_t) { accept(); })) {
    error = std::string("epoll_ctl: ") + std::strerror(errno);
    ::close(listenFd_);
    listenFd_ = -1;
    return false;
  }
  if (settings_.tls) {
    seenHangups_ = hangupGeneration.load(std::memory_order_relaxed);
    // With TLS, a periodic check reloads the server context after a hangup, and it stops by
    // returning false once the listener is closed.
    loop_.addPeriodic(kHangupCheckUs, [this] {
      settings_.tls->reloadIfHungUp(seenHangups_, this, kComponent, "listen", "messaging");
      return listenFd_ != -1;
    });
  }
  return true;
}

void KeepAliveServer::accept() {
  while (true) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    int fd = accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &length,
                     SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd == -1) {
      // Drains the listener; EAGAIN or any other error ends this round until the next readiness
      // event.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // Past maxConnections a socket is accepted and closed at once rather than left queued.
    if (connections_.size() >= settings_.maxConnections) {
      ::close(fd);
      continue;
    }
    auto c = std::make_unique<Connection>();
    c->serial = ++serials_;
    c->fd = fd;
    c->ip = net::formatSocketAddress(reinterpret_cast<sockaddr*>(&peer), length, &c->port);
    if (settings_.tls) {
      c->tls = std::make_unique<tls::TlsStream>(fd, settings_.tls->current(), tls::TlsStream::Role::kServer);
    }
    const uint64_t serial = c->serial;
    // The callback captures the serial, not the Connection, since the connection may be gone when
    // it fires.
    if (!loop_.addFile(fd, EPOLLIN, [this, serial](uint32_t events) { onReady(serial, events); })) {
      ::close(fd);
      continue;
    }
    Connection& added = *connections_.emplace(serial, std::move(c)).first->second;
    touch(added);
  }
}

void KeepAliveServer::touch(Connection& c) {
  // Each touch replaces the previous timer, so idleUs counts from the latest accept or request.
  if (c.idle != EventLoop::kNoTimer) loop_.cancelTimer(c.idle);
  const uint64_t serial = c.serial;
  c.idle = loop_.addTimerAfterUs(settings_.idleUs, [this, serial] {
    auto it = connections_.find(serial);
    if (it == connections_.end()) return;
    it->second->idle = EventLoop::kNoTimer;
    // A request being worked on keeps its connection.
    if (!it->second->slots.empty()) {
      touch(*it->second);
      return;
    }
    close(serial);
  });
}

void KeepAliveServer::onReady(uint64_t serial, uint32_t events) {
  auto it = connections_.find(serial);
  if (it == connections_.end()) return;
  Connection& c = *it->second;
  if (events & EPOLLOUT) {
    // For TLS with no output queued, writability is what the TLS stream was waiting for, and a
    // read is then attempted as well.
    if (c.tls && c.out.empty()) {
      const ssize_t r = c.tls->onWritable();
      if (r <= 0 && r != -EAGAIN) {
        close(serial);
        return;
      }
      events |= EPOLLIN;
    }
    flush(c);
    // flush may have closed and erased the connection, which would leave c dangling.
    if (connections_.count(serial) == 0) return;
  }
  if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) readRequests(c);
}

ssize_t KeepAliveServer::receive(Connection& c, char* buffer, size_t n) {
  if (!c.tls) return recv(c.fd, buffer, n, 0);
  const ssize_t r = c.tls->read(reinterpret_cast<uint8_t*>(buffer), n);
  if (r >= 0) return r;
  // TLS reports errors as a negative errno; they become -1 with errno set, so callers treat both
  // transports alike.
  errno = static_cast<int>(-r);
  return -1;
}

ssize_t KeepAliveServer::transmit(Connection& c, const char* data, size_t n) {
  if (!c.tls) return send(c.fd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
  const ssize_t r = c.tls->write(reinterpret_cast<const uint8_t*>(data), n);
  if (r > 0) return r;
  // A zero-length TLS write becomes EPIPE, so flush closes the connection.
  errno = r == 0 ? EPIPE : static_cast<int>(-r);
  return -1;
}

// Reads what arrived and takes every whole request in it, as long as the
// connection has room for more answers owed.
void KeepAliveServer::readRequests(Connection& c) {
  const uint64_t serial = c.serial;
  if (!c.closing && !c.peerDone) {
    char buffer[kChunk];
    // The check comes before each read, so in can pass maxRequestBytes by at most one chunk before
    // reading stops.
    while (c.in.size() <= settings_.maxRequestBytes) {
      const ssize_t n = receive(c, buffer, sizeof buffer);
      if (n > 0) {
        c.in.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n == 0) {
        c.peerDone = true;
        break;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A TLS read may have to write first, so EPOLLOUT is requested in that case or while
        // output is pending.
        if (c.tls) watchWrite(c, c.tls->wantsWritable() || !c.out.empty());
        break;
      }
      close(serial);
      return;
    }
  }
  // Framing stops once maxPipelined answers are owed; release comes back here when answers make
  // room.
  while (!c.closing && c.slots.size() < settings_.maxPipelined && !c.in.empty()) {
    const http::Frame frame = http::frameRequest(c.in, settings_.maxRequestBytes);
    if (frame.status == http::FrameStatus::NeedMore) break;
    if (frame.status == http::FrameStatus::TooLarge) {
      refuse(c, 413, "Payload Too Large");
      return;
    }
    if (frame.status != http::FrameStatus::Complete) {
      refuse(c, frame.status == http::FrameStatus::LengthRequired ? 411 : 400,
             frame.status == http::FrameStatus::LengthRequired ? "Length Required" : "Bad Request");
      return;
    }
    http::Request request;
    const bool parsed = http::parseRequest(std::string_view(c.in).substr(0, frame.size), request) ==
                        http::ParseStatus::Ok;
    // The request's bytes leave the buffer before the handler runs, so the next frame starts at
    // the front.
    c.in.erase(0, frame.size);
    if (!parsed || !request.hasBlankLine) {
      refuse(c, 400, "Bad Request");
      return;
    }
    auto connection = request.headers.find("connection");
    if (connection != request.headers.end() && connection->second == "close") c.closing = true;
    Connection::Slot slot;
    // The slot is queued before the handler runs, so an answer given inside the handler finds it.
    slot.request = ++c.requests;
    c.slots.push_back(std::move(slot));
    touch(c);
    Asker asker{serial, c.requests, c.ip, c.port};
    handler_(asker, std::move(request));
    // The handler may have answered, and a write may have failed.
    auto it = connections_.find(serial);
    if (it == connections_.end()) return;
  }
  if (c.peerDone && c.slots.empty()) close(serial);
}

void KeepAliveServer::refuse(Connection& c, int status, const char* reason) {
  // A refusal is the last answer: unread bytes are dropped and no more requests are taken. Its
  // slot queues behind unanswered earlier ones, so it still leaves in order.
  c.closing = true;
  c.in.clear();
  Connection::Slot slot;
  slot.request = ++c.requests;
  slot.ready = true;
  slot.close = true;
  slot.response = http::formatResponseWithHeaders(
      status, reason, "application/json", "Connection: close\r\n",
      std::string("{\"error\": \"") + (status == 413 ? "too_large" : "invalid") +
          "\", \"reason\": \"" + reason + "\"}");
  c.slots.push_back(std::move(slot));
  release(c);
}

void KeepAliveServer::answer(const Asker& asker, std::string response, bool closeAfter) {
  auto it = connections_.find(asker.connection);
  if (it == connections_.end()) return;
  Connection& c = *it->second;
  for (Connection::Slot& slot : c.slots) {
    if (slot.request != asker.request) continue;
    // A second answer to the same request is ignored, as is an unknown request number.
    if (slot.ready) return;
    slot.ready = true;
    slot.close = closeAfter;
    slot.response = std::move(response);
    release(c);
    return;
  }
}

// Moves the answers that are next in order to the output.
void KeepAliveServer::release(Connection& c) {
  const uint64_t serial = c.serial;
  bool freed = false;
  // Only a ready front slot leaves. With slot 1 pending and slot 2 ready, nothing moves; once 1 is
  // answered, both go, 1 first.
  while (!c.slots.empty() && c.slots.front().ready) {
    c.out += c.slots.front().response;
    // A closing answer drops every later slot, so answers that come for those requests find no
    // slot and are ignored.
    if (c.slots.front().close) {
      c.closing = true;
      c.slots.clear();
      break;
    }
    c.slots.pop_front();
    freed = true;
  }
  flush(c);
  // Answers made room: requests left unread in the buffer may go on.
  if (freed && connections_.count(serial) != 0 && !c.in.empty()) readRequests(c);
}

void KeepAliveServer::flush(Connection& c) {
  while (c.sent < c.out.size()) {
    const ssize_t n = transmit(c, c.out.data() + c.sent, c.out.size() - c.sent);
    if (n == -1 && errno == EINTR) continue;
    // On a full socket it waits for EPOLLOUT and resumes from sent on the next onReady.
    if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      watchWrite(c, true);
      return;
    }
    if (n <= 0) {
      close(c.serial);
      return;
    }
    c.sent += static_cast<size_t>(n);
  }
  c.out.clear();
  c.sent = 0;
  watchWrite(c, c.tls && c.tls->wantsWritable());
  if ((c.closing || c.peerDone) && c.slots.empty()) close(c.serial);
}

void KeepAliveServer::watchWrite(Connection& c, bool on) {
  if (c.writeWatched == on) return;
  // writeWatched changes only when epoll accepted the change, so a failed change is tried again
  // the next time.
  if (loop_.modifyFile(c.fd, EPOLLIN | (on ? EPOLLOUT : 0u))) c.writeWatched = on;
}

void KeepAliveServer::close(uint64_t serial) {
  auto it = connections_.find(serial);
  if (it == connections_.end()) return;
  Connection& c = *it->second;
  if (c.idle != EventLoop::kNoTimer) loop_.cancelTimer(c.idle);
  // The fd leaves epoll before it is closed, and erasing the entry invalidates c.
  loop_.removeFile(c.fd);
  c.tls.reset();
  ::close(c.fd);
  connections_.erase(it);
}

}  // namespace messaging
