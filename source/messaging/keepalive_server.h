// An HTTP/1.1 server for the messaging routes: connections stay open
// between requests (keep-alive), requests may be pipelined, and a request
// is answered when its work is done, which may be long after it arrived
// (an SMSC's answer): the answers of one connection still leave in the
// order of their requests. Plain or TLS. Everything runs on the loop it is
// given.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "management/http_request.h"
#include "runtime/event_loop.h"
#include "runtime/tls_context.h"
#include "runtime/tls_stream.h"

namespace messaging {

struct KeepAliveSettings {
  std::string address = "::";
  int port = 0;  // 0: a free port (read back with port())
  size_t maxRequestBytes = http::kMaxRequestBytes;
  size_t maxConnections = 1024;
  // Requests of one connection waiting for their answers, beyond which it
  // is not read further until they are answered.
  size_t maxPipelined = 64;
  // A connection with no request under way closes after this long, and a
  // request must arrive whole within it.
  uint64_t idleUs = 60000000;
  std::shared_ptr<tls::ReloadableServerContext> tls;
};

class KeepAliveServer {
 public:
  // Who asks: a connection (its serial never reused) and the request's
  // place in it.
  struct Asker {
    uint64_t connection = 0;
    uint64_t request = 0;
    std::string ip;
    int port = 0;
  };
  // A request to answer through answer(asker, ...), once.
  using Handler = std::function<void(const Asker& asker, http::Request&& request)>;

  KeepAliveServer(EventLoop& loop, KeepAliveSettings settings, Handler handler);
  ~KeepAliveServer();
  KeepAliveServer(const KeepAliveServer&) = delete;
  KeepAliveServer& operator=(const KeepAliveServer&) = delete;

  // Listens; false naming the cause in `error`.
  bool listen(std::string& error);
  int port() const { return port_; }

  // The whole response (status line to body) to a request; it leaves once
  // every earlier request of the connection has been answered. close ends
  // the connection after it. An asker whose connection has gone is
  // ignored.
  void answer(const Asker& asker, std::string response, bool close = false);
  size_t connections() const { return connections_.size(); }

 private:
  struct Connection;
  void accept();
  void onReady(uint64_t serial, uint32_t events);
  void readRequests(Connection& c);
  void refuse(Connection& c, int status, const char* reason);
  void flush(Connection& c);
  void release(Connection& c);
  void close(uint64_t serial);
  void touch(Connection& c);
  void watchWrite(Connection& c, bool on);
  ssize_t receive(Connection& c, char* buffer, size_t n);
  ssize_t transmit(Connection& c, const char* data, size_t n);

  EventLoop& loop_;
  KeepAliveSettings settings_;
  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  uint64_t serials_ = 0;
  std::map<uint64_t, std::unique_ptr<Connection>> connections_;
  unsigned seenHangups_ = 0;
};

}  // namespace messaging
