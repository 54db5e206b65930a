/*
 * Exercises the metrics registry through its public calls on a ManualClock, whose time only moves
 * when a test moves it, so render timestamps and rate windows can be predicted exactly. Most tests
 * build a fresh registry, apply updates by name or through handles, then check values or compare
 * the whole exposition text byte for byte. Rate tests walk one meter through time to pin where
 * one-second windows open and close. Two tests run several threads to check that per-thread
 * counter cells and shared atomics lose no update and that a reset reaches every thread's cell.
 */
#include "metrics/metrics_registry.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t kStartUs = 1700000000000000ULL;  // ManualClock's default start
// Render timestamps are whole milliseconds, so expected samples are stamped from this value plus
// offsets.
constexpr uint64_t kStartMs = kStartUs / 1000;

// The exposition writes timestamps as plain decimal text; this builds the expected form.
std::string ms(uint64_t v) { return std::to_string(v); }

TEST(MetricsRegistryTest, OperationsOnCountersAndGauges) {
  struct Case {
    const char* name;
    std::function<void(MetricsRegistry&)> apply;
    MetricKind kind;
    const char* series;
    uint64_t expected;
  };
  // Trace of the less obvious cases: "reset" ends at 0 + 1 = 1, the counter handle case at 3 + 1 +
  // 1 = 5, and the gauge handle case at 10 - 3 - 1 + 1 = 7.
  const Case cases[] = {
      {"increment creates at one", [](MetricsRegistry& m) { m.incrementCounter("c"); },
       MetricKind::Counter, "c", 1},
      {"add accumulates",
       [](MetricsRegistry& m) {
         m.addCounter("c", 5);
         m.addCounter("c", 7);
       },
       MetricKind::Counter, "c", 12},
      {"reset sets back to zero",
       [](MetricsRegistry& m) {
         m.addCounter("c", 5);
         m.resetCounter("c");
         m.incrementCounter("c");
       },
       MetricKind::Counter, "c", 1},
      {"labelled series are separate from the bare one",
       [](MetricsRegistry& m) {
         m.incrementCounter("c{esme=\"a\"}");
         m.incrementCounter("c{esme=\"a\"}");
         m.incrementCounter("c{esme=\"b\"}");
       },
       MetricKind::Counter, "c{esme=\"a\"}", 2},
      {"handle and name reach the same series",
       [](MetricsRegistry& m) {
         CounterHandle h = m.counter("c");
         h.add(3);
         m.incrementCounter("c");
         h.increment();
       },
       MetricKind::Counter, "c", 5},
      {"registration zeroes an existing counter",
       [](MetricsRegistry& m) {
         m.addCounter("c", 9);
         m.registerCounter("c", "help", false);
       },
       MetricKind::Counter, "c", 0},
      {"set gauge", [](MetricsRegistry& m) { m.setGauge("g", 42); }, MetricKind::Gauge, "g", 42},
      {"add gauge with negative delta",
       [](MetricsRegistry& m) {
         m.addGauge("g", 10);
         // The delta is cast to unsigned and added, so -4 wraps modulo 2^64 and 10 + (2^64 - 4)
         // comes out as 6.
         m.addGauge("g", -4);
       },
       MetricKind::Gauge, "g", 6},
      {"increment and decrement gauge",
       [](MetricsRegistry& m) {
         m.incrementGauge("g");
         m.incrementGauge("g");
         m.incrementGauge("g");
         m.decrementGauge("g");
       },
       MetricKind::Gauge, "g", 2},
      {"gauge handle",
       [](MetricsRegistry& m) {
         GaugeHandle h = m.gauge("g");
         h.set(10);
         h.add(-3);
         h.decrement();
         m.incrementGauge("g");
       },
       MetricKind::Gauge, "g", 7},
      {"counter and gauge of one name are distinct",
       [](MetricsRegistry& m) {
         m.addCounter("x", 3);
         m.setGauge("x", 8);
       },
       MetricKind::Counter, "x", 3},
  };
  // Each case gets its own clock and registry, so no series or value carries from one case into
  // the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    MetricsRegistry m(clock);
    c.apply(m);
    // Counters and gauges live in separate tables; the "x" case therefore reads 3 from the counter
    // even though a gauge of the same name holds 8.
    const uint64_t got = c.kind == MetricKind::Counter ? m.counterValue(c.series) : m.gaugeValue(c.series);
    EXPECT_EQ(got, c.expected);
  }
}

