/*
 * Shared machinery for the client load modes: per-worker figures that merge, run-length checks,
 * report lines, the eventfd wake-up of each EventLoop, and runPhases(), which moves the worker
 * threads through open, run, drain and close by storing Coordinator::phase and waking every loop.
 * Workers report back through their Published slots and the Coordinator counters, which the main
 * thread polls every 5 ms, and every wait has a deadline. verdict() then turns lost connections
 * and unanswered requests into the exit status.
 */
#include "bench_run.h"

#include <sys/eventfd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

namespace benchrun {

void Coordinator::reportError(const std::string& text) {
  std::lock_guard<std::mutex> lock(errorMutex);
  // Only the first error is kept; later ones from other workers are discarded.
  if (firstError.empty()) firstError = text;
}

void RunStats::merge(const RunStats& other) {
  sent += other.sent;
  lastAnswerNs = std::max(lastAnswerNs, other.lastAnswerNs);
  // firstSendNs 0 means the worker never sent; the earliest nonzero time wins, e.g. merging 0 into
  // 500 keeps 500.
  if (other.firstSendNs != 0 && (firstSendNs == 0 || other.firstSendNs < firstSendNs)) firstSendNs = other.firstSendNs;
  latency.merge(other.latency);
}

double RunStats::intervalSeconds() const {
  // 0 when nothing was answered after the first send, so the rate line never divides by a zero or
  // negative interval.
  return lastAnswerNs > firstSendNs ? double(lastAnswerNs - firstSendNs) / 1e9 : 0.0;
}

std::string runLengthProblem(const benchsmpp::OptionTable& table, long long count, double& durationS,
                             bool& countMode) {
  countMode = table.given("--count");
  // Neither option given: a timed run of 10 s.
  if (!table.given("--duration") && !countMode) durationS = 10;
  if (countMode && table.given("--duration")) return "give --duration or --count, not both";
  if (countMode && count < 1) return "--count must be positive";
  if (!countMode && durationS <= 0) return "--duration must be positive";
  return "";
}

uint64_t shareOf(uint64_t total, uint64_t parts, uint64_t index) {
  // e.g. 10 over 3 parts gives indexes 0, 1, 2 the shares 4, 3, 3; the first total % parts indexes
  // get one extra.
  return total / parts + (index < total % parts ? 1 : 0);
}

uint64_t quotaOf(bool countMode, long long count, long long connections, int i) {
  return countMode ? shareOf(uint64_t(count), uint64_t(connections), uint64_t(i)) : UINT64_MAX;
}

void printThroughput(const RunStats& all, uint64_t answered, const char* send, const char* answer) {
  const double interval = all.intervalSeconds();
  std::printf("  interval                  %.3f s (first %s to last %s)\n", interval, send, answer);
  const std::string perSecond = std::string(send) + "s/s";
  // The rate counts answers, not sends, per second of the interval.
  std::printf("  %-26s%.0f\n", perSecond.c_str(), interval > 0 ? double(answered) / interval : 0.0);
  std::printf("  latency us                p50 %llu  p90 %llu  p99 %llu  max %llu\n",
              (unsigned long long)all.latency.percentile(0.50), (unsigned long long)all.latency.percentile(0.90),
              (unsigned long long)all.latency.percentile(0.99), (unsigned long long)all.latency.max());
}

void printCpu(double cpuSeconds, uint64_t sent, const char* send) {
  std::printf("  cpu                       %.3f s", cpuSeconds);
  if (sent > 0) std::printf(", %.2f us per %s", cpuSeconds * 1e6 / double(sent), send);
}

// ---------------------------------------------------------------------------

EventLoop::~EventLoop() {
  if (wakeFd_ != -1) close(wakeFd_);
  if (epollFd_ != -1) close(epollFd_);
}

bool EventLoop::init(std::string& error) {
  epollFd_ = epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epollFd_ == -1 || wakeFd_ == -1 || !benchsmpp::epollSet(epollFd_, wakeFd_, EPOLLIN, true)) {
    error = std::string("epoll/eventfd: ") + std::strerror(errno);
    return false;
  }
  return true;
}

void EventLoop::wake() {
  const uint64_t one = 1;
  // EAGAIN means the eventfd counter is already at its limit, so the loop is woken anyway.
  if (write(wakeFd_, &one, sizeof one) == -1 && errno != EAGAIN) complain("eventfd write");
}

void EventLoop::drainWake() {
  uint64_t value;
  // One read resets the counter to zero however many wake() calls came before; EAGAIN means it was
  // already zero.
  if (read(wakeFd_, &value, sizeof value) == -1 && errno != EAGAIN) complain("eventfd read");
}

void EventLoop::complain(const char* what) const {
  std::perror((std::string(mode_) + ": " + what).c_str());
}

// ---------------------------------------------------------------------------

