#include "management/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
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

#include "config/configuration.h"
#include "management/http_response.h"
#include "runtime/log.h"

namespace {

constexpr int kListenBacklog = 32;
constexpr int kIdlePollMs = 100;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// After refusing an oversized request, the rest of it is read and dropped for
// a short while so that closing does not reset the connection before the
// client has read the refusal.
constexpr std::chrono::milliseconds kDrainLimit{1000};
constexpr size_t kDrainBytes = 1 << 20;

using SteadyClock = std::chrono::steady_clock;

void setSendTimeout(int fd, std::chrono::milliseconds timeout) {
  struct timeval tv;
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  // Without it a client that never reads would hold the only server thread.
  if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == -1) perror("setsockopt(SO_SNDTIMEO)");
}

// Waits for input until `deadline`; true when fd is readable.
bool waitReadable(int fd, SteadyClock::time_point deadline) {
  while (true) {
    auto now = SteadyClock::now();
    if (now >= deadline) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    struct pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (r == -1) {
      if (errno == EINTR) continue;
      perror("poll");
      return false;
    }
    if (r > 0) return true;
  }
}

void drainInput(int fd) {
  if (shutdown(fd, SHUT_WR) == -1) return;
  auto deadline = SteadyClock::now() + kDrainLimit;
  char buffer[16384];
  size_t total = 0;
  while (total < kDrainBytes && waitReadable(fd, deadline)) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n == -1 && errno == EINTR) continue;
    if (n <= 0) return;
    total += static_cast<size_t>(n);
  }
}

}  // namespace

HttpServerOptions httpServerOptionsFrom(ZorbelConfiguration& config) {
  HttpServerOptions options;
  std::lock_guard<std::mutex> lock(config.configLock);
  try {
    options.address = config.getBaseString("api.address", options.address);
  } catch (const std::exception& e) {
    logApplication(WARNING, nullptr, "Application", "http_main", "api.address: %s", e.what());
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
    logApplication(WARNING, nullptr, "Application", "http_main", "api.port: %s", e.what());
  }
  return options;
}

void configureApiClient(TokenStore& tokens, ZorbelConfiguration& config) {
  std::string id, secret, builtin = "wvq";
  {
    std::lock_guard<std::mutex> lock(config.configLock);
    try {
      id = config.getBaseString("auth.client_id", "");
      secret = config.getBaseString("auth.client_secret", "");
      builtin = config.getBaseString("auth.builtin_token", builtin);
    } catch (const std::exception& e) {
      // A setting of the wrong type opens nothing.
      logApplication(WARNING, nullptr, "Application", "setClient", "Exception %s", e.what());
      id.clear();
      secret.clear();
      builtin.clear();
    }
  }
  tokens.setClient(id, secret, builtin);
}

HttpServer::HttpServer(const RestApiDeps& deps, HttpServerOptions options)
    : api_(deps), options_(std::move(options)) {}

HttpServer::~HttpServer() { stop(); }

bool HttpServer::start(std::chrono::milliseconds wait) {
  if (thread_.joinable()) return isRunning();
  stop_ = false;
  finished_ = false;
  if (wakeFds_[0] == -1 && pipe2(wakeFds_, O_CLOEXEC | O_NONBLOCK) == -1) {
    perror("pipe2");
    wakeFds_[0] = wakeFds_[1] = -1;
  }
  thread_ = std::thread([this] { http_main(); });
  auto deadline = SteadyClock::now() + wait;
  while (!running_ && !finished_ && SteadyClock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!isRunning() && !finished_) {
    std::lock_guard<std::mutex> lock(failureLock_);
    if (failure_.empty()) {
      failure_ = "not listening after " + std::to_string(wait.count()) + " ms";
    }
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
  stop_ = true;
  if (wakeFds_[1] != -1) {
    char byte = 1;
    // A full pipe already wakes the loop; nothing to do on failure.
    (void)!write(wakeFds_[1], &byte, 1);
  }
  if (thread_.joinable()) thread_.join();
  for (int& fd : wakeFds_) {
    if (fd != -1) close(fd);
    fd = -1;
  }
}

// Opens the listening socket on the configured address and port. A socket
// that cannot be given its options ends the process, as start-up cannot go
// on with a server it cannot control.
int HttpServer::openListeningSocket() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd == -1) {
    perror("ERROR opening socket");
    noteFailure("socket", errno);
    return -1;
  }
  int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == -1) {
    perror("setsockopt() failed");
    close(fd);
    exit(-1);
  }
  if (ioctl(fd, FIONBIO, &on) == -1) {
    perror("ioctl() failed");
    close(fd);
    exit(-1);
  }
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(options_.port));
  if (inet_pton(AF_INET, options_.address.c_str(), &addr.sin_addr) != 1) {
    errno = EINVAL;
    perror("ERROR on binding");
    noteFailure("address", EINVAL);
    close(fd);
    return -1;
  }
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == -1) {
    perror("ERROR on binding");
    noteFailure("bind", errno);
    close(fd);
    return -1;
  }
  if (listen(fd, kListenBacklog) == -1) {
    perror("ERROR on listen");
    noteFailure("listen", errno);
    close(fd);
    return -1;
  }
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len) == -1) {
    perror("getsockname");
    noteFailure("getsockname", errno);
    close(fd);
    return -1;
  }
  boundPort_ = ntohs(addr.sin_port);
  return fd;
}

