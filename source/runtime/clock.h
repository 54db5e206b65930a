// Time sources. Components that apply timing rules take a Clock so that tests
// can move time forward instead of sleeping.
#pragma once

#include <atomic>
#include <cstdint>

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall clock: microseconds since the Unix epoch.
  virtual uint64_t nowUs() const = 0;
  // Steady clock: nanoseconds since an arbitrary origin, for intervals.
  virtual uint64_t steadyNs() const = 0;
};

class SystemClock final : public Clock {
 public:
  uint64_t nowUs() const override;
  uint64_t steadyNs() const override;
};

// The process's real clock.
Clock& systemClock();

// A clock that only moves when told to; thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(uint64_t startUs = 1700000000000000ULL, uint64_t startSteadyNs = 1000000000ULL)
      : wallUs_(startUs), steadyNs_(startSteadyNs) {}
  uint64_t nowUs() const override { return wallUs_.load(); }
  uint64_t steadyNs() const override { return steadyNs_.load(); }
  void advanceUs(uint64_t us) {
    wallUs_ += us;
    steadyNs_ += us * 1000;
  }
  void setNowUs(uint64_t us) { wallUs_ = us; }

 private:
  std::atomic<uint64_t> wallUs_;
  std::atomic<uint64_t> steadyNs_;
};

// The time the current pass of this thread's event loop began, on that
// loop's clock. Code that needs only "about now" on a loop thread (a
// one-second rate window) reads it instead of the clock: one clock read per
// pass instead of one per event. Outside a pass, or for another clock, it
// is the clock itself.
struct PassTime {
  const Clock* clock = nullptr;
  uint64_t nowUs = 0;
};
extern constinit thread_local PassTime tlsPassTime;

inline uint64_t passNowUs(const Clock& clock) {
  const PassTime& pass = tlsPassTime;
  return pass.clock == &clock ? pass.nowUs : clock.nowUs();
}

// Marks a pass of a loop on this thread for its lifetime.
class PassTimeScope {
 public:
  explicit PassTimeScope(const Clock& clock) : saved_(tlsPassTime) {
    tlsPassTime = PassTime{&clock, clock.nowUs()};
  }
  ~PassTimeScope() { tlsPassTime = saved_; }
  PassTimeScope(const PassTimeScope&) = delete;
  PassTimeScope& operator=(const PassTimeScope&) = delete;

 private:
  PassTime saved_;
};
