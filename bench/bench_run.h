// The run of a client load generator (modes load and http-send): C
// connections spread over T event-loop threads (connection i on thread
// i % T), each thread owning its connections, and a main thread that only
// moves the run through its phases (open, run, drain, close) through atomics
// and bounds every wait with a deadline.
//
// A mode brings what travels on its connections (its Conn, its Stats and the
// hooks of ClientWorker); the threads, the phases, connection upkeep, the
// stall and drain rules and the report lines the modes have in common live
// here, so that both measure and report alike.
#pragma once

#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench_smpp.h"

namespace benchrun {

// Open: connect (and bind); close: leave politely (unbind, or just close).
enum Phase : int { kOpenPhase, kRunPhase, kDrainPhase, kClosePhase, kAbortPhase };

// Written by one worker, read by the coordinator; one cache line each.
struct alignas(64) Published {
  std::atomic<uint64_t> outstanding{0};
  std::atomic<uint64_t> answered{0};
  // Only a mode that asks for receipts moves these two.
  std::atomic<uint64_t> accepted{0};
  std::atomic<uint64_t> receipts{0};
  std::atomic<bool> doneSending{false};
  std::atomic<bool> finished{false};
};

struct Coordinator {
  std::atomic<int> phase{kOpenPhase};
  std::atomic<int> opened{0};
  std::atomic<int> failed{0};
  std::atomic<int> lost{0};
  // Set before the phase moves to run; read by workers after they see it.
  uint64_t startNs = 0;
  uint64_t endNs = 0;  // 0 in count mode
  uint64_t connectDeadlineNs = 0;
  std::mutex errorMutex;
  std::string firstError;  // guarded by errorMutex
  // One per worker, sized before the workers exist (makeWorkers).
  std::vector<Published> published;

  void reportError(const std::string& text);
};

// How a mode words its messages on standard error.
struct Words {
  const char* mode;         // "load": the prefix of every message
  const char* connection;   // "session": "session 3: ...", "2 session(s) lost"
  const char* interrupted;  // a signal came before every connection opened
  const char* notOpened;    // the connect timeout passed first
  const char* noAnswer;     // "no submit_sm_resp": nothing came back for --drain-timeout
  const char* unanswered;   // the drain timeout passed with requests still out
};

// What the main thread needs of a run.
struct Plan {
  int connections = 0;
  bool countMode = false;
  long long count = 0;
  double durationS = 0;
  double connectTimeoutS = 0;
  double drainTimeoutS = 0;
  // After the drain, wait up to receiptWaitS for a receipt per accepted one.
  bool awaitReceipts = false;
  double receiptWaitS = 0;
};

struct RunFigures {
  double cpuSeconds = 0;
  bool unanswered = false;
  bool receiptsShort = false;
};

// What every mode counts on a worker; a mode's stats add their own.
struct RunStats {
  uint64_t sent = 0;
  uint64_t firstSendNs = 0;
  uint64_t lastAnswerNs = 0;
  benchsmpp::LatencyHistogram latency;

  void merge(const RunStats& other);
  // First send to last answer, in seconds; 0 before any answer.
  double intervalSeconds() const;
};

// --count N or --duration X, 10 s when neither is given. Sets countMode and
// the default duration; answers what is wrong with them, empty when nothing.
std::string runLengthProblem(const benchsmpp::OptionTable& table, long long count, double& durationS,
                             bool& countMode);
// Part index of total split into parts as evenly as whole numbers go.
uint64_t shareOf(uint64_t total, uint64_t parts, uint64_t index);
// Requests connection i of connections may send: its share of --count, or
// no limit when the run is timed.
uint64_t quotaOf(bool countMode, long long count, long long connections, int i);

// Writes value as width decimal digits, zero-padded (the caller knows it fits).
inline void writeDigits(char* out, size_t width, uint64_t value) {
  for (size_t i = width; i-- > 0;) {
    out[i] = char('0' + value % 10);
    value /= 10;
  }
}

// The "interval", "<send>s/s" and "latency us" lines of a report; send and
// answer name what goes out and what comes back ("submit", "response").
void printThroughput(const RunStats& all, uint64_t answered, const char* send, const char* answer);
// The "cpu" line up to the cost per send, without its newline (a mode may
// add more costs).
void printCpu(double cpuSeconds, uint64_t sent, const char* send);

// The descriptors of one event-loop thread and its wake-up.
class EventLoop {
 public:
  explicit EventLoop(const char* mode) : mode_(mode) {}
  virtual ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Creates the descriptors before the thread starts, so that wake() is safe
  // from then on. False with the reason in error.
  bool init(std::string& error);
  // Any thread: the phase changed; do not wait for the epoll time-out.
  void wake();
  virtual void run() = 0;

