/*
 * Drives WebhookDispatcher against local HTTP receivers on an EventLoop whose manual clock moves
 * only when a test advances it. Retry times can therefore be checked to the microsecond, while
 * HTTP time-outs run on real time. Harness collects the dispatcher's events and reads its per-ESME
 * metrics, and Receiver answers from a script and notes the loop's time of each call. The tests
 * cover the back-off schedule and signatures, each way an entry ends, and a hanging receiver of
 * one ESME leaving another's calls unaffected.
 */
#include "messaging/webhook_dispatcher.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http_service.h"
#include "messaging/delivery_rules.h"

using messaging::AsyncHttpClient;
using messaging::WebhookDispatcher;
using messaging::WebhookDispatcherSettings;
using messaging::WebhookEntry;
using messaging::WebhookEvents;
using testsupport::HttpService;

namespace {

constexpr uint64_t kSecondUs = 1000000;
constexpr uint64_t kDayUs = 86400 * kSecondUs;

// Runs loop passes of up to 5 ms each until done holds. The limit is wall time, not the manual
// clock, so a wait that never ends returns false after 10 s instead of hanging the test.
bool runUntil(EventLoop& loop, const std::function<bool()>& done,
              std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    loop.runOnce(5);
  }
  return true;
}

HttpService::Response answer(int status) {
  HttpService::Response r;
  r.status = status;
  return r;
}

HttpService::Response hang() {
  HttpService::Response r;
  r.hang = true;
  return r;
}

// Returns the value of the first header line that starts with the exact name followed by a colon,
// with leading spaces skipped, or empty when there is none. The length check requires at least one
// character after the colon.
std::string headerValue(const HttpService::Request& request, const std::string& name) {
  for (const std::string& line : request.headers) {
    if (line.size() > name.size() + 1 && line.compare(0, name.size(), name) == 0 &&
        line[name.size()] == ':') {
      return line.substr(line.find_first_not_of(' ', name.size() + 1));
    }
  }
  return {};
}

// What a receiver computes to check a call: HMAC-SHA256 over "t.body".
std::string expectedSignature(const std::string& secret, const std::string& time,
                              const std::string& body) {
  // For time "5" the MAC covers "5." followed by the body. The result reads t=5,v1= followed by 64
  // lower-case hex digits, the 32 octets of SHA-256.
  const std::string text = time + "." + body;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &length);
  char hex[2 * EVP_MAX_MD_SIZE + 1];
  // Each snprintf writes two hex digits and a NUL into a three-byte window; the next iteration
  // overwrites that NUL.
  for (unsigned int i = 0; i < length; ++i) snprintf(hex + 2 * i, 3, "%02x", mac[i]);
  return "t=" + time + ",v1=" + std::string(hex, 2 * length);
}

// A receiver that answers from a script (the last answer repeats) and
// notes the loop's time at each call.
class Receiver {
 public:
  Receiver(const Clock& clock, std::vector<HttpService::Response> script)
      : clock_(clock), script_(std::move(script)), service_([this](const HttpService::Request&) {
          std::lock_guard<std::mutex> lock(mutex_);
          timesUs_.push_back(clock_.nowUs());
          // Called on the service's threads, hence the lock. Call n gets script entry n, and past
          // the script's end the index stays on its last entry: with {500, 500, 200}, the fourth
          // and later calls also get 200.
          return script_[std::min(timesUs_.size(), script_.size()) - 1];
        }) {}
  std::string url() const { return service_.url("/hook"); }
  HttpService& service() { return service_; }
  std::vector<uint64_t> timesUs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return timesUs_;
  }

 private:
  // The time noted is the loop's clock, so the gaps between calls come out exactly as the
  // dispatcher scheduled them.
  const Clock& clock_;
  std::mutex mutex_;
  std::vector<uint64_t> timesUs_;
  const std::vector<HttpService::Response> script_;
  HttpService service_;  // last: its threads stop before the rest goes
};

struct Attempt {
  uint64_t id;
  uint32_t attempt;
  int status;
  // The defaulted comparison lets a whole list of reported attempts be checked with one EXPECT_EQ.
  bool operator==(const Attempt&) const = default;
};

// The dispatcher with what it needs, and what it reported.
struct Harness {
  // With default settings, pump uses the smaller of maxInFlight and this maxActive, here 16.
  explicit Harness(WebhookDispatcherSettings settings = {}, size_t maxActive = 16)
      : client(loop, maxActive) {
    // The events capture this, so a Harness must stay where it was built. The dispatcher sits in
    // an optional so a test can destroy it early; declared last, it is destroyed before the
    // client, loop and clock it uses.
    dispatcher.emplace(loop, client, metrics, settings, events());
  }

