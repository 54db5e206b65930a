#include "runtime/event_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0); }
  ~Pipe() {
    for (int fd : fds) {
      if (fd != -1) close(fd);
    }
  }
  int readEnd() const { return fds[0]; }
  int writeEnd() const { return fds[1]; }
  void put(char c = 'x') { ASSERT_EQ(write(fds[1], &c, 1), 1); }
};

class EventLoopTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(loop.ok()); }
  ManualClock clock;
  EventLoop loop{clock};
};

// Timers run in time order, never before their time, in the first pass at
// or after it even when no descriptor is ready; the wait of a pass is the
// time left to the nearest one.
TEST_F(EventLoopTest, TimersRunInTimeOrderInTheFirstPassAfterTheirTime) {
  std::vector<std::string> ran;
  const uint64_t t0 = clock.nowUs();
  loop.addTimer(t0 + 3000, [&] { ran.push_back("c"); });
  loop.addTimer(t0 + 1000, [&] { ran.push_back("a"); });
  loop.addTimer(t0 + 1000, [&] { ran.push_back("a2"); });  // same time: order added
  const auto cancelled = loop.addTimer(t0 + 2000, [&] { ran.push_back("cancelled"); });
  loop.addTimer(t0 + 2500, [&] { ran.push_back("b"); });
  EXPECT_TRUE(loop.cancelTimer(cancelled));
  EXPECT_FALSE(loop.cancelTimer(cancelled));

  struct Step {
    uint64_t advanceUs;
    int expectedWaitMs;  // before the pass, capped at 50
    std::vector<std::string> ranSoFar;
  };
  const Step steps[] = {
      {0, 1, {}},
      {999, 1, {}},             // 1 µs left: rounded up, never early
      {1, 0, {"a", "a2"}},      // due now: no wait
      {1400, 1, {"a", "a2"}},   // 2400 of 2500
      {100, 0, {"a", "a2", "b"}},
      {400, 1, {"a", "a2", "b"}},
      {100, 0, {"a", "a2", "b", "c"}},
      {0, 50, {"a", "a2", "b", "c"}},  // nothing left: the cap
  };
  for (const Step& s : steps) {
    clock.advanceUs(s.advanceUs);
    EXPECT_EQ(loop.waitMs(50), s.expectedWaitMs) << "at +" << clock.nowUs() - t0;
    loop.runOnce(0);
    EXPECT_EQ(ran, s.ranSoFar) << "at +" << clock.nowUs() - t0;
  }
  EXPECT_EQ(loop.timerCount(), 0u);
  EXPECT_EQ(loop.nextTimerUs(), UINT64_MAX);
}

// A timer that re-arms itself for "now" runs once per pass, so it cannot
// hold the loop; a timer cancelled by another one in the same pass stays
// silent.
TEST_F(EventLoopTest, TimersAddedOrCancelledByTimersTakeEffectInOrder) {
  int rearmed = 0;
  std::function<void()> again = [&] {
    ++rearmed;
    loop.addTimer(clock.nowUs(), again);
  };
  loop.addTimer(clock.nowUs(), again);
  EventLoop::TimerId victim = EventLoop::kNoTimer;
  bool victimRan = false;
  loop.addTimer(clock.nowUs(), [&] { loop.cancelTimer(victim); });
  victim = loop.addTimer(clock.nowUs(), [&] { victimRan = true; });
  loop.runOnce(0);
  EXPECT_EQ(rearmed, 1);
  loop.runOnce(0);
  EXPECT_EQ(rearmed, 2);
  EXPECT_FALSE(victimRan);
}

// post() from other threads wakes a pass that would otherwise wait for ever;
// every posted function runs once, on the loop's thread, in the order each
// thread posted.
TEST_F(EventLoopTest, PostFromOtherThreadsWakesTheLoopAndRunsEverythingInOrder) {
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> total{0};
  const std::thread::id owner = std::this_thread::get_id();
  std::atomic<bool> wrongThread{false};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        loop.post([&, t, i] {
          if (std::this_thread::get_id() != owner) wrongThread = true;
          seen[t].push_back(i);
          ++total;
        });
      }
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (total < kThreads * kEach && std::chrono::steady_clock::now() < deadline) {
    loop.runOnce(-1);  // would block for ever without the wake-ups
  }
  for (std::thread& t : posters) t.join();
  ASSERT_EQ(total.load(), kThreads * kEach);
  EXPECT_FALSE(wrongThread);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), size_t(kEach));
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[t][i], i);
  }
}

