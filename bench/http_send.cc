// tandrel-bench http-send: a load generator for the messaging listener's
// POST /v1/messages. It opens C keep-alive connections, keeps D requests
// outstanding on each (pipelined: HTTP/1.1 answers them in order), and
// reports throughput, answers by status, the latency from request to answer
// and its own CPU time per request, so that a run shows what the daemon's
// HTTP door costs.
//
// The generator must stay cheap next to what it measures: the request is
// built once (request line, headers with the Basic credentials, the JSON
// body) and only the destination digits are written over per request, so
// Content-Length never changes; answers are framed by their status line and
// Content-Length and the body is not parsed; latency goes into a fixed
// histogram; every connection writes what a loop pass produced with one
// send().
//
// Threads: connections are spread over T event-loop threads (connection i
// on thread i % T); each thread owns its connections and its copy of the
// request. The main thread only coordinates the phases (connect, run,
// drain, stop) through atomics and bounds every wait with a deadline.
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench.h"
#include "bench_smpp.h"

namespace {

using benchsmpp::ByteQueue;
using benchsmpp::IoResult;

constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kWritePerWake = 1024 * 1024;
// An answer's headers beyond this mean the peer is not what we think it is.
constexpr size_t kMaxAnswerHead = 16 * 1024;
constexpr size_t kMaxAnswerBody = 16 * 1024 * 1024;

struct SendOptions {
  std::string host = "127.0.0.1";
  long long port = 8081;  // the demo configuration's messaging port
  std::string user = "bench";
  std::string password = "bench";
  long long connections = 8;
  long long pipeline = 16;
  double durationS = 0;
  long long count = 0;
  std::string from = "TANDREL";
  // Request k goes to toBase + k mod toSpread, as wide as toBase.
  std::string toBase = "447700900000";
  long long toSpread = 100000;
  std::string text = "Tandrel benchmark message";
  long long threads = 1;
  double connectTimeoutS = 10;
  double drainTimeoutS = 10;
};

enum Phase : int { kConnectPhase, kRunPhase, kDrainPhase, kStopPhase, kAbortPhase };

// Written by one worker, read by the coordinator; one cache line each.
struct alignas(64) Published {
  std::atomic<uint64_t> outstanding{0};
  std::atomic<uint64_t> answered{0};
  std::atomic<bool> doneSending{false};
  std::atomic<bool> finished{false};
};

struct Coordinator {
  std::atomic<int> phase{kConnectPhase};
  std::atomic<int> connected{0};
  std::atomic<int> failed{0};
  std::atomic<int> lost{0};
  // Set before the phase moves to run; read by workers after they see it.
  uint64_t startNs = 0;
  uint64_t endNs = 0;  // 0 in count mode
  uint64_t connectDeadlineNs = 0;
  std::mutex errorMutex;
  std::string firstError;  // guarded by errorMutex

  void reportError(const std::string& text) {
    std::lock_guard<std::mutex> lock(errorMutex);
    if (firstError.empty()) firstError = text;
  }
};

// Answers by HTTP status; anything outside 100..599 is "other".
class StatusCounts {
 public:
  void add(int status, uint64_t n = 1) {
    if (status >= kFirst && status <= kLast)
      counts_[size_t(status - kFirst)] += n;
    else
      other_ += n;
  }
  void merge(const StatusCounts& o) {
    for (size_t i = 0; i < kSlots; ++i) counts_[i] += o.counts_[i];
    other_ += o.other_;
  }
  uint64_t total() const {
    uint64_t t = other_;
    for (uint64_t c : counts_) t += c;
    return t;
  }
  uint64_t of(int status) const {
    return status >= kFirst && status <= kLast ? counts_[size_t(status - kFirst)] : 0;
  }
  void print() const {
    for (size_t i = 0; i < kSlots; ++i)
      if (counts_[i] > 0) std::printf("    status %-19d %llu\n", int(i) + kFirst, (unsigned long long)counts_[i]);
    if (other_ > 0) std::printf("    %-26s %llu\n", "other statuses", (unsigned long long)other_);
  }

