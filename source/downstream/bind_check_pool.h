// Password hash checks of ESME binds, off the loop thread. A bcrypt check
// costs milliseconds to seconds of CPU by design; run on the loop, one
// client binding over and over would stall every other session. Workers
// take checks from a queue and hand the verdict back through a completion
// queue that the owning loop drains when its waker fires.
// A worker never touches a session: the completion runs on the loop thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lookup/completion_queue.h"

class BindCheckPool {
 public:
  using Done = std::function<void(bool matched)>;
  // Half the cores (at least one): a flood of binds may take that much
  // CPU, never all of it from the loops.
  static size_t defaultWorkers();

  // A finished check wakes the owning loop through waker; without one the
  // pool makes its own, and runCompletions takes its wake-ups.
  explicit BindCheckPool(size_t workers = defaultWorkers(),
                         std::shared_ptr<LoopWaker> waker = nullptr);
  ~BindCheckPool();  // stops the workers; checks still queued are dropped
  BindCheckPool(const BindCheckPool&) = delete;
  BindCheckPool& operator=(const BindCheckPool&) = delete;

  // Readable while finished checks wait for runCompletions; -1 when no
  // eventfd could be made: callers then check on their own thread.
  int wakeFd() const { return waker_->fd(); }
  // Queues a bcrypt check of password against hash. done(matched) runs on
  // the thread that calls runCompletions. Workers start on first use.
  // Requires wakeFd() != -1.
  void submit(std::string password, std::string hash, Done done);
  // Runs done of every finished check; answers how many ran. Takes no lock
  // when none finished, so a loop may call it every pass.
  size_t runCompletions();

 private:
  struct Job {
    std::string password;
    std::string hash;
    Done done;
  };
  struct Finished {
    Done done;
    bool matched;
  };
  void work();
  void startWorkersLocked();

  const size_t workerCount_;
  const bool ownWaker_;
  const std::shared_ptr<LoopWaker> waker_;
  std::atomic<bool> finishedPending_{false};
  std::mutex mutex_;  // guards everything below
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  std::vector<Finished> finished_;
  std::vector<std::thread> workers_;
  bool stopping_ = false;
};
