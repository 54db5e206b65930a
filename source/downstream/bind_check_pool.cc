/*
 * Runs bcrypt password checks on worker threads and hands each result back to the loop thread.
 * submit queues a job under mutex_ and wakes one worker. The worker checks outside the lock,
 * queues the result in finished_, sets finishedPending_ and wakes the loop through waker_.
 * runCompletions then runs each Done callback on the calling thread.
 */
#include "downstream/bind_check_pool.h"

#include "downstream/bind_auth.h"
#include "runtime/log.h"

size_t BindCheckPool::defaultWorkers() {
  size_t cores = std::thread::hardware_concurrency();
  // Half the cores from 4 up (8 gives 4); otherwise 1, including when hardware_concurrency reports
  // 0.
  return cores >= 4 ? cores / 2 : 1;
}

BindCheckPool::BindCheckPool(size_t workers, std::shared_ptr<LoopWaker> waker)
    : workerCount_(workers == 0 ? 1 : workers),
      ownWaker_(waker == nullptr),
      waker_(waker ? std::move(waker) : std::make_shared<LoopWaker>()) {
  if (waker_->fd() == -1) {
    logApplication(WARNING, this, "BindCheckPool", "BindCheckPool",
                   "eventfd failed: bind checks run on the loop thread");
  }
}

BindCheckPool::~BindCheckPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : workers_) t.join();
}

void BindCheckPool::startWorkersLocked() {
  // Workers start on the first submit, under mutex_, so a pool that never receives a job creates
  // no threads.
  if (!workers_.empty()) return;
  for (size_t i = 0; i < workerCount_; ++i) workers_.emplace_back([this] { work(); });
}

void BindCheckPool::submit(std::string password, std::string hash, Done done) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    startWorkersLocked();
    jobs_.push_back(Job{std::move(password), std::move(hash), std::move(done)});
  }
  wake_.notify_one();
}

void BindCheckPool::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    // Once stopping_ is set, a worker returns even when jobs are still queued.
    if (stopping_) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    bool matched = bcryptMatches(job.password, job.hash);
    // The password leaves memory as soon as it is no longer needed.
    job.password.assign(job.password.size(), '\0');
    lock.lock();
    finished_.push_back(Finished{std::move(job.done), matched});
    finishedPending_.store(true, std::memory_order_release);
    lock.unlock();
    waker_->wake();
    lock.lock();
  }
}

size_t BindCheckPool::runCompletions() {
  // The owning loop takes its waker's wake-ups itself.
  if (ownWaker_) waker_->consume();
  // The release store made under the lock pairs with this acquire load, so the loop skips the
  // mutex when no result is waiting.
  if (!finishedPending_.load(std::memory_order_acquire)) return 0;
  std::vector<Finished> ready;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ready.swap(finished_);
    finishedPending_.store(false, std::memory_order_relaxed);
  }
  for (Finished& f : ready) f.done(f.matched);
  return ready.size();
}
