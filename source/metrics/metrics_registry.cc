/*
 * Keeps process metrics in three tables of counters, gauges and rate meters, keyed by series text:
 * a base name, optionally followed by labels in braces. HELP texts and labelled flags are kept per
 * base name. Registering zeroes a bare series and describes its family. counter(), gauge() and
 * rate() hand out handles pointing at the stored cells. When a known-ESME list is set, an unknown
 * esme label value is replaced before a new series is stored. A RateMeter counts events into a
 * current window without its lock; crossing the window boundary takes the lock and turns the
 * current window into the previous one. renderPrometheus, under the registry mutex, writes
 * counters, gauges, then rates, each sorted by base name, and closes expired rate windows on the
 * way.
 */
#include "metrics/metrics_registry.h"

#include <algorithm>
#include <charconv>
#include <thread>
#include <vector>

namespace {

// A window is over when more than kWindowUs have passed since it began. A
// start slightly in the future happens when two threads read the clock and
// then take the meter lock in the opposite order; that is still the current
// window. A start far in the future means the wall clock was stepped back:
// close the window rather than freeze it until the clock catches up.
bool windowOver(uint64_t nowUs, uint64_t startUs) {
  // The unsigned difference is read as signed, so a start after now gives a negative elapsed time
  // instead of a huge one. For example, start 5000 and now 4990 gives -10, which is still the
  // current window.
  const int64_t elapsed = static_cast<int64_t>(nowUs - startUs);
  return elapsed > static_cast<int64_t>(RateMeter::kWindowUs) ||
         elapsed < -static_cast<int64_t>(RateMeter::kWindowUs);
}

void appendNumber(std::string& out, uint64_t v) {
  // 24 bytes hold the 20 digits of the largest uint64_t.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out.append(buf, r.ptr);
}

std::string_view baseName(std::string_view series) {
  // For "x{esme=\"a\"}" this returns "x"; a name without a brace is its own base.
  const size_t brace = series.find('{');
  return brace == std::string_view::npos ? series : series.substr(0, brace);
}

}  // namespace

void MeterLock::lock() noexcept {
  for (int spins = 0;;) {
    // Test-and-test-and-set: the exchange takes the lock, and the relaxed loop below waits without
    // writing to the shared flag.
    if (!locked_.exchange(true, std::memory_order_acquire)) return;
    while (locked_.load(std::memory_order_relaxed)) {
      // The holder may have been preempted; stop burning its core.
      if (++spins > 100) std::this_thread::yield();
    }
  }
}

void RateMeter::reset(uint64_t nowUs) noexcept {
  std::lock_guard<MeterLock> lk(lock_);
  // The previous window becomes an empty one ending at nowUs. The render after a reset then shows
  // 0 with a stamp one second back, not an epoch start.
  prevStartUs_ = nowUs - 1000000;
  prevCount_ = 0;
  curCount_.store(0, std::memory_order_relaxed);
  // The start is stored last, with release, so a reader that sees the new start also sees the
  // zeroed count.
  curStartUs_.store(nowUs, std::memory_order_release);
}

void RateMeter::closeLocked(uint64_t nowUs, uint64_t newCount) noexcept {
  prevStartUs_ = curStartUs_.load(std::memory_order_relaxed);
  // The current count moves to the previous window in one exchange, so no increment between the
  // read and the reset is lost. newCount seeds the new window.
  prevCount_ = curCount_.exchange(newCount, std::memory_order_acq_rel);
  curStartUs_.store(nowUs, std::memory_order_release);
}

void RateMeter::add(uint64_t n, uint64_t nowUs) noexcept {
  // Fast path: inside the current window only an atomic add is needed, with no lock.
  if (!windowOver(nowUs, curStartUs_.load(std::memory_order_acquire))) {
    curCount_.fetch_add(n, std::memory_order_relaxed);
    return;
  }
  std::lock_guard<MeterLock> lk(lock_);
  // Another thread may have closed the window while this one waited.
  if (windowOver(nowUs, curStartUs_.load(std::memory_order_relaxed))) {
    // The event that ended the window is the first one counted in the new window.
    closeLocked(nowUs, n);
  } else {
    curCount_.fetch_add(n, std::memory_order_relaxed);
  }
}

