// A CDR collector for tests: a real HTTP/1.1 server on 127.0.0.1 that
// records every POST (its batch id header and body) and answers with the
// status it is told, after the delay it is told. It can go down (nothing
// listens on its port: connections are refused) and come back on the same
// port. Header-only so any test binary can use it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace testsupport {

class HttpCollector {
 public:
  struct Request {
    std::string batchId;     // "X-CDR-Batch-Id" header value
    std::string authHeader;  // "Authorization" header value
    std::string body;
    int answeredStatus = 0;
  };

  HttpCollector() { up(); }
  ~HttpCollector() { down(); }
  HttpCollector(const HttpCollector&) = delete;
  HttpCollector& operator=(const HttpCollector&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/cdrs"; }
  void setStatus(int status) { status_ = status; }
  void setDelayMs(int ms) { delayMs_ = ms; }
  // Answers with bytes that are not HTTP.
  void setGarbage(bool on) { garbage_ = on; }

  // Starts listening (again, on the same port once it had one).
  bool up() {
    if (fd_ != -1) return true;
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    // The first time a reserved port (see freePort), kept for the restarts.
    bool bound = port_ != 0 ? bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0
                            : (port_ = testsupport::bindReservedPort(fd_)) > 0;
    if (!bound || listen(fd_, 16) != 0) {
      close(fd_);
      fd_ = -1;
      if (port_ < 0) port_ = 0;
      return false;
    }
    stop_ = false;
    thread_ = std::thread([this] { loop(); });
    return true;
  }

  // Stops listening: later connections are refused.
  void down() {
    if (fd_ == -1) return;
    stop_ = true;
    thread_.join();
    close(fd_);
    fd_ = -1;
  }

  std::vector<Request> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  // Bodies of the requests answered with a 2xx status.
  std::vector<Request> accepted() const {
    std::vector<Request> out;
    for (const Request& r : requests()) {
      if (r.answeredStatus >= 200 && r.answeredStatus < 300) out.push_back(r);
    }
    return out;
  }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c == -1) continue;
      serve(c);
      close(c);
    }
  }

  static std::string header(const std::string& head, const std::string& name) {
    std::string lower = head;
    for (char& ch : lower) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    std::string key = "\r\n" + name + ":";
    for (char& ch : key) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    size_t at = lower.find(key);
    if (at == std::string::npos) return "";
    size_t start = at + key.size();
    while (start < head.size() && head[start] == ' ') ++start;
    size_t end = head.find("\r\n", start);
    return head.substr(start, end - start);
  }

  void serve(int c) {
    std::string in;
    char buf[65536];
    size_t headEnd = std::string::npos;
    size_t want = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) {
        if (stop_) return;
        continue;
      }
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
      if (headEnd == std::string::npos) {
        headEnd = in.find("\r\n\r\n");
        if (headEnd == std::string::npos) continue;
        want = headEnd + 4 + std::stoul("0" + header(in.substr(0, headEnd), "Content-Length"));
      }
      if (in.size() >= want) break;
    }
    if (headEnd == std::string::npos || in.size() < want) return;
    Request r;
    const std::string head = in.substr(0, headEnd);
    r.batchId = header(head, "X-CDR-Batch-Id");
    r.authHeader = header(head, "Authorization");
    r.body = in.substr(headEnd + 4, want - headEnd - 4);
    const int delay = delayMs_.load();
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    std::string answer;
    if (garbage_) {
      answer = "\x01\x02 not http at all\r\n\r\n";
      r.answeredStatus = -1;
    } else {
      r.answeredStatus = status_.load();
      answer = "HTTP/1.1 " + std::to_string(r.answeredStatus) +
               " X\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(r);
    }
    send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> status_{200};
  std::atomic<int> delayMs_{0};
  std::atomic<bool> garbage_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
};

}  // namespace testsupport