 protected:
  // Empties the eventfd once it has woken the loop.
  void drainWake();
  // perror() with the mode in front.
  void complain(const char* what) const;

  const char* mode_;
  int epollFd_ = -1;
  int wakeFd_ = -1;
};

// Creates threads workers, worker t by make(t, its Published slot), and hands
// connection i to worker i % threads (addConnection) with its quota.
template <typename Worker, typename Make>
std::vector<std::unique_ptr<Worker>> makeWorkers(Coordinator& c, const Plan& plan, int threads, Make make) {
  c.published = std::vector<Published>(size_t(threads));
  std::vector<std::unique_ptr<Worker>> workers;
  for (int t = 0; t < threads; ++t) workers.push_back(make(t, c.published[size_t(t)]));
  for (int i = 0; i < plan.connections; ++i)
    workers[size_t(i % threads)]->addConnection(i, quotaOf(plan.countMode, plan.count, plan.connections, i));
  return workers;
}

// Runs the phases over the workers of makeWorkers (init() not called yet):
// starts a thread per worker, waits for every
// connection to open, lets them send for the duration or the count (ending
// early on a signal or when nothing comes back for the drain timeout), waits
// for the last answers, then closes. Answers -1 when the run took place
// (figures filled, report due), otherwise the exit status after a message.
int runPhases(const Words& words, const Plan& plan, Coordinator& c, const std::vector<EventLoop*>& workers,
              RunFigures& figures);

template <typename Worker>
int runPhases(const Words& words, const Plan& plan, Coordinator& c,
              const std::vector<std::unique_ptr<Worker>>& workers, RunFigures& figures) {
  std::vector<EventLoop*> loops;
  for (const auto& w : workers) loops.push_back(w.get());
  return runPhases(words, plan, c, loops, figures);
}

// The exit status after the report: 1, with the reason, when connections
// were lost or requests went unanswered.
int verdict(const Words& words, Coordinator& c, const RunFigures& figures);

template <typename Worker>
auto mergedStats(const std::vector<std::unique_ptr<Worker>>& workers) {
  typename Worker::Stats all;
  for (const auto& w : workers) all.merge(w->stats());
  return all;
}

// What a connection of every mode has. A mode's Conn derives from it and adds
// `state`, an enum with (at least) Connecting and Closed.
struct Connection {
  explicit Connection(size_t inCapacity) : in(inCapacity) {}
  int index = 0;
  int fd = -1;
  bool wantWrite = false;
  uint64_t quota = UINT64_MAX;  // requests still to send (count mode)
  benchsmpp::ByteQueue in;
  benchsmpp::ByteQueue out{64 * 1024};
  std::unique_ptr<tls::TlsStream> tls;  // when the mode speaks TLS
};

// One event-loop thread of client connections: connects them (at most
// startAtOnce connecting at a time), reads into their input, writes their
// output, notices a stalled connect and keeps the coordinator informed. The
// mode fills in the hooks; they run on this worker's thread only.
template <typename Conn, typename StatsT>
class ClientWorker : public EventLoop {
 public:
  using Stats = StatsT;
  using State = decltype(Conn::state);

  static constexpr size_t kWritePerWake = 1024 * 1024;