namespace {

template <typename Predicate>
bool waitUntil(Predicate done, uint64_t deadlineNs) {
  // Polls every 5 ms; the predicate is tested before the deadline, so a condition already true
  // succeeds even past it.
  while (!done()) {
    if (benchsmpp::nowNs() >= deadlineNs) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace

int runPhases(const Words& words, const Plan& plan, Coordinator& c, const std::vector<EventLoop*>& workers,
              RunFigures& f) {
  for (EventLoop* w : workers) {
    std::string error;
    if (!w->init(error)) {
      std::fprintf(stderr, "%s: %s\n", words.mode, error.c_str());
      return 1;
    }
  }
  auto wakeAll = [&] {
    for (EventLoop* w : workers) w->wake();
  };

  // Workers read this deadline in the open phase, so it is set before their threads start.
  c.connectDeadlineNs = benchsmpp::nowNs() + uint64_t(plan.connectTimeoutS * 1e9);
  std::vector<std::thread> threads;
  for (EventLoop* w : workers) threads.emplace_back([w] { w->run(); });
  auto joinAll = [&] {
    for (auto& t : threads) t.join();
  };

  // Phase 1: every connection open, or the first failure ends the run.
  const int connections = plan.connections;
  // One second past the workers' own connect deadline, so their timeout failures are counted
  // before the main thread gives up.
  const bool settled =
      waitUntil([&] { return c.opened.load() + c.failed.load() >= connections || benchsmpp::stopRequested(); },
                c.connectDeadlineNs + 1000000000ULL);
  // Workers see kAbortPhase, leave their loops and are joined before the message, which prefers
  // the first reported error.
  if (!settled || c.failed.load() > 0 || c.opened.load() < connections) {
    c.phase.store(kAbortPhase, std::memory_order_release);
    wakeAll();
    joinAll();
    std::lock_guard<std::mutex> lock(c.errorMutex);
    std::fprintf(stderr, "%s: %s\n", words.mode,
                 !c.firstError.empty()        ? c.firstError.c_str()
                 : benchsmpp::stopRequested() ? words.interrupted
                                              : words.notOpened);
    return 1;
  }

  // Phase 2: send until the duration or the count is done (or a signal).
  const double cpuStart = benchsmpp::processCpuSeconds();
  // startNs and endNs are written before the release store of kRunPhase, so a worker that acquires
  // that phase sees them.
  c.startNs = benchsmpp::nowNs();
  c.endNs = plan.countMode ? 0 : c.startNs + uint64_t(plan.durationS * 1e9);
  c.phase.store(kRunPhase, std::memory_order_release);
  wakeAll();

  auto allDoneSending = [&] {
    for (auto& p : c.published)
      if (!p.doneSending.load(std::memory_order_acquire) && !p.finished.load()) return false;
    return true;
  };
  auto sum = [&](std::atomic<uint64_t> Published::*field) {
    uint64_t total = 0;
    for (auto& p : c.published) total += (p.*field).load(std::memory_order_relaxed);
    return total;
  };
  // A peer that stops answering fills every window; --drain-timeout without
  // a single answer ends the sending too, so a count run cannot hang.
  const uint64_t stallNs = uint64_t(plan.drainTimeoutS * 1e9);
  uint64_t lastAnswered = 0;
  uint64_t lastProgressNs = benchsmpp::nowNs();
  while (!allDoneSending()) {
    // A signal moves the run to drain once; the loop keeps going until the workers report they
    // stopped sending.
    if (benchsmpp::stopRequested() && c.phase.load() == kRunPhase) {
      c.phase.store(kDrainPhase);
      wakeAll();
    }
    const uint64_t now = benchsmpp::nowNs();
    const uint64_t answered = sum(&Published::answered);
    // The stall rule measures the time since the summed answers last grew.
    if (answered != lastAnswered) {
      lastAnswered = answered;
      lastProgressNs = now;
    } else if (now - lastProgressNs > stallNs) {
      std::fprintf(stderr, "%s: %s for %.1f s, stopping\n", words.mode, words.noAnswer, plan.drainTimeoutS);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Reached on every exit from the loop, a stall included.
  c.phase.store(kDrainPhase, std::memory_order_release);
  wakeAll();

  // Phase 3: the last answers, then the receipts still on their way.
  f.unanswered = !waitUntil([&] { return sum(&Published::outstanding) == 0; },
                            benchsmpp::nowNs() + uint64_t(plan.drainTimeoutS * 1e9));
  if (plan.awaitReceipts) {
    // Waits until as many receipts have arrived as submits were accepted, or until receiptWaitS
    // passes.
    f.receiptsShort = !waitUntil([&] { return sum(&Published::receipts) >= sum(&Published::accepted); },
                                 benchsmpp::nowNs() + uint64_t(plan.receiptWaitS * 1e9));
  }
  // CPU time covers sending and draining, not opening or closing.
  f.cpuSeconds = benchsmpp::processCpuSeconds() - cpuStart;

  // Phase 4: close (each worker bounds its own wait for a polite goodbye).
  c.phase.store(kClosePhase, std::memory_order_release);
  wakeAll();
  joinAll();
  return -1;
}

int verdict(const Words& words, Coordinator& c, const RunFigures& f) {
  int status = 0;
  // Lost connections and a drain that ended with requests out each make the status 1; both
  // messages may be printed.
  if (c.lost.load() > 0) {
    std::lock_guard<std::mutex> lock(c.errorMutex);
    std::fprintf(stderr, "%s: %d %s(s) lost during the run; first: %s\n", words.mode, c.lost.load(), words.connection,
                 c.firstError.c_str());
    status = 1;
  }
  if (f.unanswered) {
    std::fprintf(stderr, "%s: %s\n", words.mode, words.unanswered);
    status = 1;
  }
  return status;
}

}  // namespace benchrun
