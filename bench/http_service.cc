// tandrel-bench http-service: an HTTP/1.1 service for the lookup and ELI
// measurements. It answers every request with one fixed body (by default a
// lookup answer that carries MCC 234 / MNC 15), at once or, for requests
// whose target contains --slow-match, --delay-ms later. Connections are kept
// alive, so the daemon's workers reuse theirs as they would with a real
// service.
//
// One thread, one epoll loop: the service must cost little next to what it
// measures. Delayed answers wait in a per-connection FIFO with their due
// time; the loop wakes for the earliest.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>

#include "bench.h"
#include "bench_smpp.h"

namespace {

using benchsmpp::ByteQueue;
using benchsmpp::IoResult;

struct ServiceOptions {
  std::string address = "127.0.0.1";
  long long port = 0;
  long long delayMs = 0;
  std::string slowMatch;  // empty: every request is delayed by --delay-ms
  std::string body =
      R"({"status": true, "result": [{"countryDetail": {"mobileCountryCode": "234"}, )"
      R"("operatorDetail": {"mobileNumberCode": "15"}}]})";
  long long status = 200;
  double durationS = 0;
};

struct Connection {
  int fd = -1;
  ByteQueue in{16384};
  ByteQueue out{16384};
  std::deque<uint64_t> due;  // answers not yet written, by due time (ns)
};

class Service {
 public:
  Service(const ServiceOptions& o, int epollFd) : o_(o), epollFd_(epollFd) {
    response_ = "HTTP/1.1 " + std::to_string(o.status) + " OK\r\nContent-Type: application/json"
                "\r\nContent-Length: " + std::to_string(o.body.size()) + "\r\n\r\n" + o.body;
  }

  void add(int fd) {
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    if (!benchsmpp::epollSet(epollFd_, fd, EPOLLIN, true)) {
      close(fd);
      return;
    }
    connections_[fd] = std::move(c);
  }

  void serve(int fd, uint32_t events) {
    auto it = connections_.find(fd);
    if (it == connections_.end()) return;
    Connection& c = *it->second;
    int err = 0;
    if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
      if (benchsmpp::readSome(fd, c.in, 65536, err) != IoResult::Ok) return drop(fd);
      parse(c);
    }
    release(c, benchsmpp::nowNs());
    if (benchsmpp::writeSome(fd, c.out, 1 << 20, err) == IoResult::Error) return drop(fd);
    benchsmpp::epollSet(epollFd_, fd, c.out.empty() ? EPOLLIN : (EPOLLIN | EPOLLOUT), false);
  }

  // Writes every answer that is due; answers the wait in ms until the next.
  int tick() {
    const uint64_t now = benchsmpp::nowNs();
    int64_t next = -1;
    for (auto& [fd, c] : connections_) {
      if (c->due.empty()) continue;
      release(*c, now);
      int err = 0;
      benchsmpp::writeSome(fd, c->out, 1 << 20, err);
      if (!c->due.empty()) {
        int64_t ms = int64_t((c->due.front() - now) / 1000000) + 1;
        if (next == -1 || ms < next) next = ms;
      }
    }
    return int(next);
  }

  uint64_t answered() const { return answered_; }

 private:
  // Requests end at the blank line plus Content-Length octets.
  void parse(Connection& c) {
    for (;;) {
      const char* data = reinterpret_cast<const char*>(c.in.data());
      std::string_view view(data, c.in.size());
      size_t end = view.find("\r\n\r\n");
      if (end == std::string_view::npos) return;
      size_t length = 0;
      size_t cl = view.substr(0, end).find("Content-Length:");
      if (cl == std::string_view::npos) cl = view.substr(0, end).find("content-length:");
      if (cl != std::string_view::npos) length = std::strtoul(data + cl + 15, nullptr, 10);
      if (view.size() < end + 4 + length) return;
      bool slow = o_.delayMs > 0 &&
                  (o_.slowMatch.empty() || view.substr(0, view.find("\r\n")).find(o_.slowMatch) !=
                                               std::string_view::npos);
      c.due.push_back(benchsmpp::nowNs() + (slow ? uint64_t(o_.delayMs) * 1000000 : 0));
      c.in.consume(end + 4 + length);
    }
  }

  // Answers are written in request order, so a slow one holds back the
  // answers behind it on the same connection, as HTTP/1.1 requires.
  void release(Connection& c, uint64_t now) {
    while (!c.due.empty() && c.due.front() <= now) {
      c.due.pop_front();
      c.out.append(reinterpret_cast<const uint8_t*>(response_.data()), response_.size());
      ++answered_;
    }
  }

  void drop(int fd) {
    epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    connections_.erase(fd);
  }

  const ServiceOptions& o_;
  int epollFd_;
  std::string response_;
  std::unordered_map<int, std::unique_ptr<Connection>> connections_;
  uint64_t answered_ = 0;
};

int runHttpService(const std::vector<std::string>& args) {
  ServiceOptions o;
  benchsmpp::OptionTable table("http-service", "tandrel-bench http-service [options]");
  table.addString("--address", &o.address, "listen address (default 127.0.0.1)");
  table.addInt("--port", &o.port, "listen port (default 0: any, printed)");
  table.addInt("--delay-ms", &o.delayMs, "answer this much later (default 0)");
  table.addString("--slow-match", &o.slowMatch,
                  "only requests whose target contains this are delayed (default: all)");
  table.addString("--body", &o.body, "answer body (default: a lookup answer, MCC 234 MNC 15)");
  table.addInt("--status", &o.status, "HTTP status (default 200)");
  table.addDouble("--duration", &o.durationS, "seconds to run (default: until SIGINT)");
  int r = table.parse(args);
  if (r >= 0) return r;

  benchsmpp::installStopSignals();
  std::string error;
  int port = 0;
  const int listenFd = benchsmpp::openListener(o.address, int(o.port), port, error);
  const int epollFd = epoll_create1(EPOLL_CLOEXEC);
  if (listenFd == -1 || epollFd == -1 || !benchsmpp::epollSet(epollFd, listenFd, EPOLLIN, true)) {
    std::fprintf(stderr, "http-service: cannot listen on %s:%lld: %s\n", o.address.c_str(),
                 o.port, error.c_str());
    return 1;
  }
  std::printf("listening on %d\n", port);
  std::fflush(stdout);
  Service service(o, epollFd);
  const uint64_t startNs = benchsmpp::nowNs();
  const uint64_t endNs = o.durationS > 0 ? startNs + uint64_t(o.durationS * 1e9) : 0;
  epoll_event events[256];
  int wait = 100;
  while (!benchsmpp::stopRequested() && (endNs == 0 || benchsmpp::nowNs() < endNs)) {
    int n = epoll_wait(epollFd, events, 256, wait < 0 || wait > 100 ? 100 : wait);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == listenFd) {
        for (;;) {
          int c = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c == -1) break;
          service.add(c);
        }
      } else {
        service.serve(fd, events[i].events);
      }
    }
    wait = service.tick();
  }
  close(listenFd);
  close(epollFd);
  const double seconds = double(benchsmpp::nowNs() - startNs) / 1e9;
  std::printf("answered %llu requests in %.1f s\n", (unsigned long long)service.answered(), seconds);
  return 0;
}

BenchRegistration reg({"http-service", "HTTP service for lookup/ELI runs: fixed answer, optional delay",
                       runHttpService});

}  // namespace
