// The event loop every service runs on: file events on epoll, one-shot
// timers kept in a heap (a pass looks only at what woke or is due, never at
// every registered object), and functions posted from any thread through
// one eventfd.
//
// One pass (runOnce): wait until a file is ready, a posted function arrives,
// the nearest timer falls due or maxWaitMs passes, whichever is first; then
// run the posted functions, the file callbacks of the ready descriptors and
// the timers due by then, in that order. A timer that falls due is run in
// the first pass after its time even when nothing else happens.
//
// Threads: the loop and everything registered on it belong to the thread
// that runs its passes (the owner). post() and stop() may be called from any
// thread; everything else only from the owner (or before the first pass).
// Callbacks may add and remove files and timers, post, and stop the loop.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/clock.h"

// An eventfd that only wakes a loop: signal from any thread, drain on the
// loop's thread once it woke. fd() is -1 when none could be made (a loop
// then notices on its next timed pass).
class WakeFd {
 public:
  WakeFd();
  ~WakeFd();
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;
  int fd() const { return fd_; }
  void signal();
  void drain();

 private:
  int fd_ = -1;
};

class EventLoop {
 public:
  // Readiness bits as epoll gives them (EPOLLIN, EPOLLOUT, EPOLLHUP, ...).
  using FileCallback = std::function<void(uint32_t events)>;
  using Callback = std::function<void()>;
  using TimerId = uint64_t;
  static constexpr TimerId kNoTimer = 0;

  // Timers are kept on clock (microseconds of nowUs).
  explicit EventLoop(Clock& clock);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // False when the epoll set or the eventfd could not be made.
  bool ok() const { return epollFd_ != -1 && wakeOk_; }
  Clock& clock() const { return clock_; }

  // Watches fd for events (EPOLLIN, EPOLLOUT, level-triggered); the callback
  // gets what was ready. False (errno set) when epoll refuses the descriptor.
  // The loop does not own fd: removeFile before closing it.
  bool addFile(int fd, uint32_t events, FileCallback callback);
  bool modifyFile(int fd, uint32_t events);
  // Stops watching fd; a readiness already collected in this pass is dropped.
  void removeFile(int fd);
  size_t fileCount() const { return fileCount_; }

  // Runs callback once, in the first pass at or after whenUs. Answers its id.
  TimerId addTimer(uint64_t whenUs, Callback callback);
  TimerId addTimerAfterUs(uint64_t delayUs, Callback callback) {
    return addTimer(clock_.nowUs() + delayUs, std::move(callback));
  }
  // Runs callback every periodUs (first after one period) for as long as it
  // answers true.
  void addPeriodic(uint64_t periodUs, std::function<bool()> callback);
  // False when the timer already ran or was cancelled.
  bool cancelTimer(TimerId id);
  size_t timerCount() const { return timers_.size(); }
  // The time of the nearest timer; UINT64_MAX without one.
  uint64_t nextTimerUs();

  // Any thread: runs fn on the loop's thread in its next pass. Posts made
  // while the loop runs its posted functions wait for the pass after.
  void post(Callback fn);
  // Any thread: the running run() returns after the current pass.
  void stop();
  bool stopping() const { return stop_.load(std::memory_order_acquire); }

  // One pass; waits at most maxWaitMs (-1: until something happens). Answers
  // the number of callbacks run.
  int runOnce(int maxWaitMs = -1) {
    wait(maxWaitMs);
    return dispatch();
  }
  // A pass in two steps, for an owner that does work of its own between the
  // wait and the callbacks: wait collects the ready descriptors (at most
  // maxWaitMs, shortened by posted work and due timers); dispatch runs the
  // posted functions, the ready files and the due timers.
  void wait(int maxWaitMs);
  int dispatch();
  // Passes until stop(). The thread that calls it becomes the owner.
  void run();
  // The wait the next pass would take, in ms, at most maxWaitMs (-1: none):
  // 0 with posted work or a due timer.
  int waitMs(int maxWaitMs);

 private:
  struct Timer {
    uint64_t whenUs;
    TimerId id;
    bool operator>(const Timer& o) const { return whenUs != o.whenUs ? whenUs > o.whenUs : id > o.id; }
  };
  int runPosted();
  int runDueTimers();
  void dropCancelledTop();

  Clock& clock_;
  int epollFd_ = -1;
  WakeFd wake_;
  bool wakeOk_ = false;  // wake_ is in the epoll set
  std::atomic<bool> stop_{false};

  // Owner only. Files by descriptor. A file's generation tells a readiness
  // collected for a descriptor that was removed (and perhaps added again)
  // in the same pass from one of the new file. A file removed during a pass
  // lives on in retired_ until the pass ends, so the callback that removed
  // itself finishes on a live object.
  struct File {
    FileCallback callback;
    uint64_t generation;
  };
  std::vector<std::unique_ptr<File>> files_;
  std::vector<std::unique_ptr<File>> retired_;
  size_t fileCount_ = 0;
  uint64_t fileGeneration_ = 0;
  std::vector<epoll_event> events_;
  int ready_ = 0;  // events_ collected by the last wait
  std::vector<Timer> heap_;  // min-heap on (whenUs, id); cancelled ids linger
  std::unordered_map<TimerId, Callback> timers_;
  TimerId nextTimerId_ = 0;