 private:
  static constexpr int kFirst = 100;
  static constexpr int kLast = 599;
  static constexpr size_t kSlots = size_t(kLast - kFirst + 1);
  uint64_t counts_[kSlots] = {};
  uint64_t other_ = 0;
};

struct WorkerStats {
  uint64_t sent = 0;
  StatusCounts answers;
  uint64_t firstSendNs = 0;
  uint64_t lastAnswerNs = 0;
  benchsmpp::LatencyHistogram latency;
  // The first answer that was not a 200, to tell the reader why.
  std::string firstRefusal;
};

enum class ConnState { Connecting, Open, Closed };

struct HttpConnection {
  int index = 0;
  int fd = -1;
  ConnState state = ConnState::Connecting;
  bool wantWrite = false;
  // The peer said "Connection: close": nothing more goes out on it.
  bool closing = false;
  uint64_t quota = UINT64_MAX;  // requests still to send (count mode)
  ByteQueue in{kReadChunk * 2};
  ByteQueue out{64 * 1024};
  // Send times of the requests under way, oldest first: answers come in
  // request order, so the oldest is the one an answer belongs to.
  std::vector<uint64_t> sentNs;
  size_t oldest = 0;
  size_t outstanding = 0;
};

// What every worker reads: the options and the one request.
struct SendShared {
  SendOptions options;
  std::string request;
  size_t toOffset = 0;  // where the destination digits start in request
  uint64_t toBase = 0;
  Coordinator coordinator;
};

class SendWorker {
 public:
  SendWorker(SendShared& shared, Published& published, uint64_t firstDestination, uint64_t destinationStride)
      : shared_(shared),
        published_(published),
        request_(shared.request),
        nextDestination_(firstDestination),
        destinationStride_(destinationStride) {}
  ~SendWorker() {
    for (auto& c : connections_)
      if (c->fd != -1) close(c->fd);
    if (wakeFd_ != -1) close(wakeFd_);
    if (epollFd_ != -1) close(epollFd_);
  }

  // Creates the descriptors before the thread starts, so that wake() is safe
  // from then on. False with the reason in error.
  bool init(std::string& error) {
    epollFd_ = epoll_create1(EPOLL_CLOEXEC);
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epollFd_ == -1 || wakeFd_ == -1 || !benchsmpp::epollSet(epollFd_, wakeFd_, EPOLLIN, true)) {
      error = std::string("epoll/eventfd: ") + std::strerror(errno);
      return false;
    }
    return true;
  }

  // Any thread: the phase changed; do not wait for the epoll time-out.
  void wake() {
    const uint64_t one = 1;
    if (write(wakeFd_, &one, sizeof one) == -1 && errno != EAGAIN) std::perror("http-send: eventfd write");
  }

  void addConnection(int index, uint64_t quota) {
    auto c = std::make_unique<HttpConnection>();
    c->index = index;
    c->quota = quota;
    c->sentNs.assign(size_t(options().pipeline), 0);
    connections_.push_back(std::move(c));
  }

  void run() {
    for (auto& c : connections_) startConnection(*c);
    loop();
    published_.finished.store(true);
  }

  const WorkerStats& stats() const { return stats_; }

 private:
  Coordinator& coord() { return shared_.coordinator; }
  const SendOptions& options() const { return shared_.options; }

  std::string peerText() const { return options().host + ":" + std::to_string(options().port); }

  void startConnection(HttpConnection& c) {
    std::string error;
    c.fd = benchsmpp::startConnect(options().host, int(options().port), error);
    if (c.fd == -1) {
      fail(c, "connect to " + peerText() + " failed: " + error);
      return;
    }
    if (size_t(c.fd) >= byFd_.size()) byFd_.resize(size_t(c.fd) + 64, nullptr);
    byFd_[size_t(c.fd)] = &c;
    c.wantWrite = true;
    if (!benchsmpp::epollSet(epollFd_, c.fd, EPOLLOUT | EPOLLIN, true))
      fail(c, std::string("epoll_ctl: ") + std::strerror(errno));
  }

