/*
 * Runs the scriptable service. The constructor binds a reserved loopback port and starts an accept
 * thread, which starts one thread per accepted connection and keeps it in connections_. Each
 * connection thread parses requests out of a growing buffer, records each one under mutex_, takes
 * a copy of the current handler and writes back its response. stop_ is the shared shutdown signal,
 * and every loop polls with a short timeout so it notices it. The destructor joins the accept
 * thread before the connection threads, so no new thread can appear while they are being joined.
 */
#include "http_service.h"

#include "test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <strings.h>

namespace testsupport {

namespace {

// Gives the reason phrase for the status line; any code not listed gets the word "Status".
const char* reasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// Loops because send may write only part of the data. MSG_NOSIGNAL turns a closed peer into an
// error instead of SIGPIPE. Returns false on an error or a zero-byte write.
bool writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

HttpService::HttpService(Handler handler) : handler_(std::move(handler)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ == -1) return;
  port_ = bindReservedPort(listenFd_);
  // On failure port_ is reset to 0 and listenFd_ to -1, so ok() reports false and no thread is
  // started.
  if (port_ <= 0 || ::listen(listenFd_, 64) != 0) {
    ::close(listenFd_);
    listenFd_ = -1;
    port_ = 0;
    return;
  }
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

HttpService::~HttpService() {
  stop_.store(true);
  if (acceptThread_.joinable()) acceptThread_.join();
  // The threads are swapped out under the lock but joined outside it, because serve needs mutex_
  // to record requests.
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    threads.swap(connections_);
  }
  for (auto& t : threads) t.join();
  if (listenFd_ != -1) ::close(listenFd_);
}

std::string HttpService::url(const std::string& target) const {
  return "http://127.0.0.1:" + std::to_string(port_) + target;
}

void HttpService::setHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<HttpService::Request> HttpService::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

size_t HttpService::requestCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.size();
}

// Checks every 5 ms. The last check after the deadline means a zero limit still reports the
// current count.
bool HttpService::waitForRequests(size_t n, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (requestCount() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return requestCount() >= n;
}

bool HttpService::sleepUnlessStopped(std::chrono::milliseconds d) const {
  auto deadline = std::chrono::steady_clock::now() + d;
  // Sleeps in steps of at most 10 ms so a stop is noticed quickly. Returns true once the whole
  // duration has passed, and false if stop_ was set.
  while (!stop_.load()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return true;
    auto step = std::min<std::chrono::steady_clock::duration>(deadline - now,
                                                              std::chrono::milliseconds(10));
    std::this_thread::sleep_for(step);
  }
  return false;
}

void HttpService::acceptLoop() {
  while (!stop_.load()) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd == -1) continue;
    accepted_.fetch_add(1);
    std::lock_guard<std::mutex> lock(mutex_);
    // The thread captures this, which is safe only because the destructor joins every entry before
    // the members go away.
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

// One request at a time per connection: headers up to the blank line, then
// Content-Length octets of body.
void HttpService::serve(int fd) {
  std::string in;
  char buf[8192];
  while (!stop_.load()) {
    // A complete request already in the buffer is handled before reading more, so pipelined
    // requests work.
    size_t end = in.find("\r\n\r\n");
    Request request;
    size_t bodyLength = 0;
    if (end != std::string::npos) {
      size_t lineEnd = in.find("\r\n");
      std::string first = in.substr(0, lineEnd);
      size_t sp1 = first.find(' ');
      size_t sp2 = first.find(' ', sp1 + 1);
      request.method = first.substr(0, sp1);
      request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
      size_t pos = lineEnd + 2;
      while (pos < end) {
        size_t e = in.find("\r\n", pos);
        std::string line = in.substr(pos, e - pos);
        // If several Content-Length lines appear, the last one wins. If none appears, the body is
        // empty.
        if (strncasecmp(line.c_str(), "Content-Length:", 15) == 0) {
          bodyLength = std::strtoul(line.c_str() + 15, nullptr, 10);
        }
        request.headers.push_back(line);
        pos = e + 2;
      }
      // For example, with end=40 and bodyLength=5 the buffer needs 49 bytes. A shorter buffer
      // falls through to recv, and the headers are parsed again on the next pass.
      if (in.size() >= end + 4 + bodyLength) {
        request.body = in.substr(end + 4, bodyLength);
        in.erase(0, end + 4 + bodyLength);
        Handler handler;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          requests_.push_back(request);
          // The handler is copied so that setHandler can replace it meanwhile. It is called
          // outside the lock.
          handler = handler_;
        }
        Response response = handler ? handler(request) : Response();
        if (response.hang) {
          while (!stop_.load()) sleepUnlessStopped(std::chrono::milliseconds(20));
          break;
        }
        // A delay cut short by a stop closes the connection without an answer.
        if (response.delay.count() > 0 && !sleepUnlessStopped(response.delay)) break;
        std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " +
                          reasonOf(response.status) + "\r\nContent-Length: " +
                          std::to_string(response.body.size()) + "\r\n";
        for (const auto& h : response.headers) out += h + "\r\n";
        out += "\r\n" + response.body;
        if (!writeAll(fd, out)) break;
        // Returns to the top so that the next buffered request is parsed before waiting on the
        // socket.
        continue;
      }
    }
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 20);
    if (r <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
}

}  // namespace testsupport
