// tandrel-bench webhook-sink: the receiver end of the daemon's webhook
// calls. It takes HTTP/1.1 requests on keep-alive connections (pipelined
// ones too), answers every one "204 No Content" at once and counts them.
// After the first --warmup requests it measures --seconds seconds, prints
// the deliveries per second, whether every body was a JSON object and its
// own CPU per delivery, and exits: a run shows how fast the daemon gets its
// calls out rather than how fast a receiver can take them.
//
// With --linger it goes on answering after the report until a signal, so
// that a script can read the daemon over a window of its own without calls
// failing at its edge, and then prints how many requests it answered in all.
//
// With --hold it takes no connection until SIGUSR1: the daemon's first
// calls wait in the listen queue while a script fills the daemon's queue,
// so that what follows is the webhook road emptying a backlog on its own.
//
// The sink must cost little next to the daemon it measures: one thread, one
// epoll loop, answers written with one send() per read, requests framed by
// their blank line and Content-Length only; a body is looked at up to its
// first non-blank byte ('{' for a JSON object), never parsed.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench.h"
#include "bench_run.h"
#include "bench_smpp.h"

namespace {

using benchsmpp::ByteQueue;
using benchsmpp::IoResult;

constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kWritePerWake = 1024 * 1024;
// Headers beyond this are no webhook call; the connection is dropped.
constexpr size_t kMaxHead = 16 * 1024;
constexpr size_t kMaxBody = 16 * 1024 * 1024;
// A peer that does not read its answers: stop reading it above this.
constexpr size_t kPauseOutput = 1024 * 1024;

constexpr char kAnswer[] = "HTTP/1.1 204 No Content\r\n\r\n";
constexpr char kRefusal[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

struct SinkOptions {
  std::string address = "127.0.0.1";
  long long port = 0;
  double seconds = 10;
  long long warmup = 0;
  double timeoutS = 60;
  bool hold = false;
  bool linger = false;
};

volatile sig_atomic_t gReleased = 0;
void onRelease(int) { gReleased = 1; }

struct Totals {
  uint64_t requests = 0;  // answered 204
  uint64_t jsonObjects = 0;
  uint64_t signedCalls = 0;  // carried Tandrel-Signature
  uint64_t posts = 0;
  uint64_t refused = 0;  // unframed or malformed: answered 400 and closed
  uint64_t connections = 0;
  uint64_t dropped = 0;  // closed by us or failed, not by the peer
  std::string firstOtherBody;
  std::string firstRefusal;
};

struct SinkConnection {
  int fd = -1;
  bool closing = false;  // answer what is queued, then close
  bool wantWrite = false;
  bool readPaused = false;
  ByteQueue in{kReadChunk};
  ByteQueue out{4096};
};

// Shows a request's head or body on one line in the report.
std::string excerpt(std::string_view text) {
  std::string out(text.substr(0, std::min<size_t>(text.size(), 120)));
  for (char& ch : out)
    if (ch == '\r' || ch == '\n' || ch == '\t') ch = ' ';
  return out;
}

// What the head of a request says about framing and signing.
struct Head {
  size_t bodyLength = 0;
  bool post = false;
  bool signedCall = false;
  bool closeAfter = false;
};

// Reads the request line and the headers that matter. A body framed any
// other way than Content-Length (chunked) is refused: the daemon's calls
// always carry their length, so anything else is worth seeing in the report.
bool parseHead(std::string_view head, Head& h, std::string& why) {
  const size_t lineEnd = std::min(head.find("\r\n"), head.size());
  const std::string_view requestLine = head.substr(0, lineEnd);
  const size_t space = requestLine.find(' ');
  if (space == std::string_view::npos || requestLine.find(" HTTP/1.") == std::string_view::npos) {
    why = "not an HTTP/1.x request line";
    return false;
  }
  h.post = requestLine.substr(0, space) == "POST";
  // HTTP/1.0 closes after the answer unless it asks to keep alive.
  h.closeAfter = requestLine.substr(requestLine.size() - 3) == "1.0";
  size_t pos = lineEnd;
  while (pos < head.size()) {
    const size_t start = pos + 2;
    const size_t end = std::min(head.find("\r\n", start), head.size());
    const std::string_view line = head.substr(start, end - start);
    pos = end;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    auto is = [&name](const char* wanted) {
      return name.size() == std::strlen(wanted) && strncasecmp(name.data(), wanted, name.size()) == 0;
    };
    if (is("content-length")) {
      size_t n = 0;
      size_t digits = 0;
      for (char ch : value) {
        if (ch == ' ' || ch == '\t') break;
        if (ch < '0' || ch > '9') {
          why = "bad Content-Length";
          return false;
        }
        n = n * 10 + size_t(ch - '0');
        ++digits;
        if (n > kMaxBody) {
          why = "body too large";
          return false;
        }
      }
      if (digits == 0) {
        why = "empty Content-Length";
        return false;
      }
      h.bodyLength = n;
    } else if (is("transfer-encoding")) {
      why = "Transfer-Encoding instead of Content-Length";
      return false;
    } else if (is("connection")) {
      if (value.size() >= 5 && strncasecmp(value.data(), "close", 5) == 0) h.closeAfter = true;
      if (value.size() >= 10 && strncasecmp(value.data(), "keep-alive", 10) == 0) h.closeAfter = false;
    } else if (is("tandrel-signature")) {
      h.signedCall = true;
    }
  }
  return true;
}

class Sink {
 public:
  Sink(const SinkOptions& o, int listenFd, int epollFd) : o_(o), listenFd_(listenFd), epollFd_(epollFd) {}
  ~Sink() {
    for (auto& c : connections_)
      if (c) close(c->fd);
  }

  // Runs until the measurement is over, a signal comes or the warm-up does
  // not finish within --timeout. True when the measurement completed.
  bool measure() {
    if (o_.hold && !waitForRelease()) return false;
    if (!benchsmpp::epollSet(epollFd_, listenFd_, EPOLLIN, true)) {
      std::perror("webhook-sink: epoll_ctl add listener");
      return false;
    }
    startedNs_ = benchsmpp::nowNs();
    const uint64_t giveUpNs = startedNs_ + uint64_t(o_.timeoutS * 1e9);
    epoll_event events[256];
    while (!benchsmpp::stopRequested()) {
      const uint64_t now = benchsmpp::nowNs();
      if (measuring_ && now >= windowEndNs_) {
        finishWindow(now);
        return true;
      }
      if (!measuring_ && now >= giveUpNs) {
        std::fprintf(stderr, "webhook-sink: %llu of %lld warm-up requests within %.0f s, giving up\n",
                     (unsigned long long)totals_.requests, o_.warmup, o_.timeoutS);
        return false;
      }
      const uint64_t until = measuring_ ? windowEndNs_ : giveUpNs;
      const uint64_t sleepNs = std::min<uint64_t>(until - now, 100000000);
      const timespec wait{time_t(sleepNs / 1000000000), long(sleepNs % 1000000000)};
      const int n = epoll_pwait2(epollFd_, events, 256, &wait, nullptr);
      if (n == -1) {
        if (errno == EINTR) continue;
        std::perror("webhook-sink: epoll_wait");
        return false;
      }
      dispatch(events, n);
      // The clock starts once the warm-up is through, at the end of the pass
      // that finished it.
      if (!measuring_ && totals_.requests >= uint64_t(std::max<long long>(o_.warmup, 1))) startWindow();
    }
    if (measuring_) finishWindow(benchsmpp::nowNs());
    return false;
  }

  // After the report: answers until a signal.
  void linger() {
    epoll_event events[256];
    while (!benchsmpp::stopRequested()) {
      dispatch(events, epoll_wait(epollFd_, events, 256, 100));
    }
  }

  // Every request answered since the start, for a count to compare with
  // the daemon's.
  void printAnswered() const {
    std::printf("answered %llu requests in %.3f s\n", (unsigned long long)totals_.requests,
                double(benchsmpp::nowNs() - startedNs_) / 1e9);
  }

  void printReport(bool complete) const {
    const uint64_t measured = windowRequests_;
    const double interval = windowSeconds_;
    std::printf("webhook-sink: %s:%lld%s, warm-up %lld requests, %.0f s measured%s\n", o_.address.c_str(), o_.port,
                o_.hold ? " (held until released)" : "", o_.warmup, o_.seconds, complete ? "" : " (cut short)");
    std::printf("  requests                  %llu (warm-up included)\n", (unsigned long long)totals_.requests);
    std::printf("  connections               %llu\n", (unsigned long long)totals_.connections);
    std::printf("  interval                  %.3f s (end of warm-up to end of window)\n", interval);
    std::printf("  webhook deliveries        %llu\n", (unsigned long long)measured);
    std::printf("  webhook deliveries/s      %.0f\n", interval > 0 ? double(measured) / interval : 0.0);
    std::printf("  JSON object bodies        %llu of %llu%s\n", (unsigned long long)totals_.jsonObjects,
                (unsigned long long)totals_.requests, totals_.jsonObjects == totals_.requests ? " (all)" : "");
    std::printf("  signed                    %llu\n", (unsigned long long)totals_.signedCalls);
    if (totals_.posts != totals_.requests)
      std::printf("  not POST                  %llu\n", (unsigned long long)(totals_.requests - totals_.posts));
    if (totals_.refused > 0) std::printf("  refused (400)             %llu\n", (unsigned long long)totals_.refused);
    if (totals_.dropped > 0) std::printf("  connections dropped       %llu\n", (unsigned long long)totals_.dropped);
    benchrun::printCpu(windowCpuS_, measured, "delivery");
    std::printf("\n");
    if (!totals_.firstOtherBody.empty())
      std::printf("  first body not an object  %s\n", totals_.firstOtherBody.c_str());
    if (!totals_.firstRefusal.empty()) std::printf("  first refused             %s\n", totals_.firstRefusal.c_str());
  }

 private:
  // The handler only sets a flag, so it is looked at every 10 ms; a stop
  // signal ends the wait as well.
  bool waitForRelease() {
    while (!gReleased) {
      if (benchsmpp::stopRequested()) return false;
      usleep(10000);
    }
    return true;
  }

  void dispatch(const epoll_event* events, int n) {
    for (int i = 0; i < n; ++i) {
      if (events[i].data.fd == listenFd_)
        acceptAll();
      else
        serve(events[i].data.fd, events[i].events);
    }
  }

  void startWindow() {
    measuring_ = true;
    windowStartNs_ = benchsmpp::nowNs();
    windowEndNs_ = windowStartNs_ + uint64_t(o_.seconds * 1e9);
    windowStartRequests_ = totals_.requests;
    windowStartCpuS_ = benchsmpp::processCpuSeconds();
    // A line of its own, at once, so that a script can take its own
    // readings of the daemon from here.
    std::printf("measuring after %llu warm-up requests (%.3f s)\n", (unsigned long long)windowStartRequests_,
                double(windowStartNs_ - startedNs_) / 1e9);
    std::fflush(stdout);
  }

  void finishWindow(uint64_t now) {
    windowRequests_ = totals_.requests - windowStartRequests_;
    windowSeconds_ = double(now - windowStartNs_) / 1e9;
    windowCpuS_ = benchsmpp::processCpuSeconds() - windowStartCpuS_;
  }

  void acceptAll() {
    while (true) {
      const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd == -1) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
          std::perror("webhook-sink: accept4");
        return;
      }
      // Answers are tiny and each one is awaited: Nagle would hold them.
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (!benchsmpp::epollSet(epollFd_, fd, EPOLLIN, true)) {
        std::perror("webhook-sink: epoll_ctl add");
        close(fd);
        continue;
      }
      if (size_t(fd) >= connections_.size()) connections_.resize(size_t(fd) + 64);
      connections_[size_t(fd)] = std::make_unique<SinkConnection>();
      connections_[size_t(fd)]->fd = fd;
      ++totals_.connections;
    }
  }