TEST(MetricsRegistryTest, ResetCreatesSeriesAtZeroAndLookupsCreateNothing) {
  ManualClock clock;
  MetricsRegistry m(clock);
  EXPECT_EQ(m.counterValue("c{smsc=\"t\"}"), 0u);
  // counterValue and hasCounter only read; neither may create the series.
  EXPECT_FALSE(m.hasCounter("c{smsc=\"t\"}"));
  m.resetCounter("c{smsc=\"t\"}");
  m.resetRate("r{smsc=\"t\"}");
  EXPECT_TRUE(m.hasCounter("c{smsc=\"t\"}"));
  EXPECT_TRUE(m.hasRate("r{smsc=\"t\"}"));
  // Creating a counter adds nothing to the gauge table, even under the same name.
  EXPECT_FALSE(m.hasGauge("c{smsc=\"t\"}"));
  // Neither series is registered, so no HELP or TYPE lines appear. The counter is stamped with
  // now; the rate is stamped with the start of its empty previous window, one second before the
  // reset.
  EXPECT_EQ(m.renderPrometheus(), "c{smsc=\"t\"} 0 " + ms(kStartMs) + "\n\n" + "r{smsc=\"t\"} 0 " +
                                      ms(kStartMs - 1000) + "\n\n");
}

TEST(MetricsRegistryTest, RenderLayoutOfSmallRegistry) {
  ManualClock clock;
  MetricsRegistry m(clock);
  m.setPrefix("tandrel_");
  m.registerCounter("bCount", "Counts b.", false);
  m.registerCounter("aLabelled", "Counts a, labelled.", true);
  m.registerCounter("eWaiting", "No series yet.", true);
  m.registerGauge("gSize", "A size.", false);
  m.registerRate("rRate", "A rate.", false);
  m.addCounter("bCount", 4);
  m.incrementCounter("aLabelled{esme=\"y\",smsc=\"t1\"}");
  m.addCounter("aLabelled{esme=\"x\",smsc=\"t1\"}", 2);
  m.incrementCounter("unregistered");
  m.setGauge("gSize", 17);
  m.setGauge("eliWorkers", 3);
  // 2500 us is 2 ms after truncation, which is why `now` below is kStartMs + 2.
  clock.advanceUs(2500);  // render time is the clock at rendering, in ms

  const std::string now = ms(kStartMs + 2);
  // The prefix is added only in the output. The labelled placeholder aLabelled and eWaiting show
  // HELP and TYPE but no bare sample. Unregistered series get no HELP or TYPE. The rate is typed
  // as a gauge, and its stamp stays at the empty window before registration because 2500 us does
  // not close a window.
  const std::string expected =
      "# HELP tandrel_aLabelled Counts a, labelled.\n"
      "# TYPE tandrel_aLabelled counter\n"
      "tandrel_aLabelled{esme=\"x\",smsc=\"t1\"} 2 " + now + "\n"
      "tandrel_aLabelled{esme=\"y\",smsc=\"t1\"} 1 " + now + "\n"
      "\n"
      "# HELP tandrel_bCount Counts b.\n"
      "# TYPE tandrel_bCount counter\n"
      "tandrel_bCount 4 " + now + "\n"
      "\n"
      "# HELP tandrel_eWaiting No series yet.\n"
      "# TYPE tandrel_eWaiting counter\n"
      "\n"
      "tandrel_unregistered 1 " + now + "\n"
      "\n"
      "tandrel_eliWorkers 3 " + now + "\n"
      "\n"
      "# HELP tandrel_gSize A size.\n"
      "# TYPE tandrel_gSize gauge\n"
      "tandrel_gSize 17 " + now + "\n"
      "\n"
      "# HELP tandrel_rRate A rate.\n"
      "# TYPE tandrel_rRate gauge\n"
      "tandrel_rRate 0 " + ms(kStartMs - 1000) + "\n"
      "\n";
  EXPECT_EQ(m.renderPrometheus(), expected);
}

TEST(MetricsRegistryTest, EmptyRegistryRendersNothing) {
  ManualClock clock;
  MetricsRegistry m(clock);
  // With no series at all not even a blank separator line is written.
  EXPECT_EQ(m.renderPrometheus(), "");
}