// A render calls this, so a meter with no events still moves on. Its last busy window becomes the
// previous one, and the next call reports zero.
RateWindow RateMeter::closeExpired(uint64_t nowUs) noexcept {
  std::lock_guard<MeterLock> lk(lock_);
  if (windowOver(nowUs, curStartUs_.load(std::memory_order_relaxed))) closeLocked(nowUs, 0);
  return RateWindow{prevStartUs_, prevCount_, curStartUs_.load(std::memory_order_relaxed),
                    curCount_.load(std::memory_order_relaxed)};
}

// Reads both windows under the lock without closing anything, so a const caller never changes the
// meter.
RateWindow RateMeter::snapshot() const noexcept {
  std::lock_guard<MeterLock> lk(lock_);
  return RateWindow{prevStartUs_, prevCount_, curStartUs_.load(std::memory_order_relaxed),
                    curCount_.load(std::memory_order_relaxed)};
}

MetricsRegistry::MetricsRegistry(Clock& clock) : clock_(clock) {}

void MetricsRegistry::setPrefix(std::string_view prefix) {
  std::lock_guard<std::mutex> lk(mutex_);
  prefix_.assign(prefix);
}

// Keyed by base name. Registering again replaces the help text and the labelled flag rather than
// adding entries.
void MetricsRegistry::describeLocked(std::string_view name, std::string_view help, bool labelled) {
  auto h = help_.find(name);
  if (h == help_.end()) {
    help_.emplace(std::string(name), std::string(help));
  } else {
    h->second.assign(help);
  }
  auto l = labelled_.find(name);
  if (l == labelled_.end()) {
    labelled_.emplace(std::string(name), labelled);
  } else {
    l->second = labelled;
  }
}

void MetricsRegistry::registerCounter(std::string_view name, std::string_view help, bool labelled) {
  std::lock_guard<std::mutex> lk(mutex_);
  // Only the bare cell named here is zeroed; series of the same base with labels keep their
  // counts.
  metriccells::set(counterCellLocked(name).slot, 0);
  describeLocked(name, help, labelled);
}

void MetricsRegistry::registerGauge(std::string_view name, std::string_view help, bool labelled) {
  std::lock_guard<std::mutex> lk(mutex_);
  gaugeCellLocked(name).value.store(0, std::memory_order_relaxed);
  describeLocked(name, help, labelled);
}

void MetricsRegistry::registerRate(std::string_view name, std::string_view help, bool labelled) {
  // The clock is read before the mutex is taken, so the clock call does not run while the registry
  // is locked.
  const uint64_t now = clock_.nowUs();
  std::lock_guard<std::mutex> lk(mutex_);
  meterLocked(name, now).reset(now);
  describeLocked(name, help, labelled);
}

namespace {

constexpr std::string_view kESMELabel = "esme=\"";

// Where the escaped value of the label that starts at `at` (its key) ends:
// the closing quote, or npos.
size_t labelValueEnd(std::string_view series, size_t valueStart) {
  for (size_t i = valueStart; i < series.size(); ++i) {
    if (series[i] == '\\') {
      ++i;
    } else if (series[i] == '"') {
      return i;
    }
  }
  return std::string_view::npos;
}

// The position of label `key="` inside the braces of series, or npos.
size_t findLabel(std::string_view series, std::string_view keyQuote) {
  size_t brace = series.find('{');
  if (brace == std::string_view::npos) return std::string_view::npos;
  size_t pos = brace + 1;
  while (pos < series.size()) {
    if (series.compare(pos, keyQuote.size(), keyQuote) == 0) return pos;
    size_t eq = series.find("=\"", pos);
    if (eq == std::string_view::npos) return std::string_view::npos;
    size_t end = labelValueEnd(series, eq + 2);
    // The scan stops after the last label, or on text that does not fit the key="value", pattern.
    if (end == std::string_view::npos || end + 1 >= series.size() || series[end + 1] != ',') break;
    pos = end + 2;
  }
  return std::string_view::npos;
}

}  // namespace

