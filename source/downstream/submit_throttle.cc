/*
 * Counts submissions in a one-second window opened by a submission, and refuses any whose count
 * exceeds the limit.
 */
#include "downstream/submit_throttle.h"

bool SubmitThrottle::admit(uint64_t nowUs, uint32_t limit) {
  if (windowStartUs_ == 0) {
    windowStartUs_ = nowUs;
    ++count_;
  } else {
    ++count_;
    // A submission exactly kWindowUs after the start still falls in the old window.
    if (nowUs - windowStartUs_ > kWindowUs) {
      lastSecondCount_.store(count_, std::memory_order_relaxed);
      lastSecondTimeUs_.store(nowUs, std::memory_order_relaxed);
      windowStartUs_ = nowUs;
      count_ = 1;
      return true;
    }
  }
  if (count_ > limit) {
    throttleTimeUs_.store(nowUs, std::memory_order_relaxed);
    throttleCount_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  return true;
}