  void serve(int fd, uint32_t events) {
    SinkConnection* c = size_t(fd) < connections_.size() ? connections_[size_t(fd)].get() : nullptr;
    if (c == nullptr) return;
    int err = 0;
    if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) && !c->readPaused) {
      const IoResult r = benchsmpp::readSome(fd, c->in, kReadChunk, err);
      if (r == IoResult::Closed) return drop(*c, false);
      if (r == IoResult::Error) return drop(*c, true);
      frame(*c);
    }
    if (benchsmpp::writeSome(fd, c->out, kWritePerWake, err) == IoResult::Error) return drop(*c, true);
    if (c->closing && c->out.empty()) return drop(*c, false);
    const bool pause = c->out.size() > kPauseOutput;
    const bool wantWrite = !c->out.empty();
    if (wantWrite != c->wantWrite || pause != c->readPaused) {
      c->wantWrite = wantWrite;
      c->readPaused = pause;
      const uint32_t interest = (pause || c->closing ? 0u : uint32_t(EPOLLIN)) | (wantWrite ? uint32_t(EPOLLOUT) : 0u);
      if (!benchsmpp::epollSet(epollFd_, fd, interest, false)) drop(*c, true);
    }
  }

  // Answers every whole request in the input: the head up to the blank line,
  // then Content-Length octets of body.
  void frame(SinkConnection& c) {
    size_t consumed = 0;
    while (!c.closing) {
      std::string_view view(reinterpret_cast<const char*>(c.in.data()) + consumed, c.in.size() - consumed);
      // Stray line ends between requests are allowed before a request line.
      while (view.size() >= 2 && view[0] == '\r' && view[1] == '\n') {
        view.remove_prefix(2);
        consumed += 2;
      }
      const size_t headEnd = view.find("\r\n\r\n");
      if (headEnd == std::string_view::npos) {
        if (view.size() > kMaxHead) refuse(c, "headers longer than 16 KiB", view);
        break;
      }
      Head h;
      std::string why;
      if (!parseHead(view.substr(0, headEnd), h, why)) {
        refuse(c, why, view.substr(0, headEnd));
        break;
      }
      const size_t total = headEnd + 4 + h.bodyLength;
      if (view.size() < total) break;
      count(h, view.substr(headEnd + 4, h.bodyLength));
      c.out.append(reinterpret_cast<const uint8_t*>(kAnswer), sizeof kAnswer - 1);
      consumed += total;
      if (h.closeAfter) c.closing = true;
    }
    c.in.consume(std::min(consumed, c.in.size()));
  }

  void count(const Head& h, std::string_view body) {
    ++totals_.requests;
    if (h.post) ++totals_.posts;
    if (h.signedCall) ++totals_.signedCalls;
    const size_t first = body.find_first_not_of(" \t\r\n");
    if (first != std::string_view::npos && body[first] == '{')
      ++totals_.jsonObjects;
    else if (totals_.firstOtherBody.empty())
      totals_.firstOtherBody = body.empty() ? "(empty)" : excerpt(body);
  }

  void refuse(SinkConnection& c, const std::string& why, std::string_view head) {
    ++totals_.refused;
    if (totals_.firstRefusal.empty()) totals_.firstRefusal = why + ": " + excerpt(head);
    c.out.append(reinterpret_cast<const uint8_t*>(kRefusal), sizeof kRefusal - 1);
    c.closing = true;
  }

  void drop(SinkConnection& c, bool failed) {
    if (failed) ++totals_.dropped;
    epoll_ctl(epollFd_, EPOLL_CTL_DEL, c.fd, nullptr);
    close(c.fd);
    connections_[size_t(c.fd)].reset();
  }

  const SinkOptions& o_;
  int listenFd_;
  int epollFd_;
  std::vector<std::unique_ptr<SinkConnection>> connections_;  // by descriptor
  Totals totals_;
  uint64_t startedNs_ = 0;
  bool measuring_ = false;
  uint64_t windowStartNs_ = 0;
  uint64_t windowEndNs_ = 0;
  uint64_t windowStartRequests_ = 0;
  double windowStartCpuS_ = 0;
  uint64_t windowRequests_ = 0;
  double windowSeconds_ = 0;
  double windowCpuS_ = 0;
};