TEST_F(EventLoopTest, StopFromAnotherThreadEndsRunAfterWhatWasPosted) {
  int ran = 0;
  std::thread runner([&] { loop.run(); });
  loop.post([&] { ++ran; });
  loop.stop();
  runner.join();
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(loop.stopping());
}

// File callbacks get the readiness; a file removed by an earlier callback
// of the same pass is not called.
TEST_F(EventLoopTest, FileEventsReachOnlyTheCurrentCallbackOfADescriptor) {
  Pipe a, b;
  std::vector<std::string> calls;
  ASSERT_TRUE(loop.addFile(a.readEnd(), EPOLLIN, [&](uint32_t ev) {
    calls.push_back(ev & EPOLLIN ? "a:in" : "a:?");
    char c;
    while (read(a.readEnd(), &c, 1) == 1) {
    }
    loop.removeFile(b.readEnd());  // b is ready in this very pass
  }));
  ASSERT_TRUE(loop.addFile(b.readEnd(), EPOLLIN, [&](uint32_t) { calls.push_back("b"); }));
  EXPECT_FALSE(loop.addFile(b.readEnd(), EPOLLIN, [](uint32_t) {}));  // already watched
  a.put();
  b.put();
  loop.runOnce(1000);
  if (calls.size() == 2) {
    EXPECT_EQ(calls, (std::vector<std::string>{"b", "a:in"}));  // b's readiness came first
  } else {
    EXPECT_EQ(calls, (std::vector<std::string>{"a:in"}));
  }
  EXPECT_EQ(loop.fileCount(), 1u);

  // Writable interest on demand, and a callback that removes itself.
  calls.clear();
  int w = a.writeEnd();
  ASSERT_TRUE(loop.addFile(w, 0, [&](uint32_t ev) {
    calls.push_back(ev & EPOLLOUT ? "w:out" : "w:?");
    loop.removeFile(w);
  }));
  loop.runOnce(0);
  EXPECT_TRUE(calls.empty());
  ASSERT_TRUE(loop.modifyFile(w, EPOLLOUT));
  loop.runOnce(1000);
  loop.runOnce(0);
  EXPECT_EQ(calls, std::vector<std::string>{"w:out"});
  EXPECT_FALSE(loop.modifyFile(w, EPOLLOUT));
}

// A timer due while a busy descriptor is ready on every pass still runs in
// the first pass after its time.
TEST_F(EventLoopTest, DueTimersRunBesideABusyDescriptor) {
  Pipe busy;
  int served = 0;
  ASSERT_TRUE(loop.addFile(busy.readEnd(), EPOLLIN, [&](uint32_t) { ++served; }));
  busy.put();  // never read: ready on every pass
  bool fired = false;
  loop.addTimerAfterUs(500000, [&] { fired = true; });
  for (int i = 0; i < 5; ++i) {
    loop.runOnce(1000);
    clock.advanceUs(99999);
    EXPECT_FALSE(fired);
  }
  clock.advanceUs(5);
  loop.runOnce(1000);
  EXPECT_TRUE(fired);
  EXPECT_EQ(served, 6);
}

}  // namespace

namespace {

// Work in a pass reads the time the pass began; outside a pass, and for
// another clock, the clock itself.
TEST_F(EventLoopTest, PassTimeIsTheStartOfThePass) {
  ManualClock other;
  const uint64_t start = clock.nowUs();
  std::vector<uint64_t> seen;
  loop.post([&] {
    clock.advanceUs(500);
    seen.push_back(passNowUs(clock));
    seen.push_back(passNowUs(other));
  });
  loop.runOnce(0);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], start);
  EXPECT_EQ(seen[1], other.nowUs());
  EXPECT_EQ(passNowUs(clock), start + 500);
}

}  // namespace
