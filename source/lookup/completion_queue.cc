#include "lookup/completion_queue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/log.h"

LoopWaker::LoopWaker() {
  fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd_ == -1) {
    logApplication(WARNING, this, "LoopWaker", "LoopWaker", "eventfd() failed: %s",
                   strerror(errno));
  }
}

LoopWaker::~LoopWaker() {
  if (fd_ != -1) ::close(fd_);
}

void LoopWaker::wake() {
  if (fd_ == -1 || signalled_.exchange(true, std::memory_order_acq_rel)) return;
  uint64_t one = 1;
  // EAGAIN means the counter is already non-zero: the loop wakes anyway.
  while (::write(fd_, &one, sizeof one) == -1 && errno == EINTR) {
  }
}

void LoopWaker::consume() {
  if (fd_ == -1) return;
  signalled_.store(false, std::memory_order_release);
  uint64_t count = 0;
  while (::read(fd_, &count, sizeof count) == -1 && errno == EINTR) {
  }
}

CompletionQueue::CompletionQueue(std::shared_ptr<LoopWaker> waker) : waker_(std::move(waker)) {}

bool CompletionQueue::post(CompletionEvent&& event) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return false;
    events_.push_back(std::move(event));
    pending_.store(true, std::memory_order_release);
  }
  if (waker_) waker_->wake();
  if (notify_) notify_();
  return true;
}

void CompletionQueue::drain(std::vector<CompletionEvent>& out) {
  out.clear();
  if (!pending_.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(mutex_);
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
