/*
 * Checks that two posts from a worker make the waker's fd readable once, that consume clears it,
 * and that drain hands events back in order. A later post makes the fd readable again. A second
 * test checks that close counts the discarded events per kind, refuses further posts, and leaves
 * nothing to drain.
 */
#include "lookup/completion_queue.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

namespace {

bool readable(const LoopWaker& waker) {
  pollfd p{waker.fd(), POLLIN, 0};
  // A timeout of 0 makes poll return at once, and 1 means the fd has input.
  return ::poll(&p, 1, 0) == 1;
}

CompletionEvent lookupEvent(uint64_t tid) {
  CompletionEvent e;
  e.transactionId = tid;
  e.network = tid * 10;
  return e;
}

}  // namespace

TEST(CompletionQueue, PostWakesTheLoopOnceUntilConsumed) {
  auto waker = std::make_shared<LoopWaker>();
  // Without an eventfd there would be nothing to poll, so the test stops here.
  ASSERT_NE(waker->fd(), -1);
  CompletionQueue queue(waker);
  EXPECT_FALSE(readable(*waker));
  std::thread worker([&] {
    EXPECT_TRUE(queue.post(lookupEvent(1)));
    EXPECT_TRUE(queue.post(lookupEvent(2)));
  });
  worker.join();
  EXPECT_TRUE(readable(*waker));
  // Consume comes before drain, in the same order the loop uses.
  waker->consume();
  EXPECT_FALSE(readable(*waker));

  std::vector<CompletionEvent> out;
  queue.drain(out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].transactionId, 2u);
  EXPECT_EQ(out[1].network, 20u);
  // The first drain took everything, so this one returns empty without taking the lock.
  queue.drain(out);
  EXPECT_TRUE(out.empty());

  // A post after the loop consumed its wake-up wakes it again.
  EXPECT_TRUE(queue.post(lookupEvent(3)));
  EXPECT_TRUE(readable(*waker));
}

TEST(CompletionQueue, ClosedQueueRefusesAndReportsWhatItDiscarded) {
  // A null waker, so post only queues.
  CompletionQueue queue(std::shared_ptr<LoopWaker>{});
  queue.post(lookupEvent(1));
  CompletionEvent eli;
  eli.kind = CompletionEvent::Kind::ELI;
  queue.post(std::move(eli));
  queue.post(lookupEvent(2));
  size_t lookups = 0, elis = 0;
  queue.close(lookups, elis);
  // Two lookup events and one ELI event were queued, and close counts each kind separately.
  EXPECT_EQ(lookups, 2u);
  EXPECT_EQ(elis, 1u);
  EXPECT_FALSE(queue.post(lookupEvent(4)));
  std::vector<CompletionEvent> out;
  queue.drain(out);
  EXPECT_TRUE(out.empty());
}
