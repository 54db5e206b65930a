/*
 * Backs the real clock with gettimeofday microseconds and steady_clock nanoseconds; each thread's
 * pass time starts with no clock, so passNowUs reads the clock until a pass begins.
 */
#include "runtime/clock.h"

#include <sys/time.h>

#include <chrono>

constinit thread_local PassTime tlsPassTime;

uint64_t SystemClock::nowUs() const {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  // Seconds scale to microseconds before adding the remainder: 5 s and 20 µs give 5000020.
  return static_cast<uint64_t>(tv.tv_sec) * 1000000ULL + static_cast<uint64_t>(tv.tv_usec);
}

uint64_t SystemClock::steadyNs() const {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}