  WebhookEvents events() {
    WebhookEvents e;
    e.attempted = [this](uint64_t id, uint32_t attempt, int status) {
      attempts.push_back({id, attempt, status});
    };
    e.delivered = [this](uint64_t id, uint32_t n, uint64_t latencyUs) {
      delivered[id] = {n, latencyUs};
    };
    e.dropped = [this](uint64_t id) { dropped.push_back(id); };
    e.dead = [this](uint64_t id) { dead.push_back(id); };
    return e;
  }
  // Counts the ends reported so far across all three kinds.
  size_t ended() const { return delivered.size() + dropped.size() + dead.size(); }
  // Reads the series by base name and esme label, the same way esmeOf registers them.
  uint64_t counter(const char* base, const std::string& esme) {
    return metrics.counterValue(metricSeries(base, {{"esme", esme}}));
  }
  uint64_t gauge(const char* base, const std::string& esme) {
    return metrics.gaugeValue(metricSeries(base, {{"esme", esme}}));
  }

  ManualClock clock;
  EventLoop loop{clock};
  MetricsRegistry metrics{clock};
  std::vector<Attempt> attempts;
  std::map<uint64_t, std::pair<uint32_t, uint64_t>> delivered;  // attempts, latency
  std::vector<uint64_t> dropped, dead;
  AsyncHttpClient client;
  std::optional<WebhookDispatcher> dispatcher;
};

// Signed by default and given a day to live, far beyond any back-off these tests reach. The body
// names the id, so each request can be matched to its entry.
WebhookEntry entryFor(uint64_t id, const std::string& esme, const std::string& url, uint64_t nowUs) {
  WebhookEntry e;
  e.id = id;
  e.esme = esme;
  e.url = url;
  e.body = "{\"id\":" + std::to_string(id) + ",\"status\":\"DELIVRD\"}";
  e.secret = "s3cret";
  e.createdUs = nowUs;
  e.deadlineUs = nowUs + kDayUs;
  return e;
}

}  // namespace

// A receiver that fails n times and then takes the call: every retry comes
// exactly webhookRetryDelayUs(k) after the failure before it (never
// earlier), however many tries it takes, and each call carries a fresh
// signature that verifies.
TEST(WebhookDispatcher, RetriesOnTheBackOffScheduleUntilDelivered) {
  // 3 failures stay within the doubling. With 12, the doubling from 1 s passes the 10-minute
  // ceiling after the tenth delay, so capped delays are checked too.
  for (const uint32_t failures : {3u, 12u}) {
    SCOPED_TRACE(failures);
    Harness h;
    std::vector<HttpService::Response> script(failures, answer(500));
    script.push_back(answer(200));
    Receiver receiver(h.clock, script);
    const uint64_t t0 = h.clock.nowUs();
    ASSERT_TRUE(h.dispatcher->add(entryFor(7, "alpha", receiver.url(), t0)));
    // A second add with the same id is refused even before the first is tried, and the queue gauge
    // still counts one.
    EXPECT_FALSE(h.dispatcher->add(entryFor(7, "alpha", receiver.url(), t0)));
    EXPECT_EQ(h.gauge("webhookQueue_ESME", "alpha"), 1u);

    for (uint32_t k = 1; k <= failures; ++k) {
      // Waits for the k-th reply. Its retry must be the loop's next timer, due exactly
      // webhookRetryDelayUs(k) after that reply.
      ASSERT_TRUE(runUntil(h.loop, [&] { return h.attempts.size() == k; }));
      const uint64_t dueUs = h.clock.nowUs() + messaging::webhookRetryDelayUs(k);
      EXPECT_EQ(h.loop.nextTimerUs(), dueUs);
      // One microsecond short of due, a pass must start nothing. The last microsecond must start
      // the retry within the same pass, since onRetryDue pumps directly.
      h.clock.advanceUs(dueUs - 1 - h.clock.nowUs());
      h.loop.runOnce(0);
      EXPECT_EQ(h.dispatcher->inFlight(), 0u) << "retry " << k << " went early";
      h.clock.advanceUs(1);
      h.loop.runOnce(0);
      EXPECT_EQ(h.dispatcher->inFlight(), 1u) << "retry " << k << " is late";
    }
    ASSERT_TRUE(runUntil(h.loop, [&] { return h.ended() == 1; }));

    const std::vector<uint64_t> times = receiver.timesUs();
    ASSERT_EQ(times.size(), failures + 1);
    // The clock has not moved since add, so the first call lands at t0.
    EXPECT_EQ(times[0], t0);
    for (uint32_t k = 1; k <= failures; ++k) {
      EXPECT_EQ(times[k] - times[k - 1], messaging::webhookRetryDelayUs(k)) << "retry " << k;
    }
    std::vector<Attempt> expected;
    for (uint32_t k = 1; k <= failures; ++k) expected.push_back({7, k, 500});
    expected.push_back({7, failures + 1, 200});
    EXPECT_EQ(h.attempts, expected);
    ASSERT_EQ(h.delivered.count(7), 1u);
    EXPECT_EQ(h.delivered[7].first, failures + 1);
    // The manual clock stands still between the last call and its reply. The reported latency
    // therefore equals that call's time minus createdUs, here t0.
    EXPECT_EQ(h.delivered[7].second, times.back() - t0);

    const auto requests = receiver.service().requests();
    ASSERT_EQ(requests.size(), times.size());
    for (size_t i = 0; i < requests.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(requests[i].method, "POST");
      EXPECT_EQ(requests[i].body, "{\"id\":7,\"status\":\"DELIVRD\"}");
      EXPECT_EQ(headerValue(requests[i], "Content-Type"), "application/json");
      // The signature's time is whole seconds of the loop's clock at each attempt, so every retry
      // signs afresh.
      const std::string time = std::to_string(times[i] / kSecondUs);
      EXPECT_EQ(headerValue(requests[i], "Tandrel-Signature"),
                expectedSignature("s3cret", time, requests[i].body));
    }

    EXPECT_EQ(h.counter("webhookDelivered_ESME", "alpha"), 1u);
    // Each 500 counts as a failure and, with a day's deadline, also as a retry. The queue gauge is
    // back to 0 once the entry is forgotten.
    EXPECT_EQ(h.counter("webhookFailed_ESME", "alpha"), failures);
    EXPECT_EQ(h.counter("webhookRetried_ESME", "alpha"), failures);
    EXPECT_EQ(h.counter("webhookDead_ESME", "alpha"), 0u);
    EXPECT_EQ(h.gauge("webhookQueue_ESME", "alpha"), 0u);
    EXPECT_EQ(h.gauge("webhookLatencyMs_ESME", "alpha"), (times.back() - t0) / 1000);
    EXPECT_EQ(h.dispatcher->size(), 0u);
  }
}

