// The management HTTP/1.1 server: one thread running an event loop that
// serves every connection at once, one request per connection, answered whole
// and closed. Each connection has its own whole-request deadline, so a slow
// or idle client delays nobody else; open connections are capped, and at
// the cap the oldest one still waiting for its request makes room.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <memory>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "management/http_request.h"
#include "management/rest_api.h"
#include "runtime/event_loop.h"
#include "runtime/tls_context.h"

struct HttpServerOptions {
  std::string address = "::";  // "api.address": dual-stack by default
  int port = 80;                     // "api.port"; 0 picks a free port
  // A whole request must arrive within this time after the connection opens.
  std::chrono::milliseconds readTimeout{3000};
  size_t maxRequestBytes = http::kMaxRequestBytes;
  size_t maxConnections = 128;
  // HTTPS when set ("api.tls_cert", "api.tls_key"): every connection speaks
  // TLS; the files are re-read on SIGHUP.
  std::shared_ptr<tls::ReloadableServerContext> tls;
};

// Reads "api.address" and "api.port" (defaults "::", every address of both
// families, and 80).
HttpServerOptions httpServerOptionsFrom(ZorbelConfiguration& config);

// Hands the API client of the settings to the credential table:
// "auth.client_id", "auth.client_secret" and "auth.builtin_token" (default
// empty: no built-in token). Without both client settings no token can be
// obtained, which start-up states in a WARNING.
void configureApiClient(TokenStore& tokens, ZorbelConfiguration& config);

class HttpServer {
 public:
  HttpServer(const RestApiDeps& deps, HttpServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Starts the server thread and waits until it listens or has failed to.
  // Returns isRunning().
  bool start();
  // Stops the loop (from any thread) and joins the thread.
  void stop();
  bool isRunning() const { return running_.load(); }
  // The port actually listened on (useful with port 0); 0 before listening.
  int port() const { return boundPort_.load(); }
  // Why the server does not listen after start: the failed step with the
  // system's reason ("bind: Address already in use"); empty
  // while it listens. Start-up reports it with the address and port.
  std::string startFailure() const;

 private:
  struct Connection;

  // The server thread: listens, then runs the loop until stop().
  void http_main();
  int openListeningSocket();
  void noteFailure(const char* step, int err);
  void acceptConnections(int listenFd);
  void onReady(Connection& c, uint32_t events);
  void readRequest(Connection& c);
  void respond(Connection& c);
  void refuse(Connection& c, int status, const char* reason, bool drain);
  void queue(Connection& c, std::string_view bytes);
  void flush(Connection& c);
  void drain(Connection& c);
  void closeConnection(int fd);
  // (Re)arms the connection's deadline: a request not whole by then gets no
  // reply (as a receive time-out), a reply not taken is abandoned.
  void setDeadline(Connection& c, std::chrono::milliseconds after);
  void onDeadline(int fd);
  // SIGHUP: certificate and key are read again, checked once a second.
  void checkHangup();
  // recv and send, through TLS when the connection has it; -1 and errno on
  // failure as the calls themselves.
  ssize_t receiveFrom(Connection& c, char* buffer, size_t n);
  ssize_t sendTo(Connection& c, const char* data, size_t n);
  void watchTlsWrite(Connection& c);
  // Watches for writability (or stops); the loop reads in every case.
  void setWriteInterest(Connection& c, bool on);
  bool dropOldestWaiting();

  const char* const componentName_ = "Application";
  RestApi api_;
  HttpServerOptions options_;
  std::thread thread_;
  std::atomic<bool> running_{false};
  std::atomic<bool> finished_{false};  // the thread has ended (or never listened)
  std::atomic<int> boundPort_{0};
  mutable std::mutex failureLock_;
  std::string failure_;
  // Made by start(), before the thread, so that stop() always has a loop to
  // stop; run by the server thread, which owns everything below.
  std::unique_ptr<EventLoop> loop_;
  std::unordered_map<int, std::unique_ptr<Connection>> connections_;
  uint64_t accepted_ = 0;
  unsigned seenHangups_ = 0;
};

// The process's server (start-up step and shutdown). The credential table is
// the caller's: start-up fills it with setClient before starting.
bool startHttpServer(const RestApiDeps& deps, const HttpServerOptions& options);
void stopHttpServer();
bool isHttpServerRunning();
// The process server's startFailure(); "not started" when there is none.
std::string httpServerStartFailure();

// The process-wide API credential table, on the system clock.
TokenStore& apiCredentials();