  // A connection that ends before the stop. While connecting this fails the
  // run; later it is counted as lost, with its requests unanswered.
  void fail(HttpConnection& c, const std::string& why) {
    if (c.state == ConnState::Closed) return;
    const bool connecting = c.state == ConnState::Connecting;
    closeConnection(c);
    coord().reportError("connection " + std::to_string(c.index) + ": " + why);
    if (connecting)
      coord().failed.fetch_add(1);
    else
      coord().lost.fetch_add(1);
  }

  void closeConnection(HttpConnection& c) {
    if (c.fd != -1) {
      if (epollFd_ != -1) epoll_ctl(epollFd_, EPOLL_CTL_DEL, c.fd, nullptr);
      close(c.fd);
      byFd_[size_t(c.fd)] = nullptr;
      c.fd = -1;
    }
    c.state = ConnState::Closed;
    // Requests in flight will never be answered; they count as unanswered.
    c.outstanding = 0;
  }

  void loop() {
    epoll_event events[128];
    timespec wait{0, 10000000};
    while (true) {
      const int phase = coord().phase.load(std::memory_order_acquire);
      if (phase == kAbortPhase || phase == kStopPhase) break;
      if (phase == kConnectPhase && benchsmpp::nowNs() >= coord().connectDeadlineNs) expireConnecting();
      if (phase == kRunPhase) topUpAll();
      flushAll();
      publish(phase);

      const int n = epoll_pwait2(epollFd_, events, 128, &wait, nullptr);
      if (n == -1 && errno != EINTR) {
        std::perror("http-send: epoll_wait");
        for (auto& c : connections_) fail(*c, "epoll_wait failed");
        break;
      }
      for (int i = 0; i < n; ++i) serveEvent(events[i]);
    }
    for (auto& c : connections_) closeConnection(*c);
  }

  void expireConnecting() {
    for (auto& c : connections_)
      if (c->state == ConnState::Connecting) fail(*c, "connect to " + peerText() + " timed out");
  }

  void publish(int phase) {
    uint64_t outstanding = 0;
    bool sending = false;
    for (const auto& c : connections_) {
      if (c->state != ConnState::Open) continue;
      outstanding += c->outstanding;
      if (c->quota > 0 && !c->closing) sending = true;
    }
    if (phase != kRunPhase || (coord().endNs != 0 && benchsmpp::nowNs() >= coord().endNs)) sending = false;
    published_.outstanding.store(outstanding, std::memory_order_relaxed);
    published_.answered.store(stats_.answers.total(), std::memory_order_relaxed);
    if (phase >= kRunPhase && !sending) published_.doneSending.store(true, std::memory_order_release);
  }

  void serveEvent(const epoll_event& ev) {
    const int fd = ev.data.fd;
    if (fd == wakeFd_) {
      uint64_t value;
      if (read(wakeFd_, &value, sizeof value) == -1 && errno != EAGAIN) std::perror("http-send: eventfd read");
      return;
    }
    HttpConnection* c = size_t(fd) < byFd_.size() ? byFd_[size_t(fd)] : nullptr;
    if (c == nullptr) return;
    if (c->state == ConnState::Connecting) {
      if (ev.events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) onConnected(*c);
      return;
    }
    if (ev.events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
      int err = 0;
      const IoResult r = benchsmpp::readSome(fd, c->in, kReadChunk, err);
      if (r == IoResult::Closed) {
        // Expected after "Connection: close" once its answer is in.
        if (c->closing && c->outstanding == 0) {
          closeConnection(*c);
          return;
        }
        fail(*c, "connection closed by " + peerText() + " with " + std::to_string(c->outstanding) +
                     " request(s) unanswered");
        return;
      }
      if (r == IoResult::Error) {
        fail(*c, std::string("receive failed: ") + std::strerror(err));
        return;
      }
      processInput(*c, benchsmpp::nowNs());
    }
  }

