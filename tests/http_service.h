// A scriptable HTTP/1.1 service for tests: listens on 127.0.0.1 port 0,
// serves each connection on its own thread with keep-alive, records every
// request and answers through a handler the test sets (a status, a body, a
// delay, or no answer at all). Every wait is bounded; destruction stops the
// threads and closes every socket.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class HttpService {
 public:
  struct Request {
    std::string method;
    std::string target;  // path and query
    std::vector<std::string> headers;  // "Name: value" lines as received
    std::string body;
  };
  struct Response {
    int status = 200;
    std::string body;
    std::vector<std::string> headers;  // extra lines, e.g. "Location: /x"
    std::chrono::milliseconds delay{0};
    bool hang = false;  // never answer (until the service is destroyed)
  };
  using Handler = std::function<Response(const Request&)>;

  explicit HttpService(Handler handler = nullptr);
  ~HttpService();
  HttpService(const HttpService&) = delete;
  HttpService& operator=(const HttpService&) = delete;

  bool ok() const { return listenFd_ != -1; }
  int port() const { return port_; }
  std::string url(const std::string& target = "/") const;
  void setHandler(Handler handler);

  std::vector<Request> requests() const;
  size_t requestCount() const;
  size_t connectionsAccepted() const { return accepted_.load(); }
  bool waitForRequests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  void acceptLoop();
  void serve(int fd);
  bool sleepUnlessStopped(std::chrono::milliseconds d) const;

  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> accepted_{0};
  std::thread acceptThread_;
  mutable std::mutex mutex_;  // below
  Handler handler_;
  std::vector<Request> requests_;
  std::vector<std::thread> connections_;
};

}  // namespace testsupport