// Families sort by base name, not by series name: "{" sorts after "_" and
// letters, so sorting whole series names would put "ab_c" inside "ab".
TEST(MetricsRegistryTest, FamiliesInByteOrderOfBaseName) {
  ManualClock clock;
  MetricsRegistry m(clock);
  m.incrementCounter("ab{k=\"v\"}");
  m.incrementCounter("ab_c");
  m.incrementCounter("ab");
  m.incrementCounter("Zed");
  m.incrementCounter("a");
  m.incrementCounter("ab{a=\"v\"}");
  const std::string t = ms(kStartMs);
  // Inside the "ab" family the bare series comes first and the labelled ones follow in byte order
  // of their label text. Upper-case "Zed" precedes "a" because capitals are lower bytes.
  EXPECT_EQ(m.renderPrometheus(),
            "Zed 1 " + t + "\n\n" +                                               //
                "a 1 " + t + "\n\n" +                                             //
                "ab 1 " + t + "\nab{a=\"v\"} 1 " + t + "\nab{k=\"v\"} 1 " + t + "\n\n" +  //
                "ab_c 1 " + t + "\n\n");
}

TEST(MetricsRegistryTest, LabelledPlaceholderNeverRendersButUnlabelledBareSeriesDoes) {
  ManualClock clock;
  MetricsRegistry m(clock);
  m.registerCounter("lab", "L.", true);
  m.registerCounter("cdrWrite", "W.", false);
  m.registerRate("labRate", "LR.", true);
  m.incrementCounter("lab");  // even a counted placeholder stays hidden
  m.addCounter("cdrWrite{result=\"success\"}", 3);
  const std::string t = ms(kStartMs);
  // The unlabelled registered name keeps its bare sample at 0 beside the labelled one. Both
  // labelled placeholders keep their HELP and TYPE lines with no sample under them.
  EXPECT_EQ(m.renderPrometheus(),
            "# HELP cdrWrite W.\n# TYPE cdrWrite counter\n"
            "cdrWrite 0 " + t + "\ncdrWrite{result=\"success\"} 3 " + t + "\n\n"
            "# HELP lab L.\n# TYPE lab counter\n\n"
            "# HELP labRate LR.\n# TYPE labRate gauge\n\n");
}

TEST(MetricsRegistryTest, LabelValuesAreEscaped) {
  ManualClock clock;
  MetricsRegistry m(clock);
  const std::string series = metricSeries("s", {{"esme", "a b\\c,d=e"}, {"smsc", "x\"y\nz"}});
  // Only backslash, double quote and line feed are escaped; space, comma and equals pass through
  // unchanged.
  EXPECT_EQ(series, "s{esme=\"a b\\\\c,d=e\",smsc=\"x\\\"y\\nz\"}");
  m.incrementCounter(series);
  // The renderer writes the series name exactly as stored, with no further escaping.
  EXPECT_EQ(m.renderPrometheus(), series + " 1 " + ms(kStartMs) + "\n\n");
}

TEST(MetricsRegistryTest, UnknownESMEsShareOneSeries) {
  ManualClock clock;
  MetricsRegistry m(clock);
  // Before the configured ESMEs are known, every id has its own series.
  m.incrementCounter(metricSeries("c", {{"esme", "early"}}));
  // Known ids are kept as escaped label values, so an id holding a quote still matches the label
  // that metricSeries builds from it.
  m.setKnownESMEs({"known", "q\"uote"});
  for (const char* id : {"r1", "r2", "r3"}) {
    m.incrementCounter(metricSeries("c", {{"esme", id}}));
    m.rate(metricSeries("r", {{"esme", id}, {"smsc", "t"}})).increment();
  }
  m.incrementCounter(metricSeries("c", {{"esme", "known"}}));
  m.incrementCounter(metricSeries("c", {{"esme", "q\"uote"}}));
  m.incrementCounter(metricSeries("c", {{"smsc", "r1"}}));  // other labels are left alone
  // r1, r2 and r3 each add one to the shared unconfigured series: 3.
  EXPECT_EQ(m.counterValue(metricSeries("c", {{"esme", kUnconfiguredESMELabel}})), 3u);
  EXPECT_FALSE(m.hasCounter(metricSeries("c", {{"esme", "r1"}})));
  // Only the esme label is replaced; the smsc label of the rate series is kept.
  EXPECT_TRUE(m.hasRate(metricSeries("r", {{"esme", kUnconfiguredESMELabel}, {"smsc", "t"}})));
  EXPECT_EQ(m.counterValue(metricSeries("c", {{"esme", "known"}})), 1u);
  EXPECT_EQ(m.counterValue(metricSeries("c", {{"esme", "q\"uote"}})), 1u);
  EXPECT_EQ(m.counterValue(metricSeries("c", {{"smsc", "r1"}})), 1u);
  // A series created before setKnownESMEs keeps its own name.
  EXPECT_EQ(m.counterValue(metricSeries("c", {{"esme", "early"}})), 1u);
}

