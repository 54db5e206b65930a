// The process's counters, gauges and one-second rate meters, and their
// Prometheus text exposition.
//
// Every series is addressed by its full name, labels included, built by
// metricSeries: `smppSubmitSM_ESME{esme="alpha"}`, label values escaped as the
// text format requires. The base name is the text before the first "{". A
// series is created on first use. Dropping a series (an ESME removed) takes
// it out of the exposition but keeps its cell, so a cell's address stays
// valid for the life of the registry.
//
// The esme label is bounded: once the configured ESMEs are known
// (setKnownESMEs), a new series for any other system_id is counted under
// esme="(unconfigured)" instead, so binds of ever new ids cannot grow the
// registry.
//
// Two ways to update:
//  - by name (`incrementCounter(series)` and the rest): one hash lookup under the
//    registry lock, then a relaxed atomic update after the lock is released;
//  - through a handle (`counter(series)`, `gauge(series)`, `rate(series)`),
//    looked up once and kept by the caller: no lock and no lookup per update.
// Both reach the same cell, so values add up whichever way they were counted.
//
// Counters count into per-thread cells (metrics_thread_cells.h), summed on
// read; gauges and rate meters are shared atomics.
//
// Lock order: the registry lock, then a rate meter's own lock or the cells'
// list lock. Nothing but the clock is called while any is held.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "metrics/metrics_thread_cells.h"
#include "runtime/clock.h"
#include "runtime/name_hash.h"

enum class MetricKind { Counter, Gauge, Rate };

// The four fields of a rate meter; times in microseconds since the epoch.
struct RateWindow {
  uint64_t prevStartUs = 0;
  uint64_t prevCount = 0;
  uint64_t curStartUs = 0;
  uint64_t curCount = 0;
};

// Guards one rate meter. Held for a few loads and stores only, so waiters spin
// briefly and then yield instead of sleeping in the kernel.
class MeterLock {
 public:
  void lock() noexcept;
  void unlock() noexcept { locked_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> locked_{false};
};

// A meter counting events into one-second windows. The value shown is the
// count of the last closed window.
//
// An event inside the current window is one atomic add, without the lock.
// Closing a window (by an event or a rendering) takes the lock, so exactly one
// thread closes it. An event racing with the close may land in the window
// just opened instead of the one just closed; none is lost.
class alignas(64) RateMeter {
 public:
  // A window is over once more than this many microseconds have passed since
  // it began.
  static constexpr uint64_t kWindowUs = 999999;

  void reset(uint64_t nowUs) noexcept;
  void add(uint64_t n, uint64_t nowUs) noexcept;
  // Closes the current window with its count if it is over and returns the
  // fields afterwards; the render path.
  RateWindow closeExpired(uint64_t nowUs) noexcept;
  // The fields as they are, without closing anything.
  RateWindow snapshot() const noexcept;

 private:
  void closeLocked(uint64_t nowUs, uint64_t newCount) noexcept;

  std::atomic<uint64_t> curStartUs_{0};
  std::atomic<uint64_t> curCount_{0};
  mutable MeterLock lock_;
  // Guarded by lock_.
  uint64_t prevStartUs_ = 0;
  uint64_t prevCount_ = 0;
};

// One gauge value on a cache line of its own, so that two hot series
// updated from different threads do not slow each other down.
struct alignas(64) MetricCell {
  std::atomic<uint64_t> value{0};
};

// A counter: a slot of the per-thread cells, summed when read.
struct CounterCell {
  metriccells::Slot slot = metriccells::allocate();
};

// Handles. They stay valid as long as the registry that gave them out; a
// default-constructed handle is empty and must not be used.
//
// A counter counts into the calling thread's own cell (metriccells): no
// locked instruction and no shared cache line per event. value() sums the
// threads' cells, so it is for readers, not for the message path.
class CounterHandle {
 public:
  CounterHandle() = default;
  void increment() const noexcept { metriccells::add(slot_, 1); }
  void add(uint64_t n) const noexcept { metriccells::add(slot_, n); }
  void reset() const { metriccells::set(slot_, 0); }
  uint64_t value() const { return metriccells::sum(slot_); }
  explicit operator bool() const noexcept { return slot_ != metriccells::kNoSlot; }

 private:
  friend class MetricsRegistry;
  explicit CounterHandle(metriccells::Slot slot) : slot_(slot) {}
  metriccells::Slot slot_ = metriccells::kNoSlot;
};

// Gauges hold unsigned values; a decrement below zero wraps like any unsigned
// arithmetic, which the callers' balanced updates never produce.
class GaugeHandle {
 public:
  GaugeHandle() = default;
  void set(uint64_t v) const noexcept { cell_->value.store(v, std::memory_order_relaxed); }
  void add(int64_t delta) const noexcept {
    cell_->value.fetch_add(static_cast<uint64_t>(delta), std::memory_order_relaxed);
  }
  void increment() const noexcept { cell_->value.fetch_add(1, std::memory_order_relaxed); }
  void decrement() const noexcept { cell_->value.fetch_sub(1, std::memory_order_relaxed); }
  uint64_t value() const noexcept { return cell_->value.load(std::memory_order_relaxed); }
  explicit operator bool() const noexcept { return cell_ != nullptr; }