  // Posted functions; the eventfd is written only when the queue turns
  // from empty to non-empty, so a burst of posts costs one system call.
  std::mutex postMutex_;
  std::vector<Callback> posted_;
  std::vector<Callback> running_;  // owner only
  bool wakePending_ = false;       // under postMutex_
};

// Pairs of numbers (a session's descriptor and id, say) handed to a loop from
// other threads, with an eventfd that wakes the loop when the box turns
// non-empty. Shared: a sender may outlive the loop it writes to.
class LoopMailbox {
 public:
  LoopMailbox() = default;
  LoopMailbox(const LoopMailbox&) = delete;
  LoopMailbox& operator=(const LoopMailbox&) = delete;

  // -1 when the eventfd could not be made (the loop then finds the mail on
  // its next timed pass).
  int fd() const { return wake_.fd(); }
  // Any thread.
  void put(uint64_t a, uint64_t b);
  // The loop's thread: everything posted so far (out is emptied first).
  void take(std::vector<std::pair<uint64_t, uint64_t>>& out);

 private:
  WakeFd wake_;
  std::mutex mutex_;
  std::vector<std::pair<uint64_t, uint64_t>> mail_;
};

// Where batches of one kind of message go: the inbox of the loop that owns
// what they are about. Any thread; the batch is left empty.
template <typename T>
class BatchPost {
 public:
  virtual ~BatchPost() = default;
  virtual void post(std::vector<T>& batch) = 0;
};

// A loop's inbox: batches posted from any thread are run by the handler on
// the loop's thread. Only a batch that finds the inbox idle posts a drain
// to the loop; the batches after it ride along until the drain runs, so a
// burst costs one post. Vectors are swapped, not copied: the sender gets an
// emptied buffer back and nothing is allocated once the buffers have grown.
//
// Shared: a sender may outlive the loop. The owner detaches the inbox before
// its loop ends; later batches are dropped. The inbox must outlive the
// loop's passes (the owner keeps it beside the loop).
template <typename T>
class LoopInbox final : public BatchPost<T> {
 public:
  using Handler = std::function<void(std::vector<T>&)>;
  LoopInbox(EventLoop& loop, Handler handler) : loop_(&loop), handler_(std::move(handler)) {}
  LoopInbox(const LoopInbox&) = delete;
  LoopInbox& operator=(const LoopInbox&) = delete;

  void post(std::vector<T>& batch) override {
    if (batch.empty()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (loop_ == nullptr) {
      batch.clear();
      return;
    }
    if (items_.empty()) {
      items_.swap(batch);
    } else {
      for (T& item : batch) items_.push_back(std::move(item));
    }
    batch.clear();
    if (!scheduled_) {
      scheduled_ = true;
      // Under the inbox lock, so detach cannot slip in between.
      loop_->post([this] { drain(); });
    }
  }
  // The owner, before its loop ends.
  void detach() {
    std::lock_guard<std::mutex> lock(mutex_);
    loop_ = nullptr;
    items_.clear();
  }
  // The loop's thread: runs the handler on everything posted so far. Called
  // by the posted drain; an owner may call it itself (shutdown, tests).
  void drain() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      taking_.swap(items_);
      scheduled_ = false;
    }
    if (!taking_.empty()) handler_(taking_);
    taking_.clear();
  }

 private:
  std::mutex mutex_;
  EventLoop* loop_;  // under mutex_; null once detached
  Handler handler_;
  std::vector<T> items_;    // under mutex_
  bool scheduled_ = false;  // under mutex_: a drain is posted and has not run
  std::vector<T> taking_;   // the loop's thread
};

// What one thread collects during its pass for one owner, posted in one go
// at the end of the pass (flush). Owned by that thread.
template <typename T>
class Outbox {
 public:
  void setDestination(std::shared_ptr<BatchPost<T>> to) { to_ = std::move(to); }
  const std::shared_ptr<BatchPost<T>>& destination() const { return to_; }
  // False while no owner is wired in.
  bool connected() const { return to_ != nullptr; }

  // The slot of the next item, to be filled in place.
  T& add() { return pending_.emplace_back(); }
  void add(const T& item) { pending_.push_back(item); }
  // Takes back the item add gave last (it could not be completed).
  void dropLast() { pending_.pop_back(); }
  size_t size() const { return pending_.size(); }
  // Posts what was collected; without a destination it is dropped.
  void flush() {
    if (pending_.empty()) return;
    if (to_) to_->post(pending_);
    pending_.clear();
  }

 private:
  std::shared_ptr<BatchPost<T>> to_;
  std::vector<T> pending_;
};

// An EventLoop on a thread of its own, run until destruction: for tests,
// benchmarks and a service that has no loop to join.
class LoopThread {
 public:
  explicit LoopThread(Clock& clock) : loop_(clock), thread_([this] { loop_.run(); }) {}
  ~LoopThread() {
    loop_.stop();
    thread_.join();
  }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;
  EventLoop& loop() { return loop_; }

 private:
  EventLoop loop_;
  std::thread thread_;
};