  void onConnected(HttpConnection& c) {
    const int err = benchsmpp::connectOutcome(c.fd);
    if (err != 0) {
      fail(c, "connect to " + peerText() + " failed: " + std::strerror(err));
      return;
    }
    c.state = ConnState::Open;
    coord().connected.fetch_add(1);
  }

  // Frames every whole answer in the input: the status line, headers up to
  // the blank line, then Content-Length octets of body.
  void processInput(HttpConnection& c, uint64_t now) {
    size_t consumed = 0;
    while (c.state == ConnState::Open) {
      const char* data = reinterpret_cast<const char*>(c.in.data()) + consumed;
      const size_t available = c.in.size() - consumed;
      const std::string_view view(data, available);
      const size_t headEnd = view.find("\r\n\r\n");
      if (headEnd == std::string_view::npos) {
        if (available > kMaxAnswerHead) fail(c, "answer headers from " + peerText() + " too long");
        break;
      }
      int status = 0;
      size_t bodyLength = 0;
      bool closeAfter = false;
      if (!parseHead(view.substr(0, headEnd), status, bodyLength, closeAfter)) {
        fail(c, "malformed answer from " + peerText() + ": " +
                    std::string(view.substr(0, std::min<size_t>(headEnd, 80))));
        return;
      }
      const size_t total = headEnd + 4 + bodyLength;
      if (available < total) break;
      // An interim answer (100 Continue) precedes the real one.
      if (status >= 200) onAnswer(c, status, view.substr(0, total), now);
      if (closeAfter) c.closing = true;
      consumed += total;
    }
    if (c.state == ConnState::Open) c.in.consume(consumed);
  }

  // Reads "HTTP/1.x NNN ..." and the headers that frame the body. An answer
  // that is neither bodiless by its status nor framed by Content-Length is
  // refused: reading to the close would stall a pipeline anyway.
  static bool parseHead(std::string_view head, int& status, size_t& bodyLength, bool& closeAfter) {
    if (head.size() < 12 || head.compare(0, 7, "HTTP/1.") != 0 || head[8] != ' ') return false;
    status = 0;
    for (size_t i = 9; i < 12; ++i) {
      if (head[i] < '0' || head[i] > '9') return false;
      status = status * 10 + (head[i] - '0');
    }
    bool haveLength = false;
    size_t line = head.find("\r\n");
    while (line != std::string_view::npos) {
      const size_t start = line + 2;
      size_t end = head.find("\r\n", start);
      const std::string_view h = head.substr(start, end == std::string_view::npos ? head.npos : end - start);
      line = end;
      const size_t colon = h.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string_view name = h.substr(0, colon);
      std::string_view value = h.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      if (name.size() == 14 && strncasecmp(name.data(), "content-length", 14) == 0) {
        size_t n = 0;
        if (value.empty()) return false;
        for (char ch : value) {
          if (ch == ' ' || ch == '\t') break;
          if (ch < '0' || ch > '9') return false;
          n = n * 10 + size_t(ch - '0');
          if (n > kMaxAnswerBody) return false;
        }
        bodyLength = n;
        haveLength = true;
      } else if (name.size() == 10 && strncasecmp(name.data(), "connection", 10) == 0) {
        closeAfter = value.size() >= 5 && strncasecmp(value.data(), "close", 5) == 0;
      }
    }
    if (!haveLength) {
      if (status >= 200 && status != 204 && status != 304) return false;
      bodyLength = 0;
    }
    return true;
  }