TEST(MetricsRegistryTest, DroppedSeriesLeaveTheExpositionAndHandlesStayValid) {
  ManualClock clock;
  MetricsRegistry m(clock);
  CounterHandle gone = m.counter(metricSeries("c", {{"esme", "q\"uote"}, {"smsc", "t"}}));
  RateHandle goneRate = m.rate(metricSeries("r", {{"esme", "q\"uote"}}));
  m.incrementCounter(metricSeries("c", {{"esme", "stays"}}));
  m.incrementCounter(metricSeries("c", {{"smsc", "q\"uote"}}));
  // This matches the escaped label value, catching the series with an extra smsc label but not the
  // one where the value sits under smsc.
  m.dropSeriesWithLabel("esme", "q\"uote");
  gone.increment();
  // Both handles still point at retained cells, so these updates are accepted but never rendered.
  goneRate.increment();
  std::string text = m.renderPrometheus();
  EXPECT_EQ(text.find("esme=\"q"), std::string::npos) << text;
  EXPECT_NE(text.find("c{esme=\"stays\"} 1"), std::string::npos) << text;
  EXPECT_NE(text.find("c{smsc=\"q\\\"uote\"} 1"), std::string::npos) << text;
  // A later lookup starts over.
  EXPECT_EQ(m.counterValue(metricSeries("c", {{"esme", "q\"uote"}, {"smsc", "t"}})), 0u);
}

TEST(MetricsRegistryTest, SeriesNamesAndBindTypes) {
  EXPECT_EQ(metricSeries("smppSubmitSMTotal", {}), "smppSubmitSMTotal");
  EXPECT_EQ(metricSeries("smppSubmitSM_ESME", {{"esme", "alpha"}}), "smppSubmitSM_ESME{esme=\"alpha\"}");
  EXPECT_EQ(metricSeries("upstreamSMPPSessions_SMSC_Type", {{"smsc", "t1"}, {"type", bindTypeLabel(1)}}),
            "upstreamSMPPSessions_SMSC_Type{smsc=\"t1\",type=\"tx\"}");
  // Codes 0 to 2 map to rx, tx and trx; any other code, negative included, gives "invalid".
  const std::pair<int, const char*> types[] = {{0, "rx"}, {1, "tx"}, {2, "trx"}, {3, "invalid"}, {-1, "invalid"}};
  for (const auto& [code, label] : types) {
    SCOPED_TRACE(code);
    EXPECT_STREQ(bindTypeLabel(code), label);
  }
}