// The accept loop: one connection at a time, each answered and closed before
// the next is taken. Idle, it wakes every 100 ms to look at the stop flag.
void HttpServer::http_main() {
  int listenFd = openListeningSocket();
  if (listenFd == -1) {
    logApplication(SEVERE, nullptr, componentName_, "http_main", "fatal error getting listening socket");
    finished_ = true;
    return;
  }
  logApplication(INFO, nullptr, componentName_, "http_main", "Waiting for connections on port %d",
                 boundPort_.load());
  running_ = true;
  while (!stop_) {
    // The wake pipe lets stop() end the wait at once; the 100 ms bound
    // remains for a server started without one.
    struct pollfd p[2] = {{listenFd, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    int ready = poll(p, wakeFds_[0] == -1 ? 1 : 2, kIdlePollMs);
    if (ready == -1 && errno != EINTR) {
      perror("poll");
      usleep(kIdlePollMs * 1000);
    }
    if (ready <= 0 || (p[0].revents & POLLIN) == 0) continue;
    struct sockaddr_in peer = {};
    socklen_t len = sizeof peer;
    int fd = accept4(listenFd, reinterpret_cast<struct sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd == -1) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      perror("accept");
      usleep(kIdlePollMs * 1000);
      continue;
    }
    if (logEnabled(FINE)) {
      char text[INET_ADDRSTRLEN] = "";
      inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
      logApplication(FINE, nullptr, componentName_, "http_main", "New connection from %s", text);
    }
    handle_http_request(fd);
    close(fd);
  }
  close(listenFd);
  running_ = false;
  finished_ = true;
}

// Reads until the request is whole: the headers to the blank line, then
// exactly Content-Length body bytes, all within the read time-out. Refuses
// (TooLarge) anything beyond maxRequestBytes. A peer that stops sending
// before the blank line still gets the request parsed as it stands.
HttpServer::ReadOutcome HttpServer::readRequest(int fd, std::string& data) {
  auto deadline = SteadyClock::now() + options_.readTimeout;
  const size_t limit = options_.maxRequestBytes;
  char buffer[16384];
  bool sentContinue = false;
  data.clear();
  while (true) {
    if (!waitReadable(fd, deadline)) {
      if (SteadyClock::now() >= deadline) {
        errno = EAGAIN;
        perror("recv");
      }
      return ReadOutcome::NoReply;
    }
    // One byte beyond the limit is enough to know a request is too large.
    if (data.size() > limit) return ReadOutcome::TooLarge;
    size_t room = std::min(sizeof buffer, limit + 1 - data.size());
    ssize_t n = recv(fd, buffer, room, 0);
    if (n == -1) {
      if (errno == EINTR || errno == EAGAIN) continue;
      perror("recv");
      return ReadOutcome::NoReply;
    }
    if (n > 0) data.append(buffer, static_cast<size_t>(n));
    http::Frame frame = http::frameRequest(data, limit);
    switch (frame.status) {
      case http::FrameStatus::Complete:
        data.resize(frame.size);
        return ReadOutcome::Whole;
      case http::FrameStatus::TooLarge:
        return ReadOutcome::TooLarge;
      case http::FrameStatus::BadLength:
        return ReadOutcome::BadLength;
      case http::FrameStatus::NeedMore:
        break;
    }
    if (n == 0) {
      // The peer is done sending. Without a blank line the request is parsed
      // as it stands (and gets the default reply); a body cut short is not
      // a request at all.
      if (data.empty() || frame.headersDone) return ReadOutcome::NoReply;
      return ReadOutcome::Whole;
    }
    if (frame.headersDone && frame.expectContinue && !sentContinue) {
      sentContinue = true;
      if (!http::sendAll(fd, kContinue)) return ReadOutcome::NoReply;
    }
  }
}

void HttpServer::handle_http_request(int fd) {
  setSendTimeout(fd, options_.readTimeout);
  std::string data;
  switch (readRequest(fd, data)) {
    case ReadOutcome::NoReply:
      return;
    case ReadOutcome::TooLarge:
      http::sendResponse(fd, 413, "Payload Too Large", "application/json", "{}");
      drainInput(fd);
      return;
    case ReadOutcome::BadLength:
      http::sendResponse(fd, 400, "Bad Request", "application/json", "{}");
      return;
    case ReadOutcome::Whole:
      break;
  }
  http::Request request;
  if (http::parseRequest(data, request) != http::ParseStatus::Ok) return;
  if (logEnabled(FINE)) {
    logApplication(FINE, nullptr, componentName_, "handle_http_request", "%s Path: %s",
                   request.method.c_str(), request.path.c_str());
  }
  std::string reply = api_.respond(request);
  if (!http::sendAll(fd, reply)) perror("send");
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