  void onAnswer(HttpConnection& c, int status, std::string_view whole, uint64_t now) {
    if (c.outstanding == 0) {
      fail(c, "answer from " + peerText() + " without a request");
      return;
    }
    const uint64_t sent = c.sentNs[c.oldest];
    c.oldest = c.oldest + 1 == c.sentNs.size() ? 0 : c.oldest + 1;
    --c.outstanding;
    stats_.latency.record((now - sent) / 1000);
    stats_.answers.add(status);
    stats_.lastAnswerNs = now;
    if (status != 200 && stats_.firstRefusal.empty()) {
      std::string text(whole.substr(0, std::min<size_t>(whole.size(), 400)));
      for (char& ch : text)
        if (ch == '\r' || ch == '\n') ch = ' ';
      stats_.firstRefusal = text;
    }
  }

  void topUpAll() {
    const uint64_t endNs = coord().endNs;
    const uint64_t now = benchsmpp::nowNs();
    if (endNs != 0 && now >= endNs) return;
    if (stats_.firstSendNs == 0) stats_.firstSendNs = now;
    for (auto& c : connections_)
      if (c->state == ConnState::Open && !c->closing) topUp(*c, now);
  }

  // Fills the pipeline: each request is the shared one with the next
  // destination written over its digits.
  void topUp(HttpConnection& c, uint64_t now) {
    const size_t depth = c.sentNs.size();
    while (c.outstanding < depth && c.quota > 0) {
      writeDestination();
      c.out.append(reinterpret_cast<const uint8_t*>(request_.data()), request_.size());
      size_t slot = c.oldest + c.outstanding;
      if (slot >= depth) slot -= depth;
      c.sentNs[slot] = now;
      ++c.outstanding;
      --c.quota;
      ++stats_.sent;
    }
  }

  // Worker t of T writes destinations t, t+T, t+2T, ... of the spread, so
  // the threads never share a counter.
  void writeDestination() {
    const SendOptions& o = options();
    if (o.toSpread <= 1) return;
    uint64_t value = shared_.toBase + nextDestination_ % uint64_t(o.toSpread);
    nextDestination_ += destinationStride_;
    char* digits = request_.data() + shared_.toOffset;
    for (size_t i = o.toBase.size(); i-- > 0;) {
      digits[i] = char('0' + value % 10);
      value /= 10;
    }
  }

  void flushAll() {
    for (auto& c : connections_) flushConnection(*c);
  }

  void flushConnection(HttpConnection& c) {
    if (c.fd == -1 || c.state != ConnState::Open) return;
    if (!c.out.empty()) {
      int err = 0;
      if (benchsmpp::writeSome(c.fd, c.out, kWritePerWake, err) != IoResult::Ok) {
        fail(c, std::string("send failed: ") + std::strerror(err));
        return;
      }
    }
    const bool wantWrite = !c.out.empty();
    if (wantWrite != c.wantWrite) {
      c.wantWrite = wantWrite;
      if (!benchsmpp::epollSet(epollFd_, c.fd, EPOLLIN | (wantWrite ? uint32_t(EPOLLOUT) : 0u), false))
        fail(c, std::string("epoll_ctl: ") + std::strerror(errno));
    }
  }

  SendShared& shared_;
  Published& published_;
  std::string request_;  // this thread's copy, destination written over
  uint64_t nextDestination_;
  uint64_t destinationStride_;
  int epollFd_ = -1;
  int wakeFd_ = -1;
  std::vector<std::unique_ptr<HttpConnection>> connections_;
  std::vector<HttpConnection*> byFd_;
  WorkerStats stats_;
};

std::string base64(std::string_view in) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i < in.size()) {
    const bool two = i + 1 < in.size();
    const uint32_t v = uint32_t(uint8_t(in[i])) << 16 | (two ? uint32_t(uint8_t(in[i + 1])) << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += two ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// A JSON string literal of text (UTF-8 passes as it is).
std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char ch : text) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += char(ch);
    } else if (ch < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", ch);
      out += escape;
    } else {
      out += char(ch);
    }
  }
  return out + "\"";
}