// With the filter on, an esme value outside the known set is replaced by kUnconfiguredESMELabel
// and the rest of the series is kept. For example, x{esme="zz",smsc="t1"} becomes x{esme=<that
// label>,smsc="t1"}.
std::string MetricsRegistry::admittedNameLocked(std::string_view series) const {
  if (!esmeFilterOn_) return std::string(series);
  size_t at = findLabel(series, kESMELabel);
  if (at == std::string_view::npos) return std::string(series);
  size_t start = at + kESMELabel.size();
  size_t end = labelValueEnd(series, start);
  if (end == std::string_view::npos) return std::string(series);
  std::string_view value = series.substr(start, end - start);
  // Known ids are stored escaped, so the escaped value in the series is compared directly.
  if (knownESMELabels_.count(std::string(value)) != 0 || value == kUnconfiguredESMELabel) {
    return std::string(series);
  }
  std::string out(series.substr(0, start));
  out += kUnconfiguredESMELabel;
  out += series.substr(end);
  return out;
}

CounterCell& MetricsRegistry::counterCellLocked(std::string_view series) {
  auto it = counters_.find(series);
  // The raw name is looked up first. A miss inserts under the admitted name, or try_emplace
  // returns the existing entry, so unknown ESMEs all share one series.
  if (it == counters_.end()) it = counters_.try_emplace(admittedNameLocked(series)).first;
  return it->second;
}

MetricCell& MetricsRegistry::gaugeCellLocked(std::string_view series) {
  auto it = gauges_.find(series);
  if (it == gauges_.end()) it = gauges_.try_emplace(admittedNameLocked(series)).first;
  return it->second;
}

void MetricsRegistry::setKnownESMEs(const std::vector<std::string>& systemIds) {
  std::lock_guard<std::mutex> lk(mutex_);
  esmeFilterOn_ = true;
  knownESMELabels_.clear();
  // Ids are escaped the same way as label values in series text. Series already stored are not
  // renamed.
  for (const std::string& id : systemIds) knownESMELabels_.insert(escapeLabelValue(id));
}

// Removes every series whose label key has exactly this value from all three tables.
void MetricsRegistry::dropSeriesWithLabel(std::string_view key, std::string_view value) {
  std::string keyQuote = std::string(key) + "=\"";
  std::string escaped = escapeLabelValue(value);
  auto matches = [&](std::string_view series) {
    size_t at = findLabel(series, keyQuote);
    if (at == std::string_view::npos) return false;
    size_t start = at + keyQuote.size();
    size_t end = labelValueEnd(series, start);
    return end != std::string_view::npos && series.substr(start, end - start) == escaped;
  };
  std::lock_guard<std::mutex> lk(mutex_);
  auto sweep = [&](auto& table, auto& retired) {
    for (auto it = table.begin(); it != table.end();) {
      // The next iterator is taken first, because extract invalidates the one it removes.
      auto next = std::next(it);
      // The extracted node keeps its element at the same address, so pointers handed out earlier
      // still refer to a live object.
      if (matches(it->first)) retired.push_back(table.extract(it));
      it = next;
    }
  };
  sweep(counters_, retiredCounters_);
  sweep(gauges_, retiredCells_);
  sweep(rates_, retiredMeters_);
}

// A meter created by its first event gets an empty closed window ending at
// that moment rather than one that began at the epoch: the count is the same,
// and a rendering before the first window closes does not carry a 1970
// timestamp.
RateMeter& MetricsRegistry::meterLocked(std::string_view series, uint64_t nowUs) {
  auto it = rates_.find(series);
  if (it == rates_.end()) {
    auto [created, inserted] = rates_.try_emplace(admittedNameLocked(series));
    it = created;
    // A meter is reset only when it is created, because the admitted name may already exist with
    // counts.
    if (inserted) it->second.reset(nowUs);
  }
  return it->second;
}

