// The worker pool both lookup services run: a bounded FIFO of requests, one
// worker thread per slot (each with its own libcurl handle, so connections
// to the service stay open), and a manager thread that starts every slot and
// adds workers while requests pile up. Surplus workers retire after 5 idle
// seconds.
//
// Threads: add and requeue from any thread; process runs on the workers,
// without the queue lock. The queue lock guards the queue, the slots and
// their running bits. stop() ends every thread (an HTTP call in progress is
// aborted through abortFlag()) and joins them.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "lookup/http_client.h"
#include "metrics/metrics_registry.h"
#include "runtime/log.h"

struct WorkerPoolSettings {
  int workerCount = 16;
  int workerCountMin = 1;
  size_t maxQueueSize = 1000;
};

// Names of the series a pool keeps up to date.
struct WorkerPoolMetrics {
  CounterHandle requests;   // every add
  CounterHandle queueFull;  // adds refused
  GaugeHandle queueSize;
  GaugeHandle workers;
};

template <typename Request>
class WorkerPool {
 public:
  // The manager checks the queue this often and grows the pool when more
  // than kGrowAbove requests wait.
  static constexpr auto kManagerPeriod = std::chrono::seconds(1);
  static constexpr size_t kGrowAbove = 10;
  // A worker waits this long for work per round; after kIdleRounds empty
  // rounds in a row a worker beyond slot 0 retires (while more than the
  // minimum are alive).
  static constexpr auto kIdleWait = std::chrono::milliseconds(100);
  static constexpr int kIdleRounds = 50;

  // One request on a worker: handle is the worker's own, slot its index.
  using Process = std::function<void(CURL* handle, Request& request, int slot)>;

  WorkerPool(const void* owner, const char* component, WorkerPoolMetrics metrics)
      : owner_(owner), component_(component), metrics_(metrics) {}
  ~WorkerPool() { stop(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts the manager, which starts every slot.
  void start(const WorkerPoolSettings& settings, Process process) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (manager_.joinable()) return;
    settings_ = settings;
    settings_.workerCount = std::max(1, settings_.workerCount);
    settings_.workerCountMin = std::max(1, settings_.workerCountMin);
    process_ = std::move(process);
    slots_ = std::vector<Slot>(static_cast<size_t>(settings_.workerCount));
    stop_.store(false);
    manager_ = std::thread([this] { manage(); });
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_.store(true);
    }
    wake_.notify_all();
    managerWake_.notify_all();
    if (manager_.joinable()) manager_.join();
  }

  bool running() const { return manager_.joinable() && !stop_.load(); }
  const std::atomic<bool>& abortFlag() const { return stop_; }

  // Queues a request while fewer than the maximum wait; false (with the
  // WARNING and the queue-full count) when the queue is full.
  bool add(Request&& request) {
    metrics_.requests.increment();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (queue_.size() < settings_.maxQueueSize) {
        queue_.push_back(std::move(request));
        metrics_.queueSize.set(queue_.size());
        if (waiting_ == 0) return true;
      } else {
        logApplication(WARNING, owner_, component_, "addAsyncSubmit",
                       "Queue full: rejecting new async submission");
        metrics_.queueFull.increment();
        return false;
      }
    }
    wake_.notify_one();
    return true;
  }

  // A request whose exchange failed goes to the back, whatever the limit.
  void requeue(Request&& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(request));
    metrics_.queueSize.set(queue_.size());
  }

  size_t queued() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
  }
  int alive() const { return alive_.load(); }

 private:
  struct Slot {
    std::thread thread;
    bool running = false;
  };

  void startSlotLocked(size_t i) {
    slots_[i].running = true;
    alive_.fetch_add(1);
    slots_[i].thread = std::thread([this, i] { work(static_cast<int>(i)); });
  }

  void manage() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (size_t i = 0; i < slots_.size(); ++i) startSlotLocked(i);
    }
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_.load()) {
      managerWake_.wait_for(lock, kManagerPeriod, [this] { return stop_.load(); });
      if (stop_.load() || queue_.size() <= kGrowAbove) continue;
      size_t occupied = 0;
      for (size_t i = 0; i < slots_.size(); ++i) {
        if (i >= 1 && !slots_[i].running && slots_[i].thread.joinable()) slots_[i].thread.join();
        if (slots_[i].thread.joinable()) ++occupied;
      }
      int running = std::max<int>(1, static_cast<int>(occupied));
      int started = 0;
      for (size_t i = 1; i < slots_.size(); ++i) {
        if (started >= running && started >= settings_.workerCountMin) break;
        if (slots_[i].thread.joinable()) continue;
        startSlotLocked(i);
        ++started;
      }
    }
    lock.unlock();
    wake_.notify_all();
    for (Slot& s : slots_) {
      if (s.thread.joinable()) s.thread.join();
    }
  }

  void work(int slot) {
    logApplication(INFO, owner_, component_, "startHTTPRequestWorker",
                   "HTTP request worker started (%d)", slot);
    metrics_.workers.increment();
    CurlHandle handle;
    int idle = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_.load()) {
      metrics_.queueSize.set(queue_.size());
      if (queue_.empty()) {
        ++waiting_;
        wake_.wait_for(lock, kIdleWait, [this] { return !queue_.empty() || stop_.load(); });
        --waiting_;
      }
      if (stop_.load()) break;
      if (queue_.empty()) {
        if (++idle >= kIdleRounds && slot != 0 && alive_.load() > settings_.workerCountMin) {
          break;
        }
        continue;
      }
      Request request = std::move(queue_.front());
      queue_.pop_front();
      idle = 0;
      lock.unlock();
      process_(handle.get(), request, slot);
      lock.lock();
    }
    slots_[static_cast<size_t>(slot)].running = false;
    alive_.fetch_sub(1);
    lock.unlock();
    metrics_.workers.decrement();
    logApplication(INFO, owner_, component_, "startHTTPRequestWorker",
                   "HTTP request worker ended (%d)", slot);
  }

  const void* owner_;
  const char* component_;
  WorkerPoolMetrics metrics_;
  WorkerPoolSettings settings_;
  Process process_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;         // workers: work arrived or stop
  std::condition_variable managerWake_;  // manager: stop
  std::deque<Request> queue_;
  std::vector<Slot> slots_;
  int waiting_ = 0;  // workers waiting for work
  std::atomic<int> alive_{0};
  std::atomic<bool> stop_{false};
  std::thread manager_;
};
