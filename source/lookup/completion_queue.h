// How a finished lookup or ELI step gets back to the session that asked for
// it. Workers never touch a session: they post a CompletionEvent into the
// session's CompletionQueue and wake the session's loop; the loop thread
// drains the queue on its next pass and continues the submission there.
//
// The queue outlives the session as long as a queued request still refers
// to it (shared ownership), so a late answer always finds valid memory. When
// the session closes it closes its queue: later posts are refused, and the
// worker counts the answer as dropped.
#pragma once

#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "lookup/service_answer.h"
#include "runtime/event_loop.h"

// Wakes one event loop from other threads through an eventfd the loop waits
// on. Wake-ups coalesce: while one is pending no further write is made.
class LoopWaker {
 public:
  LoopWaker();
  LoopWaker(const LoopWaker&) = delete;
  LoopWaker& operator=(const LoopWaker&) = delete;

  // -1 when the eventfd could not be made (the loop then finds completions
  // on its next timed pass).
  int fd() const { return wake_.fd(); }
  void wake();
  // The loop thread, after its wait reported fd readable and before it
  // drains the queues: a wake that comes later writes again.
  void consume();

 private:
  WakeFd wake_;
  std::atomic<bool> signalled_{false};
};

struct CompletionEvent {
  enum class Kind { Lookup, ELI };
  Kind kind = Kind::Lookup;
  uint64_t transactionId = 0;
  uint64_t network = 0;  // Lookup
  ELIAnswer answer;      // ELI
};

class CompletionQueue {
 public:
  // waker may be null (tests that drain by hand).
  explicit CompletionQueue(std::shared_ptr<LoopWaker> waker);
  // notify runs, on the posting thread, after each post.
  explicit CompletionQueue(std::function<void()> notify) : notify_(std::move(notify)) {}

  // Any thread. False when the queue is closed: the event is dropped.
  bool post(CompletionEvent&& event);
  // The owner's thread: moves every queued event into out (emptied first).
  // Takes no lock when nothing is queued.
  void drain(std::vector<CompletionEvent>& out);
  // The owner's thread: refuses every later post and discards what is
  // queued. Answers the events discarded, per kind.
  void close(size_t& lookups, size_t& elis);

 private:
  std::shared_ptr<LoopWaker> waker_;
  std::function<void()> notify_;
  std::atomic<bool> pending_{false};
  std::mutex mutex_;  // guards events_ and closed_
  std::vector<CompletionEvent> events_;
  bool closed_ = false;
};