bool buildRequest(SendShared& shared, std::string& error) {
  const SendOptions& o = shared.options;
  if (o.toBase.empty() || o.toBase.size() > 19 || o.toBase.find_first_not_of("0123456789") != std::string::npos) {
    error = "--to-base must have 1 to 19 digits";
    return false;
  }
  shared.toBase = std::stoull(o.toBase);
  uint64_t limit = 1;
  for (size_t i = 0; i < o.toBase.size() && limit <= UINT64_MAX / 10; ++i) limit *= 10;
  if (o.toSpread < 1 || uint64_t(o.toSpread) > limit - shared.toBase) {
    error = "--to-spread must be at least 1 and keep --to-base + spread - 1 within the width of --to-base";
    return false;
  }
  const std::string prefix = "{\"from\":" + jsonString(o.from) + ",\"to\":\"";
  const std::string body = prefix + o.toBase + "\",\"text\":" + jsonString(o.text) + "}";
  std::string head = "POST /v1/messages HTTP/1.1\r\nHost: " + o.host + ":" + std::to_string(o.port) +
                     "\r\nAuthorization: Basic " + base64(o.user + ":" + o.password) +
                     "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\n\r\n";
  shared.toOffset = head.size() + prefix.size();
  shared.request = head + body;
  return true;
}

