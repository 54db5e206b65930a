/*
 * Carries finished work from worker threads to one loop thread. CompletionQueue::post appends an
 * event under the mutex, then pokes the LoopWaker, the optional notify hook, or both, outside the
 * lock. The loop calls LoopWaker::consume, then drain, which swaps out the whole batch; close
 * refuses later posts and reports what it threw away. The pending_ flag lets drain skip the mutex
 * when nothing is queued, and signalled_ keeps repeated wakes down to one eventfd write.
 */
#include "lookup/completion_queue.h"

#include <cerrno>
#include <cstring>

#include "runtime/log.h"

LoopWaker::LoopWaker() {
  if (wake_.fd() == -1) {
    logApplication(WARNING, this, "LoopWaker", "LoopWaker", "eventfd() failed: %s",
                   strerror(errno));
  }
}

void LoopWaker::wake() {
  // exchange returns the old value, so only the first wake since the last consume writes to the
  // eventfd.
  if (signalled_.exchange(true, std::memory_order_acq_rel)) return;
  wake_.signal();
}

void LoopWaker::consume() {
  // Clearing the flag before reading the eventfd means any wake from here on makes its own write.
  signalled_.store(false, std::memory_order_release);
  wake_.drain();
}

CompletionQueue::CompletionQueue(std::shared_ptr<LoopWaker> waker) : waker_(std::move(waker)) {}

bool CompletionQueue::post(CompletionEvent&& event) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return false;
    events_.push_back(std::move(event));
    // Set while the lock is held, so drain's unlocked check cannot miss an event that is already
    // in events_.
    pending_.store(true, std::memory_order_release);
  }
  // Both wake-ups run after the lock is released, so no worker writes to the eventfd or runs
  // notify while holding the mutex.
  if (waker_) waker_->wake();
  if (notify_) notify_();
  return true;
}

void CompletionQueue::drain(std::vector<CompletionEvent>& out) {
  out.clear();
  if (!pending_.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // out was emptied above, so the swap also leaves events_ empty without a copy.
  out.swap(events_);
  pending_.store(false, std::memory_order_relaxed);
}

void CompletionQueue::close(size_t& lookups, size_t& elis) {
  lookups = elis = 0;
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  for (const CompletionEvent& e : events_) {
    (e.kind == CompletionEvent::Kind::Lookup ? lookups : elis) += 1;
  }
  events_.clear();
  pending_.store(false, std::memory_order_relaxed);
}