int runWebhookSink(const std::vector<std::string>& args) {
  SinkOptions o;
  benchsmpp::OptionTable table(
      "webhook-sink",
      "HTTP/1.1 receiver for the daemon's webhook calls: answers every request 204 at once\n"
      "(keep-alive, pipelining allowed), lets --warmup requests pass, then counts for\n"
      "--seconds and reports deliveries per second, whether every body was a JSON object\n"
      "and its own CPU. Prints \"listening on <port>\" first, a \"measuring\" line when the\n"
      "warm-up is through, the report at the end of the window, and exits. With --hold it\n"
      "takes no connection until SIGUSR1; with --linger it answers on after the report.");
  table.addString("--address", &o.address, "IPv4 address to listen on (default 127.0.0.1)");
  table.addInt("--port", &o.port, "port to listen on; 0 picks a free one (default 0)");
  table.addDouble("--seconds", &o.seconds, "seconds to measure after the warm-up (default 10)");
  table.addInt("--warmup", &o.warmup, "requests answered before the measurement starts (default 0)");
  table.addDouble("--timeout", &o.timeoutS,
                  "seconds to wait for the warm-up before giving up, from the release with --hold (default 60)");
  table.addFlag("--hold", &o.hold, "take no connection until SIGUSR1 (calls wait in the listen queue)");
  table.addFlag("--linger", &o.linger,
                "after the report, go on answering until SIGINT/SIGTERM, then print the requests answered");
  const int parsed = table.parse(args);
  if (parsed >= 0) return parsed;
  if (o.port < 0 || o.port > 65535 || o.seconds <= 0 || o.warmup < 0 || o.timeoutS <= 0) {
    std::fprintf(stderr, "webhook-sink: --port must be 0..65535, --seconds and --timeout positive, --warmup >= 0\n");
    return 2;
  }

  benchsmpp::installStopSignals();
  // Before the port opens: a script signals as soon as it sees it listen,
  // and SIGUSR1 unhandled would end the process.
  struct sigaction release;
  std::memset(&release, 0, sizeof release);
  release.sa_handler = onRelease;
  sigemptyset(&release.sa_mask);
  if (sigaction(SIGUSR1, &release, nullptr) == -1) {
    std::perror("webhook-sink: sigaction");
    return 1;
  }
  std::string error;
  int port = 0;
  const int listenFd = benchsmpp::openListener(o.address, int(o.port), port, error);
  if (listenFd == -1) {
    std::fprintf(stderr, "webhook-sink: cannot listen on %s:%lld: %s\n", o.address.c_str(), o.port, error.c_str());
    return 1;
  }
  const int epollFd = epoll_create1(EPOLL_CLOEXEC);
  if (epollFd == -1) {
    std::perror("webhook-sink: epoll");
    close(listenFd);
    if (epollFd != -1) close(epollFd);
    return 1;
  }
  o.port = port;
  std::printf("listening on %d\n", port);
  std::fflush(stdout);

  bool complete = false;
  {
    Sink sink(o, listenFd, epollFd);
    complete = sink.measure();
    sink.printReport(complete);
    if (complete && o.linger) {
      std::fflush(stdout);
      sink.linger();
      sink.printAnswered();
    }
  }
  close(epollFd);
  close(listenFd);
  return complete ? 0 : 1;
}

BenchRegistration reg({"webhook-sink", "HTTP receiver for webhook calls: answers 204, measures deliveries/s",
                       runWebhookSink});

}  // namespace