CounterHandle MetricsRegistry::counter(std::string_view series) {
  std::lock_guard<std::mutex> lk(mutex_);
  // The handle refers to the cell's slot, so later increments skip both the mutex and the name
  // lookup.
  return CounterHandle(counterCellLocked(series).slot);
}

GaugeHandle MetricsRegistry::gauge(std::string_view series) {
  std::lock_guard<std::mutex> lk(mutex_);
  return GaugeHandle(&gaugeCellLocked(series));
}

RateHandle MetricsRegistry::rate(std::string_view series) {
  const uint64_t now = clock_.nowUs();
  std::lock_guard<std::mutex> lk(mutex_);
  // The handle carries the clock too, so each event can be stamped when it happens.
  return RateHandle(&meterLocked(series, now), &clock_);
}

void MetricsRegistry::addRate(std::string_view series, uint64_t n) {
  const uint64_t now = clock_.nowUs();
  RateMeter* meter;
  {
    std::lock_guard<std::mutex> lk(mutex_);
    meter = &meterLocked(series, now);
  }
  // The meter is updated after the mutex is released, so the registry lock covers only the lookup.
  // The meter stays alive because entries are only moved, into the retired lists.
  meter->add(n, now);
}

void MetricsRegistry::resetRate(std::string_view series) {
  const uint64_t now = clock_.nowUs();
  RateMeter* meter;
  {
    std::lock_guard<std::mutex> lk(mutex_);
    meter = &meterLocked(series, now);
  }
  meter->reset(now);
}

// An exact lookup with no ESME admission; a missing series reads as 0.
uint64_t MetricsRegistry::counterValue(std::string_view series) const {
  std::lock_guard<std::mutex> lk(mutex_);
  auto it = counters_.find(series);
  return it == counters_.end() ? 0 : metriccells::sum(it->second.slot);
}

uint64_t MetricsRegistry::gaugeValue(std::string_view series) const {
  std::lock_guard<std::mutex> lk(mutex_);
  auto it = gauges_.find(series);
  return it == gauges_.end() ? 0 : it->second.value.load(std::memory_order_relaxed);
}

uint64_t MetricsRegistry::rateValue(std::string_view series) const {
  const uint64_t now = clock_.nowUs();
  std::lock_guard<std::mutex> lk(mutex_);
  auto it = rates_.find(series);
  if (it == rates_.end()) return 0;
  const RateWindow w = it->second.snapshot();
  // Inside the current window, the last closed window is the answer.
  if (!windowOver(now, w.curStartUs)) return w.prevCount;
  // The window after the current one has ended too, and it saw nothing.
  const bool quietSince = now > w.curStartUs && now - w.curStartUs > 2 * RateMeter::kWindowUs + 1;
  return quietSince ? 0 : w.curCount;
}

bool MetricsRegistry::hasCounter(std::string_view series) const {
  std::lock_guard<std::mutex> lk(mutex_);
  return counters_.find(series) != counters_.end();
}

bool MetricsRegistry::hasGauge(std::string_view series) const {
  std::lock_guard<std::mutex> lk(mutex_);
  return gauges_.find(series) != gauges_.end();
}

bool MetricsRegistry::hasRate(std::string_view series) const {
  std::lock_guard<std::mutex> lk(mutex_);
  return rates_.find(series) != rates_.end();
}