// Walks one meter through time: each step moves the clock, counts events
// (by name or through a handle), then renders and checks the sample.
TEST(MetricsRegistryTest, RateWindowsAcrossRenders) {
  // advanceUs moves the clock before the step's events. shown and stampMs are the expected sample
  // value and millisecond timestamp, and are read only when render is set.
  struct Step {
    const char* name;
    uint64_t advanceUs;
    uint64_t events;
    bool render;
    uint64_t shown;
    uint64_t stampMs;
  };
  const uint64_t s = kStartMs;
  // Trace against kWindowUs = 999999. At 999999 us the window is not over, so 3 + 2 = 5 stay
  // unshown. At 1000000 us the render closes it and opens the next at its own time. At 2.1 s the 4
  // events close, stamped s + 1000. Next, 1000001 us without events closes an empty window stamped
  // s + 2100. An event at 8.100001 s finds its window long over and starts a new one there, and
  // that window's count is later stamped s + 8100 after truncation.
  const Step steps[] = {
      {"registered meter shows 0 with the empty window before it", 0, 0, true, 0, s - 1000},
      {"events inside the first window", 100000, 3, false, 0, 0},
      {"render inside the first window shows the empty previous one", 400000, 0, true, 0, s - 1000},
      {"one microsecond short of closing", 499999, 2, true, 0, s - 1000},
      {"render past the window shows its count and start", 1, 0, true, 5, s},
      {"second render in the same second shows the same", 500000, 0, true, 5, s},
      {"events in the window the render opened", 100000, 4, false, 0, 0},
      {"window opened by render closes with its count", 500000, 0, true, 4, s + 1000},
      {"no events for a window: next render shows 0", 1000001, 0, true, 0, s + 2100},
      {"an event long after opens a window at its own time", 5000000, 7, false, 0, 0},
      {"a render shows it once that window is over", 1000001, 0, true, 7, s + 8100},
  };
  ManualClock clock;
  MetricsRegistry m(clock);
  m.registerRate("r", "R.", false);
  RateHandle h = m.rate("r");
  bool viaHandle = false;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    clock.advanceUs(st.advanceUs);
    for (uint64_t i = 0; i < st.events; ++i) {
      if (viaHandle) {
        h.increment();
      } else {
        m.incrementRate("r");
      }
      // Events alternate between name and handle, so each window's count mixes both paths into the
      // same meter.
      viaHandle = !viaHandle;
    }
    if (!st.render) continue;
    const std::string text = m.renderPrometheus();
    const std::string line = "r " + std::to_string(st.shown) + " " + std::to_string(st.stampMs) + "\n";
    // Including the TYPE line and the trailing blank line checks that the sample sits directly
    // under the family header and is its only sample.
    EXPECT_NE(text.find("# TYPE r gauge\n" + line + "\n"), std::string::npos) << text;
  }
}

TEST(MetricsRegistryTest, RateOfUnregisteredSeriesAndReset) {
  ManualClock clock;
  MetricsRegistry m(clock);
  const std::string series = "smppSubmitSMRate_ESME{esme=\"a\"}";
  m.addRate(series, 6);
  // The meter was just created by the event and no window has closed yet, so it reads 0.
  EXPECT_EQ(m.rateValue(series), 0u);
  // The first window begins at the first event, not at the epoch.
  EXPECT_EQ(m.renderPrometheus(), series + " 0 " + ms(kStartMs - 1000) + "\n\n");
  clock.advanceUs(1000000);
  // Exactly one second after the first event the window is over; rateValue reports its 6 without
  // closing it.
  EXPECT_EQ(m.rateValue(series), 6u);
  // A meter that stays quiet for a whole window after that reads 0.
  clock.advanceUs(999999);
  EXPECT_EQ(m.rateValue(series), 6u);
  clock.advanceUs(2);
  // At 2000001 us after the first event the quiet second after the busy one has fully passed, so
  // the meter reads 0.
  EXPECT_EQ(m.rateValue(series), 0u);
  clock.setNowUs(kStartUs + 1000000);
  m.resetRate(series);
  // Reset empties the meter and opens a fresh window at the current time.
  EXPECT_EQ(m.rateValue(series), 0u);
  EXPECT_EQ(m.renderPrometheus(), series + " 0 " + ms(kStartMs) + "\n\n");
  clock.advanceUs(1000000);
  // One second after the reset the empty reset window is over and is shown stamped with its own
  // start.
  EXPECT_EQ(m.renderPrometheus(), series + " 0 " + ms(kStartMs + 1000) + "\n\n");
}

TEST(MetricsRegistryTest, RateSurvivesWallClockStepBack) {
  ManualClock clock;
  MetricsRegistry m(clock);
  m.registerRate("r", "R.", false);
  m.addRate("r", 2);
  // A small step back still counts into the current window.
  clock.setNowUs(kStartUs - 1000);
  m.addRate("r", 3);
  clock.setNowUs(kStartUs + 1000000);
  EXPECT_EQ(m.rateValue("r"), 5u);
  // A big step back closes the window instead of freezing it for an hour.
  clock.setNowUs(kStartUs - 3600000000ULL);
  m.addRate("r", 1);
  // The step back closed the window holding 5 and opened one at the new time holding 1; that
  // window is not over yet.
  EXPECT_EQ(m.rateValue("r"), 5u);
  clock.advanceUs(1000000);
  // One second on, the window holding the single event is over.
  EXPECT_EQ(m.rateValue("r"), 1u);
}