  ClientWorker(const Words& words, Coordinator& coord, Published& published, const std::string& host,
               long long port, size_t readChunk, size_t startAtOnce)
      : EventLoop(words.mode),
        words_(words),
        published_(published),
        coord_(coord),
        host_(host),
        port_(int(port)),
        readChunk_(readChunk),
        startAtOnce_(startAtOnce) {}
  ~ClientWorker() override {
    for (auto& c : connections_)
      if (c->fd != -1) close(c->fd);
  }

  void run() override {
    while (nextToStart_ < connections_.size() && nextToStart_ < startAtOnce_) {
      startConnection(*connections_[nextToStart_++]);
    }
    loop();
    published_.finished.store(true);
  }

  const Stats& stats() const { return stats_; }

 protected:
  // The TCP connection is up; the mode may start its handshake.
  virtual void onConnected(Conn& c) = 0;
  // Frames and handles what readSome() appended to c.in.
  virtual void processInput(Conn& c, uint64_t now) = 0;
  // Run phase, before endNs: queue what the windows allow.
  virtual void fill(uint64_t now, uint64_t endNs) = 0;
  // Tells the coordinator where this worker stands (publishProgress).
  virtual void publish(int phase) = 0;
  // The connection closed: what was in flight on it will never be answered.
  virtual void abandon(Conn& c) = 0;
  // The peer closed the connection.
  virtual void onPeerClosed(Conn& c) { fail(c, "connection closed by " + peerText()); }
  // Close phase: true once the loop may end.
  virtual bool closeDone(uint64_t /*now*/) { return true; }
  // Longest sleep in epoll; a mode with a schedule wakes sooner.
  virtual uint64_t waitNs(int /*phase*/) { return 10000000; }
  // A connection failing while opening fails the run; one failing while it
  // leaves is no failure at all.
  virtual bool opening(const Conn& c) const { return c.state == State::Connecting; }
  virtual bool leaving(const Conn& /*c*/) const { return false; }
  // The connect timeout passed on a connection already connected.
  virtual void expireHandshake(Conn& /*c*/) {}

  Conn& newConnection(int index, uint64_t quota) {
    auto c = std::make_unique<Conn>();
    c->index = index;
    c->quota = quota;
    connections_.push_back(std::move(c));
    return *connections_.back();
  }

  Coordinator& coord() { return coord_; }

  std::string peerText() const { return host_ + ":" + std::to_string(port_); }

  // Connects the next connection that waits for its turn, if any.
  void startNext() {
    if (nextToStart_ < connections_.size()) startConnection(*connections_[nextToStart_++]);
  }

  // A connection that ends before the close phase. While opening this fails
  // the run; later it is counted as lost.
  void fail(Conn& c, const std::string& why) {
    if (c.state == State::Closed) return;
    const bool wasOpening = opening(c);
    const bool wasLeaving = leaving(c);
    closeConnection(c);
    if (wasLeaving) return;
    coord_.reportError(std::string(words_.connection) + " " + std::to_string(c.index) + ": " + why);
    if (wasOpening)
      coord_.failed.fetch_add(1);
    else
      coord_.lost.fetch_add(1);
  }

  void closeConnection(Conn& c) {
    if (c.fd != -1) {
      if (epollFd_ != -1) epoll_ctl(epollFd_, EPOLL_CTL_DEL, c.fd, nullptr);
      close(c.fd);
      byFd_[size_t(c.fd)] = nullptr;
      c.fd = -1;
    }
    c.state = State::Closed;
    abandon(c);
  }

  // Writes what c has queued, then watches for writability only while
  // something is left.
  void flush(Conn& c) {
    if (c.fd == -1 || c.state == State::Connecting) return;
    if (!c.out.empty()) {
      int err = 0;
      if (benchsmpp::writeSome(c.fd, c.out, kWritePerWake, err, c.tls.get()) != benchsmpp::IoResult::Ok) {
        fail(c, std::string("send failed: ") + std::strerror(err) + (c.tls ? " (" + c.tls->failure() + ")" : ""));
        return;
      }
    }
    const bool wantWrite = benchsmpp::wantsWritable(c.out, c.tls.get());
    if (wantWrite != c.wantWrite) {
      c.wantWrite = wantWrite;
      if (!benchsmpp::epollSet(epollFd_, c.fd, EPOLLIN | (wantWrite ? uint32_t(EPOLLOUT) : 0u), false))
        fail(c, std::string("epoll_ctl: ") + std::strerror(errno));
    }
  }

