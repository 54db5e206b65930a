// The per-ESME-session submission rate limit: a one-second counting window
// that starts at a submission, not at a second boundary.
//
// The window and its count belong to the session's loop thread; the
// last-second and throttle statistics are atomics so that status reporting
// may read them from any thread.
#pragma once

#include <atomic>
#include <cstdint>

class SubmitThrottle {
 public:
  // A window is over once more than this many microseconds have passed
  // since it started.
  static constexpr uint64_t kWindowUs = 1000000;

  // Counts one submission at nowUs against limit. False when it is
  // throttled. The first submission opens a window and is checked; one that
  // finds the window over opens a new one with count 1 and is never
  // throttled (so even a limit of 0 lets that one through).
  bool admit(uint64_t nowUs, uint32_t limit);

  uint64_t windowCount() const { return count_; }
  uint64_t lastSecondCount() const { return lastSecondCount_.load(std::memory_order_relaxed); }
  uint64_t lastSecondTimeUs() const { return lastSecondTimeUs_.load(std::memory_order_relaxed); }
  uint64_t throttleTimeUs() const { return throttleTimeUs_.load(std::memory_order_relaxed); }
  uint64_t throttleCount() const { return throttleCount_.load(std::memory_order_relaxed); }

 private:
  uint64_t windowStartUs_ = 0;  // 0 before the first submission
  uint64_t count_ = 0;
  std::atomic<uint64_t> lastSecondCount_{0};
  std::atomic<uint64_t> lastSecondTimeUs_{0};
  std::atomic<uint64_t> throttleTimeUs_{0};
  std::atomic<uint64_t> throttleCount_{0};
};