// Writes one section. Families are grouped by base name; a family with a help
// text gets its HELP and TYPE lines even when it has no sample to show. The
// bare series of a metric registered as labelled is a placeholder and is
// never shown. sample(out, entry) appends " value timestamp" of one series.
template <typename Map, typename Sample>
void MetricsRegistry::renderSection(std::string& out, Map& table, const char* type, Sample sample) {
  // The views point into table keys and stay valid because the caller holds the registry mutex.
  struct Entry {
    std::string_view base;
    std::string_view series;
    typename Map::mapped_type* item;
  };
  std::vector<Entry> entries;
  entries.reserve(table.size());
  for (auto& [name, item] : table) entries.push_back(Entry{baseName(name), name, &item});
  // Sorting by base, then by full series, keeps each family's samples together. It also puts the
  // bare series first, since it is a prefix of the labelled ones.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.base != b.base ? a.base < b.base : a.series < b.series;
  });

  for (size_t i = 0; i < entries.size();) {
    const std::string_view base = entries[i].base;
    auto help = help_.find(base);
    // A family with no help text, such as one never registered, gets samples without HELP or TYPE.
    if (help != help_.end()) {
      out.append("# HELP ").append(prefix_).append(base).append(" ").append(help->second);
      out.append("\n# TYPE ").append(prefix_).append(base).append(" ").append(type).append("\n");
    }
    for (; i < entries.size() && entries[i].base == base; ++i) {
      const Entry& e = entries[i];
      // Only a series exactly as long as its base is bare; only that series can be a labelled
      // placeholder.
      if (e.series.size() == base.size()) {
        auto flag = labelled_.find(e.series);
        if (flag != labelled_.end() && flag->second) continue;
      }
      out.append(prefix_).append(e.series);
      sample(out, *e.item);
      out.push_back('\n');
    }
    // The empty line closes the family, including a family that showed only HELP and TYPE.
    out.push_back('\n');
  }
}

std::string MetricsRegistry::renderPrometheus() {
  std::lock_guard<std::mutex> lk(mutex_);
  const uint64_t now = clock_.nowUs();
  const uint64_t nowMs = now / 1000;
  std::string out;
  // Reserving the last rendering's size plus 1 KB usually avoids regrowing the string.
  out.reserve(lastRenderBytes_ + 1024);

  auto sample = [nowMs](std::string& o, uint64_t value) {
    o.push_back(' ');
    appendNumber(o, value);
    o.push_back(' ');
    appendNumber(o, nowMs);
  };
  {
    // cells is in scope only while counters are summed.
    const metriccells::Reader cells;
    renderSection(out, counters_, "counter",
                  [&](std::string& o, CounterCell& cell) { sample(o, cells.sum(cell.slot)); });
  }
  renderSection(out, gauges_, "gauge", [&](std::string& o, MetricCell& cell) {
    sample(o, cell.value.load(std::memory_order_relaxed));
  });
  // A rate shows the last closed window, stamped with that window's start.
  renderSection(out, rates_, "gauge", [now](std::string& o, RateMeter& meter) {
    // Rendering closes expired windows, so the shown value and its start move on even for a meter
    // with no events.
    const RateWindow w = meter.closeExpired(now);
    o.push_back(' ');
    appendNumber(o, w.prevCount);
    o.push_back(' ');
    appendNumber(o, w.prevStartUs / 1000);
  });

  // Remembered only to size the next reservation.
  lastRenderBytes_ = out.size();
  return out;
}

MetricsRegistry& processMetrics() {
  // A function-local static is built on the first call; C++ makes that construction thread-safe.
  static MetricsRegistry registry(systemClock());
  return registry;
}

// Applies the text format's label escaping: a"b\c becomes a\"b\\c, and a newline becomes \n.
std::string escapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Labels keep the order given and are not sorted. metricSeries("x", {{"esme","a"},{"smsc","t1"}})
// gives x{esme="a",smsc="t1"}, and an empty list gives plain x.
std::string metricSeries(std::string_view base,
                         std::initializer_list<std::pair<std::string_view, std::string_view>> labels) {
  std::string s(base);
  if (labels.size() == 0) return s;
  char sep = '{';
  for (const auto& [key, value] : labels) {
    s.push_back(sep);
    s.append(key).append("=\"").append(escapeLabelValue(value)).push_back('"');
    sep = ',';
  }
  s.push_back('}');
  return s;
}

// Bind types 0, 1 and 2 map to rx, tx and trx; any other value becomes invalid.
const char* bindTypeLabel(int bindType) {
  switch (bindType) {
    case 0:
      return "rx";
    case 1:
      return "tx";
    case 2:
      return "trx";
    default:
      return "invalid";
  }
}