template <typename Predicate>
bool waitUntil(Predicate done, uint64_t deadlineNs) {
  while (!done()) {
    if (benchsmpp::nowNs() >= deadlineNs) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void printReport(const SendShared& shared, const std::vector<std::unique_ptr<SendWorker>>& workers,
                 double cpuSeconds, int connected) {
  const SendOptions& o = shared.options;
  WorkerStats all;
  for (const auto& w : workers) {
    const WorkerStats& s = w->stats();
    all.sent += s.sent;
    all.answers.merge(s.answers);
    all.lastAnswerNs = std::max(all.lastAnswerNs, s.lastAnswerNs);
    if (s.firstSendNs != 0 && (all.firstSendNs == 0 || s.firstSendNs < all.firstSendNs))
      all.firstSendNs = s.firstSendNs;
    all.latency.merge(s.latency);
    if (all.firstRefusal.empty()) all.firstRefusal = s.firstRefusal;
  }
  const uint64_t answered = all.answers.total();
  const double interval =
      all.lastAnswerNs > all.firstSendNs ? double(all.lastAnswerNs - all.firstSendNs) / 1e9 : 0.0;
  std::printf("http-send: %s:%lld POST /v1/messages as %s, %d of %lld connections, pipeline %lld, %lld thread(s)\n",
              o.host.c_str(), o.port, o.user.c_str(), connected, o.connections, o.pipeline, o.threads);
  std::printf("  requests sent             %llu\n", (unsigned long long)all.sent);
  std::printf("  answers                   %llu\n", (unsigned long long)answered);
  all.answers.print();
  std::printf("  unanswered                %llu\n", (unsigned long long)(all.sent - answered));
  std::printf("  interval                  %.3f s (first request to last answer)\n", interval);
  std::printf("  requests/s                %.0f\n", interval > 0 ? double(answered) / interval : 0.0);
  std::printf("  latency us                p50 %llu  p90 %llu  p99 %llu  max %llu\n",
              (unsigned long long)all.latency.percentile(0.50), (unsigned long long)all.latency.percentile(0.90),
              (unsigned long long)all.latency.percentile(0.99), (unsigned long long)all.latency.max());
  std::printf("  cpu                       %.3f s", cpuSeconds);
  if (all.sent > 0) std::printf(", %.2f us per request", cpuSeconds * 1e6 / double(all.sent));
  std::printf("\n");
  if (!all.firstRefusal.empty()) std::printf("  first answer not 200       %s\n", all.firstRefusal.c_str());
}

int runHttpSend(const std::vector<std::string>& args) {
  SendShared shared;
  SendOptions& o = shared.options;
  benchsmpp::OptionTable table(
      "http-send",
      "HTTP/1.1 load generator for the messaging listener: keeps --pipeline POST /v1/messages\n"
      "outstanding on each of --connections keep-alive connections (HTTP Basic as --user) and\n"
      "reports throughput, answers by status, request -> answer latency and its own CPU time.\n"
      "Runs for --duration seconds (default 10) or until --count requests were answered.");
  table.addString("--host", &o.host, "daemon host, IPv4 (default 127.0.0.1)");
  table.addInt("--port", &o.port, "messaging port (default 8081)");
  table.addString("--user", &o.user, "ESME system_id for HTTP Basic (default bench)");
  table.addString("--password", &o.password, "its password (default bench)");
  table.addInt("--connections", &o.connections, "keep-alive connections (default 8)");
  table.addInt("--pipeline", &o.pipeline, "requests outstanding per connection (default 16)");
  table.addDouble("--duration", &o.durationS, "seconds of sending (default 10 unless --count)");
  table.addInt("--count", &o.count, "total requests to send, spread over the connections");
  table.addString("--from", &o.from, "\"from\" of every message (default TANDREL)");
  table.addString("--to-base", &o.toBase,
                  "first destination; request k goes to it + k mod --to-spread, same width (default 447700900000)");
  table.addInt("--to-spread", &o.toSpread, "destinations to go round (default 100000; 1: always --to-base)");
  table.addString("--text", &o.text, "\"text\" of every message (default: 25 GSM characters, one part)");
  table.addInt("--threads", &o.threads, "event-loop threads; connections spread over them (default 1)");
  table.addDouble("--connect-timeout", &o.connectTimeoutS, "seconds to connect every connection (default 10)");
  table.addDouble("--drain-timeout", &o.drainTimeoutS, "seconds to wait for the last answers (default 10)");
  const int parsed = table.parse(args);
  if (parsed >= 0) return parsed;

  const bool countMode = table.given("--count");
  if (!table.given("--duration") && !countMode) o.durationS = 10;
  std::string problem;
  if (o.connections < 1 || o.connections > 5000) problem = "--connections must be 1..5000";
  else if (o.pipeline < 1 || o.pipeline > 4096) problem = "--pipeline must be 1..4096";
  else if (o.threads < 1 || o.threads > 64) problem = "--threads must be 1..64";
  else if (o.port < 1 || o.port > 65535) problem = "--port must be 1..65535";
  else if (countMode && table.given("--duration")) problem = "give --duration or --count, not both";
  else if (countMode && o.count < 1) problem = "--count must be positive";
  else if (!countMode && o.durationS <= 0) problem = "--duration must be positive";
  else if (o.connectTimeoutS <= 0 || o.drainTimeoutS <= 0) problem = "timeouts must be positive";
  if (problem.empty()) buildRequest(shared, problem);
  if (!problem.empty()) {
    std::fprintf(stderr, "http-send: %s\n", problem.c_str());
    return 2;
  }
  if (o.threads > o.connections) o.threads = o.connections;
  benchsmpp::installStopSignals();

  // Connection i on thread i % T; in count mode the quota is split evenly.
  const int threadCount = int(o.threads);
  std::vector<Published> published(static_cast<size_t>(threadCount));
  std::vector<std::unique_ptr<SendWorker>> workers;
  for (int t = 0; t < threadCount; ++t) {
    workers.push_back(std::make_unique<SendWorker>(shared, published[size_t(t)], uint64_t(t), uint64_t(threadCount)));
    std::string error;
    if (!workers.back()->init(error)) {
      std::fprintf(stderr, "http-send: %s\n", error.c_str());
      return 1;
    }
  }
  auto wakeAll = [&] {
    for (auto& w : workers) w->wake();
  };
  for (int i = 0; i < int(o.connections); ++i) {
    uint64_t quota = UINT64_MAX;
    if (countMode)
      quota = uint64_t(o.count) / uint64_t(o.connections) +
              (uint64_t(i) < uint64_t(o.count) % uint64_t(o.connections) ? 1 : 0);
    workers[size_t(i % threadCount)]->addConnection(i, quota);
  }

  Coordinator& c = shared.coordinator;
  c.connectDeadlineNs = benchsmpp::nowNs() + uint64_t(o.connectTimeoutS * 1e9);
  std::vector<std::thread> threads;
  for (auto& w : workers) threads.emplace_back([&w] { w->run(); });
  auto joinAll = [&] {
    for (auto& t : threads) t.join();
  };

  // Phase 1: every connection open, or the first failure ends the run.
  const int connections = int(o.connections);
  const bool settled =
      waitUntil([&] { return c.connected.load() + c.failed.load() >= connections || benchsmpp::stopRequested(); },
                c.connectDeadlineNs + 1000000000ULL);
  if (!settled || c.failed.load() > 0 || c.connected.load() < connections) {
    c.phase.store(kAbortPhase, std::memory_order_release);
    wakeAll();
    joinAll();
    std::lock_guard<std::mutex> lock(c.errorMutex);
    std::fprintf(stderr, "http-send: %s\n",
                 !c.firstError.empty()        ? c.firstError.c_str()
                 : benchsmpp::stopRequested() ? "interrupted while connecting"
                                              : "connections did not open within the connect timeout");
    return 1;
  }

  // Phase 2: send until the duration or the count is done (or a signal).
  const double cpuStart = benchsmpp::processCpuSeconds();
  c.startNs = benchsmpp::nowNs();
  c.endNs = countMode ? 0 : c.startNs + uint64_t(o.durationS * 1e9);
  c.phase.store(kRunPhase, std::memory_order_release);
  wakeAll();

  auto allDoneSending = [&] {
    for (auto& p : published)
      if (!p.doneSending.load(std::memory_order_acquire) && !p.finished.load()) return false;
    return true;
  };
  auto sum = [&](std::atomic<uint64_t> Published::*field) {
    uint64_t total = 0;
    for (auto& p : published) total += (p.*field).load(std::memory_order_relaxed);
    return total;
  };
  // A daemon that stops answering fills every pipeline; --drain-timeout
  // without a single answer ends the sending too, so a count run cannot hang.
  const uint64_t stallNs = uint64_t(o.drainTimeoutS * 1e9);
  uint64_t lastAnswered = 0;
  uint64_t lastProgressNs = benchsmpp::nowNs();
  while (!allDoneSending()) {
    if (benchsmpp::stopRequested() && c.phase.load() == kRunPhase) {
      c.phase.store(kDrainPhase);
      wakeAll();
    }
    const uint64_t now = benchsmpp::nowNs();
    const uint64_t answered = sum(&Published::answered);
    if (answered != lastAnswered) {
      lastAnswered = answered;
      lastProgressNs = now;
    } else if (now - lastProgressNs > stallNs) {
      std::fprintf(stderr, "http-send: no answer for %.1f s, stopping\n", o.drainTimeoutS);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  c.phase.store(kDrainPhase, std::memory_order_release);
  wakeAll();

  // Phase 3: the last answers.
  const bool unanswered = !waitUntil([&] { return sum(&Published::outstanding) == 0; },
                                     benchsmpp::nowNs() + uint64_t(o.drainTimeoutS * 1e9));
  const double cpuSeconds = benchsmpp::processCpuSeconds() - cpuStart;

  // Phase 4: close; the daemon sees the connections go.
  c.phase.store(kStopPhase, std::memory_order_release);
  wakeAll();
  joinAll();

  printReport(shared, workers, cpuSeconds, connections);
  int status = 0;
  if (c.lost.load() > 0) {
    std::lock_guard<std::mutex> lock(c.errorMutex);
    std::fprintf(stderr, "http-send: %d connection(s) lost during the run; first: %s\n", c.lost.load(),
                 c.firstError.c_str());
    status = 1;
  }
  if (unanswered) {
    std::fprintf(stderr, "http-send: some requests got no answer within the drain timeout\n");
    status = 1;
  }
  return status;
}

BenchRegistration reg({"http-send", "HTTP/1.1 load generator for POST /v1/messages: pipelined, keep-alive",
                       runHttpSend});

}  // namespace