// How an entry ends, driven by moving the clock to each retry as it falls
// due.
TEST(WebhookDispatcher, AnEntryEndsDeliveredDroppedOrDead) {
  enum End { Delivered, Dropped, Dead };
  struct Case {
    const char* name;
    std::vector<HttpService::Response> script;
    int64_t deadlineAfterUs;  // from creation (now); below 0: passed already
    bool signed_;
    std::vector<int> statuses;
    End end;
    uint64_t failed, retried, dead;
  } cases[] = {
      {"410 drops at once", {answer(410)}, kDayUs, true, {410}, Dropped, 1, 0, 0},
      {"no answer in time is a failure and is tried again", {hang(), answer(204)}, kDayUs, true,
       {0, 204}, Delivered, 1, 1, 0},
      {"a next attempt after the deadline makes it dead", {answer(503)}, 2500000, true,
       {503, 503}, Dead, 2, 1, 1},
      {"a deadline passed before the first attempt", {answer(200)}, -1, true, {}, Dead, 0, 0, 1},
      {"without a secret the call is not signed", {answer(200)}, kDayUs, false, {200}, Delivered,
       0, 0, 0},
  };
  // In the deadline case, the back-off of 1 s then 2 s puts the first retry at 1 s, inside 2.5 s,
  // and the next at 3 s, past it: two 503s, then dead. A 410 ends at once yet still counts as
  // failed. A deadline one microsecond before now goes dead at its first turn, with no attempt,
  // failure or request.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WebhookDispatcherSettings settings;
    // Only the receiver that hangs waits out its (short) time-out.
    settings.attemptTimeoutUs = c.script.front().hang ? 200000 : 10 * kSecondUs;
    Harness h(settings);
    Receiver receiver(h.clock, c.script);
    const uint64_t t0 = h.clock.nowUs();
    WebhookEntry entry = entryFor(1, "beta", receiver.url(), t0);
    if (!c.signed_) entry.secret.clear();
    entry.deadlineUs = t0 + c.deadlineAfterUs;
    ASSERT_TRUE(h.dispatcher->add(entry));

    // Each step waits for an end or a new attempt, then jumps the clock to the pending retry
    // timer. Twenty steps bound a case that keeps retrying.
    for (int step = 0; step < 20 && h.ended() == 0; ++step) {
      const size_t seen = h.attempts.size();
      ASSERT_TRUE(runUntil(h.loop, [&] { return h.ended() != 0 || h.attempts.size() > seen; }));
      if (h.ended() != 0) break;
      // nextTimerUs gives UINT64_MAX when no timer is pending.
      ASSERT_NE(h.loop.nextTimerUs(), UINT64_MAX) << "neither ended nor to be tried again";
      h.clock.advanceUs(h.loop.nextTimerUs() - h.clock.nowUs());
    }
    std::vector<int> statuses;
    for (const Attempt& a : h.attempts) statuses.push_back(a.status);
    EXPECT_EQ(statuses, c.statuses);
    EXPECT_EQ(h.delivered.size(), c.end == Delivered ? 1u : 0u);
    EXPECT_EQ(h.dropped.size(), c.end == Dropped ? 1u : 0u);
    EXPECT_EQ(h.dead.size(), c.end == Dead ? 1u : 0u);
    EXPECT_EQ(h.counter("webhookFailed_ESME", "beta"), c.failed);
    EXPECT_EQ(h.counter("webhookRetried_ESME", "beta"), c.retried);
    EXPECT_EQ(h.counter("webhookDead_ESME", "beta"), c.dead);
    EXPECT_EQ(h.gauge("webhookQueue_ESME", "beta"), 0u);
    EXPECT_EQ(h.dispatcher->size(), 0u);
    const auto requests = receiver.service().requests();
    ASSERT_EQ(requests.size(), c.statuses.size());
    for (const auto& r : requests) {
      // Every request carries the signature header exactly when the entry had a secret.
      EXPECT_EQ(headerValue(r, "Tandrel-Signature").empty(), !c.signed_);
    }
  }
}