 private:
  friend class MetricsRegistry;
  explicit GaugeHandle(MetricCell* cell) : cell_(cell) {}
  MetricCell* cell_ = nullptr;
};

class RateHandle {
 public:
  RateHandle() = default;
  // On a loop thread the window is judged by the time its pass began.
  void increment() const noexcept { meter_->add(1, passNowUs(*clock_)); }
  void add(uint64_t n) const noexcept { meter_->add(n, passNowUs(*clock_)); }
  void reset() const noexcept { meter_->reset(clock_->nowUs()); }
  explicit operator bool() const noexcept { return meter_ != nullptr; }

 private:
  friend class MetricsRegistry;
  RateHandle(RateMeter* meter, const Clock* clock) : meter_(meter), clock_(clock) {}
  RateMeter* meter_ = nullptr;
  const Clock* clock_ = nullptr;
};

class MetricsRegistry {
 public:
  // The clock gives rate windows and render timestamps their time.
  explicit MetricsRegistry(Clock& clock);
  MetricsRegistry(const MetricsRegistry&) = delete;
  MetricsRegistry& operator=(const MetricsRegistry&) = delete;

  // Registration sets the series to zero (a rate to an empty window ending
  // now) and records the help text and whether the bare name is only a
  // placeholder for labelled series.
  void registerCounter(std::string_view name, std::string_view help, bool labelled);
  void registerGauge(std::string_view name, std::string_view help, bool labelled);
  void registerRate(std::string_view name, std::string_view help, bool labelled);

  // Sets the prefix to "tandrel_" and registers the whole catalogue.
  void registerAll();

  void incrementCounter(std::string_view series) { counter(series).increment(); }
  void addCounter(std::string_view series, uint64_t n) { counter(series).add(n); }
  void resetCounter(std::string_view series) { counter(series).reset(); }

  void setGauge(std::string_view series, uint64_t value) { gauge(series).set(value); }
  void addGauge(std::string_view series, int64_t delta) { gauge(series).add(delta); }
  void incrementGauge(std::string_view series) { gauge(series).increment(); }
  void decrementGauge(std::string_view series) { gauge(series).decrement(); }

  void incrementRate(std::string_view series) { addRate(series, 1); }
  void addRate(std::string_view series, uint64_t n);
  void resetRate(std::string_view series);

  // Handles for hot paths: look the series up (creating it) once.
  CounterHandle counter(std::string_view series);
  GaugeHandle gauge(std::string_view series);
  RateHandle rate(std::string_view series);

  // Current values, 0 for a series that does not exist; nothing is created.
  uint64_t counterValue(std::string_view series) const;
  uint64_t gaugeValue(std::string_view series) const;
  // The value a rendering once a second would show now, without closing any
  // window: the last closed window's count, 0 once a whole window has passed
  // without events after it (a quiet meter reads 0, not its last busy second).
  uint64_t rateValue(std::string_view series) const;
  bool hasCounter(std::string_view series) const;
  bool hasGauge(std::string_view series) const;
  bool hasRate(std::string_view series) const;

  // The exposition text: counters, then gauges, then rates; families in
  // byte-wise order of base name, samples within a family in byte-wise order
  // of series name. Closes every rate window that is over.
  std::string renderPrometheus();

  void setPrefix(std::string_view prefix);

  // The system_ids that may have series of their own under the esme label;
  // from the first call on, series for others go to kUnconfiguredESMELabel.
  void setKnownESMEs(const std::vector<std::string>& systemIds);
  // Takes every series whose label `key` has `value` out of the exposition.
  // Handles to them stay valid (they count unseen); a later lookup of the
  // same name starts a new series at zero.
  void dropSeriesWithLabel(std::string_view key, std::string_view value);

 private:

  // The name a new series gets: series itself, or with its esme label
  // replaced when that system_id is not known.
  std::string admittedNameLocked(std::string_view series) const;
  CounterCell& counterCellLocked(std::string_view series);
  MetricCell& gaugeCellLocked(std::string_view series);
  RateMeter& meterLocked(std::string_view series, uint64_t nowUs);
  void describeLocked(std::string_view name, std::string_view help, bool labelled);

  template <typename Map, typename Sample>
  void renderSection(std::string& out, Map& table, const char* type, Sample sample);

  Clock& clock_;
  // Guards the maps and the prefix, not the values inside the cells.
  mutable std::mutex mutex_;
  std::string prefix_;
  NameMap<std::string> help_;
  NameMap<bool> labelled_;
  NameMap<CounterCell> counters_;
  NameMap<MetricCell> gauges_;
  NameMap<RateMeter> rates_;
  bool esmeFilterOn_ = false;
  std::unordered_set<std::string> knownESMELabels_;  // escaped label values
  // Dropped series, kept so that their cells outlive every handle.
  std::vector<NameMap<MetricCell>::node_type> retiredCells_;
  std::vector<NameMap<CounterCell>::node_type> retiredCounters_;
  std::vector<NameMap<RateMeter>::node_type> retiredMeters_;
  // Size of the last rendering, to reserve the next one in one go.
  size_t lastRenderBytes_ = 0;
};

// The registry of the running process, on the system clock.
MetricsRegistry& processMetrics();

// The esme label value of series whose system_id is not a configured ESME.
inline constexpr std::string_view kUnconfiguredESMELabel = "(unconfigured)";

// A label value as the text format wants it: backslash, double quote and
// line feed escaped ("\\", "\"", "\n").
std::string escapeLabelValue(std::string_view value);

// Builds `base{k1="v1",k2="v2"}` with keys in the order given and values
// escaped; a base name alone when no label is given.
std::string metricSeries(std::string_view base,
                         std::initializer_list<std::pair<std::string_view, std::string_view>> labels);

// The `type` label value of an upstream bind type code.
const char* bindTypeLabel(int bindType);