  // The common end of publish(): no more sending once the run phase or its
  // time is over.
  void publishProgress(int phase, uint64_t outstanding, bool sending, uint64_t answered) {
    if (phase != kRunPhase || (coord_.endNs != 0 && benchsmpp::nowNs() >= coord_.endNs)) sending = false;
    published_.outstanding.store(outstanding, std::memory_order_relaxed);
    published_.answered.store(answered, std::memory_order_relaxed);
    if (phase >= kRunPhase && !sending) published_.doneSending.store(true, std::memory_order_release);
  }

  const Words& words_;
  Published& published_;
  std::vector<std::unique_ptr<Conn>> connections_;
  Stats stats_;

 private:
  void startConnection(Conn& c) {
    std::string error;
    c.fd = benchsmpp::startConnect(host_, port_, error);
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

  void loop() {
    epoll_event events[128];
    timespec wait{};
    while (true) {
      const int phase = coord_.phase.load(std::memory_order_acquire);
      if (phase == kAbortPhase) break;
      const uint64_t now = benchsmpp::nowNs();
      if (phase == kOpenPhase && now >= coord_.connectDeadlineNs) expireOpening();
      if (phase == kClosePhase && closeDone(now)) break;
      if (phase == kRunPhase) fillAll();
      for (auto& c : connections_) flush(*c);
      publish(phase);

      const uint64_t sleepNs = waitNs(phase);
      wait.tv_sec = time_t(sleepNs / 1000000000);
      wait.tv_nsec = long(sleepNs % 1000000000);
      const int n = epoll_pwait2(epollFd_, events, 128, &wait, nullptr);
      if (n == -1 && errno != EINTR) {
        complain("epoll_wait");
        for (auto& c : connections_) fail(*c, "epoll_wait failed");
        break;
      }
      for (int i = 0; i < n; ++i) serveEvent(events[i]);
    }
    for (auto& c : connections_) closeConnection(*c);
  }

  void expireOpening() {
    for (auto& c : connections_) {
      if (c->state == State::Connecting)
        fail(*c, "connect to " + peerText() + " timed out");
      else
        expireHandshake(*c);
    }
  }

  void fillAll() {
    const uint64_t endNs = coord_.endNs;
    const uint64_t now = benchsmpp::nowNs();
    if (endNs != 0 && now >= endNs) return;
    if (stats_.firstSendNs == 0) stats_.firstSendNs = now;
    fill(now, endNs);
  }

  void serveEvent(const epoll_event& ev) {
    const int fd = ev.data.fd;
    if (fd == wakeFd_) {
      drainWake();
      return;
    }
    Conn* c = size_t(fd) < byFd_.size() ? byFd_[size_t(fd)] : nullptr;
    if (c == nullptr) return;
    if (c->state == State::Connecting) {
      if (ev.events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) connected(*c);
      return;
    }
    if (ev.events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
      int err = 0;
      const benchsmpp::IoResult r = benchsmpp::readSome(fd, c->in, readChunk_, err, c->tls.get());
      if (r == benchsmpp::IoResult::Closed) {
        onPeerClosed(*c);
        return;
      }
      if (r == benchsmpp::IoResult::Error) {
        fail(*c, std::string("receive failed: ") + std::strerror(err));
        return;
      }
      processInput(*c, benchsmpp::nowNs());
    }
  }

  void connected(Conn& c) {
    const int err = benchsmpp::connectOutcome(c.fd);
    if (err != 0) {
      fail(c, "connect to " + peerText() + " failed: " + std::strerror(err));
      return;
    }
    onConnected(c);
  }

  Coordinator& coord_;
  std::string host_;
  int port_;
  size_t readChunk_;
  size_t startAtOnce_;
  size_t nextToStart_ = 0;  // connections_[nextToStart_..] have not connected yet
  std::vector<Conn*> byFd_;
};

}  // namespace benchrun