// Several threads hammer the same series by name and through handles while
// another renders and new series appear; no update may be lost.
TEST(MetricsRegistryTest, ConcurrentUpdatesAreExact) {
  ManualClock clock;
  MetricsRegistry m(clock);
  // With the full catalogue registered, the concurrent renderer walks many families while the
  // workers update and create series.
  m.registerAll();
  const std::string counterSeries = "smppSubmitSM_ESME{esme=\"alpha\"}";
  const std::string rateSeries = "smppSubmitSMRate_ESME{esme=\"alpha\"}";
  constexpr int kThreads = 4;
  constexpr uint64_t kEach = 20000;
  std::atomic<bool> stop{false};
  std::thread renderer([&] {
    while (!stop.load()) (void)m.renderPrometheus();
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      // Handles are taken per worker and reach the same cells as the by-name calls inside the
      // loop.
      CounterHandle c = m.counter(counterSeries);
      RateHandle r = m.rate(rateSeries);
      GaugeHandle g = m.gauge("downstreamSMPPSessions");
      for (uint64_t i = 0; i < kEach; ++i) {
        m.incrementCounter(counterSeries);
        c.increment();
        m.incrementRate(rateSeries);
        r.add(2);
        g.increment();
        m.decrementGauge("downstreamSMPPSessions");
        // Series names differ per thread and iteration, so new entries are inserted while the
        // renderer iterates the maps.
        if (i % 1000 == 0) m.incrementCounter("perThread{t=\"" + std::to_string(t) + "_" + std::to_string(i) + "\"}");
      }
    });
  }
  for (auto& w : workers) w.join();
  stop = true;
  renderer.join();
  // Each iteration adds one by name and one by handle: 2 * 4 * 20000.
  EXPECT_EQ(m.counterValue(counterSeries), 2 * kThreads * kEach);
  // Every increment is paired with a decrement, so the gauge must land exactly on 0.
  EXPECT_EQ(m.gaugeValue("downstreamSMPPSessions"), 0u);
  // 19000 is the last multiple of 1000 below kEach, so this checks the last series thread 3
  // created.
  EXPECT_EQ(m.counterValue("perThread{t=\"3_19000\"}"), 1u);
  // The clock never moved, so every event sits in one window.
  clock.advanceUs(1000000);
  // Each iteration adds 1 by name and 2 by handle: 3 * 4 * 20000.
  EXPECT_EQ(m.rateValue(rateSeries), 3 * kThreads * kEach);
}

// Counters count into per-thread cells: a read sees the counts of threads
// still running and of threads that have ended, a reset holds against both,
// and two registries' series of the same name never share a cell.
TEST(MetricsRegistryTest, CountersSumEveryThreadsCells) {
  ManualClock clock;
  MetricsRegistry m(clock);
  MetricsRegistry other(clock);
  CounterHandle c = m.counter("c");
  c.add(5);
  std::thread([&] {
    for (int i = 0; i < 1000; ++i) c.increment();
  }).join();
  std::atomic<bool> counted{false};
  std::atomic<bool> countAgain{false};
  // This thread adds 10 and then stays alive until after the reset, so its cell is live at both
  // the read and the reset.
  std::thread live([&] {
    c.add(10);
    counted = true;
    while (!countAgain) std::this_thread::yield();
    c.add(1);
  });
  while (!counted) std::this_thread::yield();
  // 5 from this thread, 1000 from the ended one, 10 from the live one.
  EXPECT_EQ(c.value(), 1015u);
  EXPECT_EQ(m.counterValue("c"), 1015u);
  EXPECT_NE(m.renderPrometheus().find("c 1015 "), std::string::npos);
  EXPECT_EQ(other.counterValue("c"), 0u);
  other.incrementCounter("c");

  // The reset has to clear the ended thread's and the live thread's cells as well as this one for
  // the value to read 0.
  c.reset();
  EXPECT_EQ(c.value(), 0u);
  countAgain = true;
  live.join();
  // Only the live thread's add of 1 after the reset remains.
  EXPECT_EQ(m.counterValue("c"), 1u);
  // The other registry's counter of the same name has its own slot, so it holds just its own
  // increment.
  EXPECT_EQ(other.counterValue("c"), 1u);
}

}  // namespace