// ESME A's receiver takes calls and never answers; B's calls go through
// while A's wait on their places, and destruction with A's calls still out
// reports nothing more.
TEST(WebhookDispatcher, AHangingReceiverDoesNotDelayAnotherESME) {
  WebhookDispatcherSettings settings;
  settings.maxInFlightPerEsme = 4;
  // Four places per ESME out of six overall, and the client also allows six. A's hanging calls can
  // hold at most four, leaving B two.
  settings.maxInFlight = 6;
  // A's calls time out only after 60 s of real time, so during this test they stay out and never
  // answer.
  settings.attemptTimeoutUs = 60 * kSecondUs;
  Harness h(settings, 6);
  Receiver slow(h.clock, {hang()});
  Receiver quick(h.clock, {answer(200)});
  const uint64_t t0 = h.clock.nowUs();
  for (uint64_t id = 1; id <= 10; ++id) h.dispatcher->add(entryFor(id, "A", slow.url(), t0));
  for (uint64_t id = 11; id <= 30; ++id) h.dispatcher->add(entryFor(id, "B", quick.url(), t0));

  // Bounded far inside A's time-out: B never waited for A.
  ASSERT_TRUE(runUntil(h.loop, [&] { return h.delivered.size() == 20; }));
  // Each of B's entries went through on its first attempt.
  for (uint64_t id = 11; id <= 30; ++id) EXPECT_EQ(h.delivered[id].first, 1u) << id;
  // A's calls reach its receiver, each on a connection of its own, and
  // no more than its places.
  ASSERT_TRUE(runUntil(h.loop, [&] { return slow.service().requestCount() == 4; }));
  // Only A's four remain out; the per-ESME cap held even with six places overall.
  EXPECT_EQ(h.dispatcher->inFlight(), 4u);
  // The queue gauge counts every entry held, out or waiting, so A shows all ten while B's
  // delivered entries are gone.
  EXPECT_EQ(h.gauge("webhookQueue_ESME", "A"), 10u);
  EXPECT_EQ(h.gauge("webhookQueue_ESME", "B"), 0u);
  EXPECT_EQ(h.counter("webhookDelivered_ESME", "B"), 20u);
  EXPECT_EQ(h.counter("webhookFailed_ESME", "A"), 0u);
  // All twenty attempts are B's; A's calls have had no reply, so none is reported for them.
  EXPECT_EQ(h.attempts.size(), 20u);

  // A's calls are still out: destruction cancels them and nothing more is
  // reported, however long the loop runs on.
  h.dispatcher.reset();
  // The destructor cancelled A's four requests at the client.
  EXPECT_EQ(h.client.activeCount(), 0u);
  for (int i = 0; i < 5; ++i) h.loop.runOnce(5);
  EXPECT_EQ(h.attempts.size(), 20u);
  EXPECT_TRUE(h.dead.empty());
}
