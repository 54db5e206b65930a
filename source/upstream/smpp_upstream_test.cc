/*
 * Tests drive SMPPUpstream against FakeSMSC servers on loopback. The upstream runs one upstreamRun
 * pass at a time under a ManualClock, so back-off, bind deadlines and TPS windows are stepped
 * exactly while socket traffic runs in real time. The fixture writes target sets into the
 * configuration, builds the upstream over a Tracker and MetricsRegistry, and checks entries,
 * pools, gauges, counters and what reaches the handler or answer inbox. RecordingHandler and
 * RecordingAnswers stand in for the downstream side and record what the upstream hands over. The
 * last test instead starts the upstream's own thread on the system clock.
 */
#include "upstream/smpp_upstream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fake_smsc.h"
#include "submit_order_test_util.h"
#include "test_support.h"

namespace {

using testsupport::FakeSMSC;
using namespace std::chrono_literals;

// Clock values are in microseconds, so one second is 1,000,000.
constexpr uint64_t kSecond = 1000000;

// Records what the manager hands over instead of relaying it.
class RecordingHandler final : public UpstreamPDUHandler {
 public:
  // The in-flight entry is taken from the session before the lock is held, and known records
  // whether it was found. A response whose sequence was never sent, such as 999 in
  // DispatchAnswersAndHandsOver, is stored with known false.
  void processSubmitSMResp(UpstreamSession& session, uint32_t sequence, uint32_t status,
                           const uint8_t* body, uint32_t bodyLength) override {
    UpstreamSession::InFlight submission;
    bool known = session.takeSubmission(sequence, submission);
    std::lock_guard<std::mutex> lock(mutex);
    // The body is copied into a string so the record outlives the buffer that body points into.
    responses.push_back(
        {sequence, status, std::string(body, body + bodyLength), known, submission, session.smscid});
  }
  void processDeliverSM(UpstreamSession& session, uint32_t sequence, const uint8_t* /*body*/,
                        uint32_t bodyLength) override {
    std::lock_guard<std::mutex> lock(mutex);
    delivers.push_back({sequence, bodyLength, session.smscid});
  }
  // Each unanswered submission becomes one record tagged with the session's smscid, in the order
  // the vector gives them.
  void processUnanswered(UpstreamSession& session,
                         const std::vector<UpstreamSession::Unanswered>& submissions) override {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& u : submissions) unanswered.push_back({session.smscid, u});
  }
  struct Response {
    uint32_t sequence, status;
    std::string body;
    bool known;
    UpstreamSession::InFlight submission;
    uint64_t smscid;
  };
  struct Deliver {
    uint32_t sequence, bodyLength;
    uint64_t smscid;
  };
  struct Unanswered {
    uint64_t smscid;
    UpstreamSession::Unanswered submission;
  };
  // Locks so tests can poll the count while passes keep appending.
  size_t unansweredCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return unanswered.size();
  }
  // Guards the three vectors below; tests read them under the same lock.
  std::mutex mutex;
  std::vector<Unanswered> unanswered;
  std::vector<Response> responses;
  std::vector<Deliver> delivers;
};

// The downstream loop's answer inbox, recording instead of sending.
struct RecordingAnswers final : AnswerPost {
  // Each answer is copied into batch, then the caller's vector is cleared, so the caller sees its
  // batch taken.
  void post(std::vector<OwedAnswer>& answers) override {
    for (OwedAnswer& a : answers) batch.push_back(a);
    answers.clear();
  }
  std::vector<OwedAnswer> batch;
};

class UpstreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The Tracker needs the clock and metrics, so it is built here once they exist; its file lives
    // in the test's temporary directory.
    tracker = std::make_unique<Tracker>(clock, metrics, dir.file("msgtrack"));
  }
  // Drops the upstream and its sessions at the end of every test, before the fixture's other
  // members are destroyed.
  void TearDown() override { up.reset(); }

  // Every target binds with the same systemId, password and systemType, which
  // BindNakRemovesTheSessionOnceAndRetriesAfterThreeSeconds checks byte for byte; bindQty and
  // weight default to 1.
  static TargetEntry target(const std::string& name, int port, uint32_t bindQty = 1,
                            uint32_t weight = 1) {
    TargetEntry t;
    t.name = name;
    t.host = "127.0.0.1";
    t.port = static_cast<uint32_t>(port);
    t.bindQty = bindQty;
    t.systemId = "router";
    t.password = "secret";
    t.systemType = "gw";
    t.weight = weight;
    return t;
  }
  // Replaces the whole set under configLock. A running upstream only picks the change up after
  // config.touchGeneration(), as the reload tests do.
  void setTargetSet(const std::string& id, std::vector<TargetEntry> targets, bool enabled = true) {
    std::lock_guard<std::mutex> lock(config.configLock);
    SharedTargetSet set;
    set.id = id;
    set.name = id + "-name";
    set.submitsEnabled = enabled;
    set.targets = std::move(targets);
    config.confSharedTargetSets[id] = std::move(set);
  }
  // The handler may be null. initUpstream sets up entries and pools without a thread of its own,
  // so nothing happens until pass() is called.
  void start(UpstreamPDUHandler* handler = nullptr) {
    up = std::make_unique<SMPPUpstream>(clock, config, metrics, *tracker);
    up->setPDUHandler(handler);
    up->initUpstream();
  }
  // The activity flag is ignored; tests judge progress by their own conditions.
  void pass() {
    bool activity = false;
    up->upstreamRun(activity);
  }
  // Runs passes until cond holds; bounded in real time.
  bool runUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      pass();
      if (cond()) return true;
    }
    return false;
  }
  void passes(int n) {
    for (int i = 0; i < n; ++i) pass();
  }
  uint64_t id(const std::string& name, uint32_t index = 0, bool txrx = false) {
    return upstream::smscidBase(name, index, txrx);
  }
  // Bind states of 2 and above count as bound: the tests see 2 for transceivers, 3 for
  // transmitters and 4 for receivers, while 1 is bind sent and -1 means no session.
  bool bound(uint64_t smscid) { return up->sessionBindState(smscid) >= 2; }
  uint64_t counter(const std::string& series) { return metrics.counterValue(series); }
  uint64_t gauge(const std::string& series) { return metrics.gaugeValue(series); }

  // What the upstream loop does with one order: at most pool-size tries.
  uint64_t forward(const std::string& set, uint32_t sequence, uint32_t* upstreamSeq = nullptr) {
    // Returns the smscid the order went to, or 0 when no slot took it; upstreamSeq, when given,
    // receives the sequence number used on that bind.
    return up->forward(ordertest::makeOrder(set, sequence), upstreamSeq);
  }

  testsupport::TempDir dir;
  testsupport::ScopedCwd cwd{dir.path()};
  ManualClock clock;
  MetricsRegistry metrics{clock};
  ZorbelConfiguration config{clock};
  std::unique_ptr<Tracker> tracker;
  std::unique_ptr<SMPPUpstream> up;
};

// Three targets cover each bind rule: plain binds one entry per bind, TxRx binds a transmitter and
// receiver pair, and rx-only binds receivers that are never pooled.
TEST_F(UpstreamTest, EntriesAndPoolsFollowTheBindRules) {
  TargetEntry plain = target("plain", 1, 3, 2);
  TargetEntry txrx = target("txrx", 1, 2, 1);
  txrx.useTxRx = true;
  TargetEntry rxonly = target("rxonly", 1, 2, 5);
  rxonly.useRxOnly = true;
  setTargetSet("ts1", {plain, txrx});
  setTargetSet("ts2", {rxonly});
  start();

  uint64_t p = id("plain"), t = id("txrx", 0, true), r = id("rxonly");
  // The TxRx target's ids step by 2 per bind, and each bind's receiver sits at +1, giving t..t+3
  // for two binds. The list is sorted because entryIds reports ids in ascending order.
  std::vector<uint64_t> expectedIds = {p, p + 1, p + 2, t, t + 1, t + 2, t + 3, r, r + 1};
  std::sort(expectedIds.begin(), expectedIds.end());
  EXPECT_EQ(up->entryIds(), expectedIds);
  // Each transmitting entry appears weight times: plain's three binds at weight 2 give six slots,
  // and txrx's two transmitters t and t+2 give two more, eight in all.
  EXPECT_EQ(up->pools().slots("ts1"),
            (std::vector<uint64_t>{p, p, p + 1, p + 1, p + 2, p + 2, t, t + 2}));
  EXPECT_EQ(up->getSubmitPoolSize("ts1"), 8);
  EXPECT_EQ(up->getSubmitPoolSize("ts2"), 0);
  // A set with no slots gives 0 from nextSMSC.
  EXPECT_EQ(up->nextSMSC("ts2"), 0u);
  EXPECT_EQ(up->getSubmitPoolSize("unknown"), 0);

  SMSCEntry e;
  // t+1 is the receiver half of the first TxRx bind, hence bind type 0. target() leaves tpsLimit
  // unset, and the entry carries 32000.
  ASSERT_TRUE(up->entry(t + 1, e));
  EXPECT_EQ(e.bindType, 0u);
  EXPECT_EQ(e.name, "txrx");
  EXPECT_EQ(e.tpsLimit, 32000u);

  // Per-target series exist at zero from start-up on.
  EXPECT_TRUE(metrics.hasCounter(R"(smppSubmitSM_SMSC{smsc="rxonly"})"));
  EXPECT_TRUE(metrics.hasRate(R"(smppSubmitSMRespRate_SMSC{smsc="plain"})"));
  // All four txrx entries count as unbound before any connection succeeds, two of them of type rx.
  EXPECT_EQ(gauge(R"(upstreamSMPPSessionsUnbound_SMSC{smsc="txrx"})"), 4u);
  EXPECT_EQ(gauge(R"(upstreamSMPPSessionsUnbound_SMSC_Type{smsc="txrx",type="rx"})"), 2u);
}

// With submits disabled the pool still holds A's one slot, but getSubmitPoolSize reports none to
// send through.
TEST_F(UpstreamTest, SubmitsDisabledGivesNoSlots) {
  FakeSMSC smsc;
  setTargetSet("ts1", {target("A", smsc.port())}, /*enabled=*/false);
  start();
  EXPECT_EQ(up->pools().size("ts1"), 1);
  EXPECT_EQ(up->getSubmitPoolSize("ts1"), 0);
}

TEST_F(UpstreamTest, RefusedConnectionsBackOff) {
  // freePort gives a port with nothing listening, so every connect is refused.
  int port = testsupport::freePort();
  ASSERT_GT(port, 0);
  setTargetSet("ts1", {target("down", port)});
  start();
  const uint64_t startUs = clock.nowUs();
  const std::string fails = R"(smppUpstreamBindAttempt{result="fail"})";
  // 0, 3, 13, 28, 43, 73, then every 45 seconds.
  const uint64_t attemptsAtS[] = {0, 3, 13, 28, 43, 73, 118, 163};
  // The times are the running sums of backoffDelayUs: 3, 10, 15, 15, 30, then 45 each time.
  for (size_t k = 0; k < std::size(attemptsAtS); ++k) {
    SCOPED_TRACE(attemptsAtS[k]);
    if (k > 0) {
      // One microsecond before each due time, three passes must not start another attempt.
      clock.setNowUs(startUs + attemptsAtS[k] * kSecond - 1);
      passes(3);
      EXPECT_EQ(counter(fails), k) << "attempt before its time";
    }
    clock.setNowUs(startUs + attemptsAtS[k] * kSecond);
    // At the due time attempt k+1 fails and its session is removed.
    ASSERT_TRUE(runUntil([&] { return counter(fails) == k + 1 && up->sessionCount() == 0; }));
  }
  EXPECT_EQ(gauge("upstreamSMPPSessions"), 0u);
  EXPECT_EQ(counter(R"(smppUpstreamBindAttempt{result="success"})"), 0u);
}

TEST_F(UpstreamTest, BindNakRemovesTheSessionOnceAndRetriesAfterThreeSeconds) {
  FakeSMSC smsc;
  // The fake SMSC answers every bind with a non-zero status, 0x0D.
  smsc.setBindMode(FakeSMSC::BindMode::Refuse, 0x0D);
  setTargetSet("ts1", {target("A", smsc.port())});
  start();
  const uint64_t startUs = clock.nowUs();
  const std::string fails = R"(smppUpstreamBindAttempt{result="fail"})";
  ASSERT_TRUE(runUntil([&] { return counter(fails) == 1 && up->sessionCount() == 0; }));
  // Extra passes right after the failure show the session is removed once and no retry starts yet.
  passes(3);
  EXPECT_EQ(counter(fails), 1u);
  EXPECT_EQ(smsc.count(SMPP::BIND_TRANSCEIVER), 1u);
  EXPECT_EQ(counter("smppUpstreamBindAttemptTotal"), 1u);
  EXPECT_EQ(gauge("upstreamSMPPSessions"), 0u);
  EXPECT_EQ(gauge(R"(upstreamSMPPSessions_SMSC{smsc="A"})"), 0u);
  EXPECT_EQ(gauge("upstreamSMPPSessionsBound"), 0u);

  // The bind went out with our credentials.
  auto got = smsc.received();
  ASSERT_FALSE(got.empty());
  std::string body(got[0].body.begin(), got[0].body.end());
  // The bind body holds the three credentials as NUL-terminated strings, 7 + 7 + 3 bytes, then
  // four more bytes, 21 in all.
  EXPECT_EQ(body, std::string("router\0secret\0gw\0\x34\0\0\0", 21));

  // The successful connect restarted the back-off: the next try is 3 s after
  // the refused one started.
  clock.setNowUs(startUs + 3 * kSecond - 1);
  passes(3);
  // One microsecond early there is still only the first connection.
  EXPECT_EQ(smsc.connectionsAccepted(), 1u);
  clock.setNowUs(startUs + 3 * kSecond);
  ASSERT_TRUE(runUntil([&] { return counter(fails) == 2; }));
  EXPECT_TRUE(smsc.waitForCount(SMPP::BIND_TRANSCEIVER, 2));
}

TEST_F(UpstreamTest, UnansweredBindIsClosedAfterThirtySeconds) {
  FakeSMSC smsc;
  // The fake SMSC never answers binds, so the session stays in bind-sent state.
  smsc.setBindMode(FakeSMSC::BindMode::Ignore);
  setTargetSet("ts1", {target("A", smsc.port())});
  start();
  const uint64_t a = id("A");
  ASSERT_TRUE(runUntil([&] { return up->sessionBindState(a) == 1; }));
  const uint64_t boundAt = clock.nowUs();
  // The loop's wait ends on the bind deadline, not on a fixed tick.
  EXPECT_EQ(up->nextWaitMs(), SMPPUpstream::kMaxWaitMs);
  clock.setNowUs(boundAt + 30 * kSecond - 1000);
  pass();
  // With 1 ms left, the next wait is 1 ms; it stays 1 even with only 1 us left.
  EXPECT_EQ(up->nextWaitMs(), 1);
  clock.setNowUs(boundAt + 30 * kSecond - 1);
  passes(3);
  EXPECT_EQ(up->sessionBindState(a), 1);
  EXPECT_EQ(up->nextWaitMs(), 1);
  clock.setNowUs(boundAt + 30 * kSecond);
  // At exactly 30 s a single pass drops the session and closes its socket.
  pass();
  EXPECT_EQ(up->sessionCount(), 0u);
  EXPECT_EQ(gauge("upstreamSMPPSessions"), 0u);
  EXPECT_TRUE(testsupport::eventually([&] { return smsc.connectionsOpen() == 0; }));
}

TEST_F(UpstreamTest, RotationRefusalFallThroughAndTracking) {
  FakeSMSC smscA, smscB;
  // Weights 3 and 1 make the pool A A A B, so eight forwards go round it twice.
  setTargetSet("ts1", {target("A", smscA.port(), 1, 3), target("B", smscB.port(), 1, 1)});
  RecordingHandler handler;
  start(&handler);
  const uint64_t a = id("A"), b = id("B");
  ASSERT_TRUE(runUntil([&] { return bound(a) && bound(b); }));
  EXPECT_EQ(counter(R"(smppUpstreamBindAttempt{result="success"})"), 2u);

  // Bound: A A A B.
  const uint64_t expected[] = {a, a, a, b, a, a, a, b};
  // {bind, upstream sequence} -> ESME sequence
  std::map<std::pair<uint64_t, uint32_t>, uint32_t> sentAs;
  for (size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    uint32_t useq = 0;
    EXPECT_EQ(forward("ts1", 100 + static_cast<uint32_t>(i), &useq), expected[i]);
    // Keyed by bind and upstream sequence, because the sequence alone may repeat across binds.
    sentAs[{expected[i], useq}] = 100 + static_cast<uint32_t>(i);
  }
  EXPECT_TRUE(smscA.waitForCount(SMPP::SUBMIT_SM, 6));
  EXPECT_TRUE(smscB.waitForCount(SMPP::SUBMIT_SM, 2));
  EXPECT_EQ(counter(R"(smppSubmitSM{esme="esme1",smsc="A"})"), 6u);
  EXPECT_EQ(counter(R"(smppSubmitSM_SMSC{smsc="B"})"), 2u);
  EXPECT_EQ(counter(R"(smppSubmitSM_SMSC_Bind{smsc="A",bind="0"})"), 6u);

  // The responses reach the handler with their in-flight entry, made
  // before the send.
  ASSERT_TRUE(runUntil([&] {
    std::lock_guard<std::mutex> lock(handler.mutex);
    return handler.responses.size() == 8;
  }));
  // With every response in, the tracker's submit map is empty again.
  EXPECT_EQ(gauge("sysTracker_submitSMMap_size"), 0u);
  {
    std::lock_guard<std::mutex> lock(handler.mutex);
    for (const auto& r : handler.responses) {
      EXPECT_TRUE(r.known);
      EXPECT_EQ(r.status, 0u);
      EXPECT_EQ(r.body.substr(0, 3), "msg");
      // These fields come from the values makeOrder puts in each order; esmeSequence is matched
      // against what this test sent.
      EXPECT_EQ(r.submission.esmeSession, 77u);
      ASSERT_NE(r.submission.esmeKey, nullptr);
      EXPECT_EQ(*r.submission.esmeKey, "key1");
      auto sent = sentAs.find({r.smscid, r.sequence});
      ASSERT_NE(sent, sentAs.end());
      EXPECT_EQ(r.submission.esmeSequence, sent->second);
      // Removing the match means a second response for the same submission would fail the find
      // above.
      sentAs.erase(sent);  // answered once
    }
  }

  // A goes away: A's three slots refuse, B takes it, and the next message
  // starts at A again.
  smscA.reset(0);
  ASSERT_TRUE(runUntil([&] { return up->sessionBindState(a) == -1; }));
  // B's counter goes from 2 to 3 while A's stays at 6.
  EXPECT_EQ(forward("ts1", 200), b);
  EXPECT_EQ(up->nextSMSC("ts1"), a);
  EXPECT_EQ(counter(R"(smppSubmitSM_SMSC{smsc="B"})"), 3u);
  EXPECT_EQ(counter(R"(smppSubmitSM_SMSC{smsc="A"})"), 6u);
}

// The parts of a concatenated message go where the first part went, while
// unrelated messages move the pool on; when that bind stops taking them the
// rest follow the bind chosen next, and when no bind takes an order it is
// refused (0x45) to its ESME through the downstream answer inbox.
TEST_F(UpstreamTest, ConcatenatedPartsStickAndRefusalsGoBack) {
  FakeSMSC smscA, smscB;
  setTargetSet("ts1", {target("A", smscA.port()), target("B", smscB.port())});
  auto answers = std::make_shared<RecordingAnswers>();
  start();
  up->setDownstreamAnswers(answers);
  const uint64_t a = id("A"), b = id("B");
  ASSERT_TRUE(runUntil([&] { return bound(a) && bound(b); }));

  // Parts share concatKey and declare three parts in all; the sequence only tells them apart.
  auto part = [](uint64_t key, uint32_t sequence) {
    SubmitOrder o = ordertest::makeOrder("ts1", sequence);
    o.concatenated = true;
    o.concatKey = key;
    o.totalParts = 3;
    return o;
  };
  std::vector<uint64_t> ids;
  ids.push_back(up->forward(part(1, 1)));
  ids.push_back(up->forward(ordertest::makeOrder("ts1", 2)));
  ids.push_back(up->forward(part(1, 3)));
  ids.push_back(up->forward(ordertest::makeOrder("ts1", 4)));
  ids.push_back(up->forward(part(1, 5)));
  // Parts of message 1 stay on the first part's bind, while the plain orders between them take the
  // next slot.
  EXPECT_EQ(ids[2], ids[0]);
  EXPECT_EQ(ids[4], ids[0]);
  EXPECT_NE(ids[1], ids[0]);
  EXPECT_NE(ids[0], 0u);
  EXPECT_EQ(counter("smppSubmitSMConcatenatedReset"), 0u);

  // The first part's bind goes away between the parts.
  const uint64_t first = up->forward(part(2, 6));
  ASSERT_NE(first, 0u);
  (first == a ? smscA : smscB).reset(0);
  ASSERT_TRUE(runUntil([&] { return up->sessionBindState(first) == -1; }));
  // The second part moves to the other bind and counts one concatenated reset; the third part
  // follows the second.
  const uint64_t second = up->forward(part(2, 7));
  EXPECT_NE(second, first);
  EXPECT_NE(second, 0u);
  EXPECT_EQ(up->forward(part(2, 8)), second);
  EXPECT_EQ(counter("smppSubmitSMConcatenatedReset"), 1u);
  EXPECT_EQ(counter(R"(smppSubmitSMConcatenatedReset_ESME{esme="esme1"})"), 1u);

  // Nothing takes it any more.
  (second == a ? smscA : smscB).reset(0);
  ASSERT_TRUE(runUntil([&] { return up->sessionBindState(second) == -1; }));
  // The third argument is the ESME session id, 123. responseCommandId makes the refusal answer as
  // DATA_SM_RESP rather than SUBMIT_SM_RESP.
  SubmitOrder data = ordertest::makeOrder("ts1", 9, 123);
  data.responseCommandId = SMPP::DATA_SM_RESP;
  EXPECT_EQ(up->forward(std::move(data)), 0u);
  // An unknown target set is refused the same way.
  EXPECT_EQ(up->forward(ordertest::makeOrder("unknown-set", 10, 123)), 0u);
  EXPECT_TRUE(answers->batch.empty());  // they leave at the end of the pass
  // Refusals queued during the pass go to the answer inbox in one batch, in the order they were
  // refused.
  up->flushRefusals();
  ASSERT_EQ(answers->batch.size(), 2u);
  const OwedAnswer& refusal = answers->batch[0];
  EXPECT_EQ(refusal.sessionId, 123u);
  EXPECT_EQ(refusal.sequence, 9u);
  EXPECT_EQ(refusal.commandId, SMPP::DATA_SM_RESP);
  EXPECT_EQ(refusal.status, SMPP::ESME_RSUBMITFAIL);
  EXPECT_TRUE(refusal.refused);
  EXPECT_EQ(refusal.bodyLength(), 0u);
  EXPECT_EQ(answers->batch[1].sequence, 10u);
}

TEST_F(UpstreamTest, PerBindTpsWindow) {
  FakeSMSC smsc;
  TargetEntry t = target("A", smsc.port());
  // A limit of 10 per bind per second.
  t.tpsLimit = 10;
  setTargetSet("ts1", {t});
  start();
  const uint64_t a = id("A");
  ASSERT_TRUE(runUntil([&] { return bound(a); }));
  // The manual clock does not move, so all ten fall in one window.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(forward("ts1", i), a) << i;
  EXPECT_EQ(forward("ts1", 10), 0u);  // eleventh within the second
  clock.advanceUs(999999);
  // At 999,999 us the window has not yet ended.
  EXPECT_EQ(forward("ts1", 11), 0u);
  clock.advanceUs(2);  // 1,000,001 us after the window began
  EXPECT_EQ(forward("ts1", 12), a);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(forward("ts1", 13 + i), a) << i;
  EXPECT_EQ(forward("ts1", 30), 0u);
  EXPECT_TRUE(smsc.waitForCount(SMPP::SUBMIT_SM, 20));
  // Refused orders are not sent later: after more passes the fake still counts 20.
  passes(5);
  EXPECT_EQ(smsc.count(SMPP::SUBMIT_SM), 20u);
  EXPECT_EQ(counter(R"(smppSubmitSM_SMSC{smsc="A"})"), 20u);
  EXPECT_EQ(counter("smppSubmitSMSendFail"), 0u);
}

TEST_F(UpstreamTest, SentIsTrueWhetherOrNotTheAuditLineIsWritten) {
  FakeSMSC smsc;
  setTargetSet("ts1", {target("A", smsc.port())});
  start();
  const uint64_t a = id("A");
  ASSERT_TRUE(runUntil([&] { return bound(a); }));
  struct Case {
    const char* destination;
    const char* auditText;  // nullptr: no audit line
  };
  // Destinations that start with digits are logged up to the first non-digit; ones without leading
  // digits write no audit line, yet every case is still sent.
  const Case cases[] = {
      {"447700900123", "systemid=esme1 Sender>447700900123 smsc=0x"},
      {"44 77", "systemid=esme1 Sender>44 smsc=0x"},
      {"X12", nullptr},
      {"", nullptr},
  };
  // auditEnabled is global, so it is switched off and the log closed again before the test ends.
  auditEnabled = true;
  size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination);
    uint32_t useq = 0;
    // Reading the log before each send isolates the lines that send added.
    std::string before = testsupport::readFile("audit.log");
    EXPECT_EQ(up->forward(ordertest::makeOrder("ts1", 7, 0x1234, c.destination), &useq), a);
    ++sent;
    std::string added = testsupport::readFile("audit.log").substr(before.size());
    if (c.auditText == nullptr) {
      EXPECT_EQ(added, "");
    } else {
      EXPECT_NE(added.find("(nil) SMPPUpstream::sendSubmitSM sessionid=0x1234 seqno=" +
                           std::to_string(useq) + " " + c.auditText),
                std::string::npos)
          << added;
    }
  }
  auditEnabled = false;
  closeAuditLog();
  EXPECT_EQ(counter(R"(smppSubmitSM_SMSC{smsc="A"})"), sent);
  EXPECT_TRUE(smsc.waitForCount(SMPP::SUBMIT_SM, sent));
}

TEST_F(UpstreamTest, DispatchAnswersAndHandsOver) {
  FakeSMSC smsc;
  setTargetSet("ts1", {target("A", smsc.port())});
  RecordingHandler handler;
  start(&handler);
  const uint64_t a = id("A");
  ASSERT_TRUE(runUntil([&] { return bound(a); }));

  // Each PDU is sent by the fake on connection 0 with its own sequence, so the replies can be
  // matched.
  ASSERT_TRUE(smsc.sendPDU(0, SMPP::ENQUIRE_LINK, 0, 41));
  ASSERT_TRUE(smsc.sendPDU(0, SMPP::UNBIND, 0, 42));
  ASSERT_TRUE(smsc.sendDeliverSM(0, 43, "id:1 stat:DELIVRD", 0x04));
  // A response for sequence 999, which was never sent, with status 0x45.
  ASSERT_TRUE(smsc.sendPDU(0, SMPP::SUBMIT_SM_RESP, 0x45, 999));
  ASSERT_TRUE(smsc.sendPDU(0, SMPP::QUERY_SM, 0, 44));  // ignored
  ASSERT_TRUE(runUntil([&] {
    std::lock_guard<std::mutex> lock(handler.mutex);
    return !handler.delivers.empty() && !handler.responses.empty();
  }));
  // Enquire_link and unbind must both be answered with the sequence they carried.
  ASSERT_TRUE(smsc.waitFor([](const auto& all) {
    bool el = false, ub = false;
    for (const auto& r : all) {
      el |= r.commandId == SMPP::ENQUIRE_LINK_RESP && r.sequence == 41;
      ub |= r.commandId == SMPP::UNBIND_RESP && r.sequence == 42;
    }
    return el && ub;
  }));
  {
    std::lock_guard<std::mutex> lock(handler.mutex);
    EXPECT_EQ(handler.delivers[0].sequence, 43u);
    EXPECT_EQ(handler.delivers[0].smscid, a);
    EXPECT_EQ(handler.responses[0].sequence, 999u);
    EXPECT_EQ(handler.responses[0].status, 0x45u);
    EXPECT_FALSE(handler.responses[0].known);
  }
  // The SMSC's unbind did not close the session.
  passes(3);
  EXPECT_TRUE(bound(a));
  EXPECT_EQ(smsc.connectionsOpen(), 1u);
}

TEST_F(UpstreamTest, BrokenStreamsKillTheSession) {
  struct Case {
    const char* name;
    // An empty byte list means the case resets the connection instead of writing bytes.
    std::vector<uint8_t> bytes;  // empty: reset the connection
  };
  // Each byte case is one 16-byte header whose length field the session must reject.
  const Case cases[] = {
      {"oversized length", {0x00, 0x02, 0x00, 0x00, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"length below header", {0x00, 0x00, 0x00, 0x08, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"reset", {}},
  };
  FakeSMSC smsc;
  setTargetSet("ts1", {target("A", smsc.port(), 1)});
  start();
  const uint64_t a = id("A");
  size_t connection = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 60 s is past the longest back-off step of 45 s, so every case reconnects at once.
    clock.advanceUs(60 * kSecond);  // past any back-off
    ASSERT_TRUE(runUntil([&] { return bound(a); }));
    // The newest accepted connection is the one for this case.
    connection = smsc.connectionsAccepted() - 1;
    EXPECT_EQ(gauge("upstreamSMPPSessionsBound"), 1u);
    if (c.bytes.empty()) {
      smsc.reset(connection);
    } else {
      ASSERT_TRUE(smsc.sendRaw(connection, c.bytes));
    }
    ASSERT_TRUE(runUntil([&] { return up->sessionCount() == 0; }));
    EXPECT_EQ(gauge("upstreamSMPPSessions"), 0u);
    EXPECT_EQ(gauge("upstreamSMPPSessionsBound"), 0u);
    EXPECT_EQ(gauge(R"(upstreamSMPPSessionsBound_SMSC_Type{smsc="A",type="trx"})"), 0u);
    // After each failure A's single entry is counted as unbound again.
    EXPECT_EQ(gauge(R"(upstreamSMPPSessionsUnbound_SMSC{smsc="A"})"), 1u);
  }
}

TEST_F(UpstreamTest, ABindThatGoesAwayHandsOverEveryUnansweredSubmissionOnce) {
  struct Case {
    const char* name;
    std::function<void(FakeSMSC&)> fault;
  } cases[] = {
      {"SMSC resets", [](FakeSMSC& smsc) { smsc.reset(0); }},
      {"target leaves the configuration", [this](FakeSMSC&) {
         setTargetSet("ts1", {});
         config.touchGeneration();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSMSC smsc;
    // The fake never answers submits, so all five stay in flight until the fault.
    smsc.setSubmitMode(FakeSMSC::SubmitMode::Ignore);
    RecordingHandler handler;
    setTargetSet("ts1", {target("A", smsc.port())});
    start(&handler);
    const uint64_t a = id("A");
    ASSERT_TRUE(runUntil([&] { return bound(a); }));
    std::vector<uint32_t> upstreamSeqs;
    for (uint32_t seq = 1; seq <= 5; ++seq) {
      uint32_t useq = 0;
      ASSERT_EQ(forward("ts1", 100 + seq, &useq), a);
      upstreamSeqs.push_back(useq);
    }
    ASSERT_TRUE(smsc.waitForCount(SMPP::SUBMIT_SM, 5));
    // The tracker holds all five in-flight submissions before the fault.
    EXPECT_EQ(gauge("sysTracker_submitSMMap_size"), 5u);
    c.fault(smsc);
    ASSERT_TRUE(runUntil([&] { return up->sessionBindState(a) == -1; }));
    // Further passes show each submission is handed over only once.
    passes(3);
    ASSERT_EQ(handler.unansweredCount(), 5u);
    for (size_t i = 0; i < 5; ++i) {
      const auto& u = handler.unanswered[i];
      EXPECT_EQ(u.smscid, a);
      EXPECT_EQ(u.submission.upstreamSequence, upstreamSeqs[i]);
      EXPECT_EQ(u.submission.submission.esmeSession, 77u);
      // makeOrder's ESME sequence is 100 + seq, so index i maps to 101 + i.
      EXPECT_EQ(u.submission.submission.esmeSequence, 101u + i);
      EXPECT_EQ(u.submission.submission.responseCommandId, SMPP::SUBMIT_SM_RESP);
    }
    // The upstream is dropped while this iteration's handler and fake still exist; the next case
    // builds a fresh one.
    up.reset();
  }
}

TEST_F(UpstreamTest, GaugesFollowConnectBindAndRemoval) {
  FakeSMSC smsc;
  // Two TxRx binds give four entries, each transmitter at an even offset with its receiver at +1.
  TargetEntry t = target("A", smsc.port(), 2);
  t.useTxRx = true;
  setTargetSet("ts1", {t});
  start();
  EXPECT_EQ(gauge(R"(upstreamSMPPSessionsUnbound_SMSC{smsc="A"})"), 4u);
  EXPECT_EQ(gauge("upstreamSMPPSessionsUnbound"), 4u);
  const uint64_t base = id("A", 0, true);
  ASSERT_TRUE(runUntil([&] {
    return bound(base) && bound(base + 1) && bound(base + 2) && bound(base + 3);
  }));
  EXPECT_EQ(up->sessionBindState(base), 3);      // transmitter
  EXPECT_EQ(up->sessionBindState(base + 1), 4);  // receiver
  EXPECT_EQ(gauge("upstreamSMPPSessions"), 4u);
  EXPECT_EQ(gauge(R"(upstreamSMPPSessions_SMSC{smsc="A"})"), 4u);
  EXPECT_EQ(gauge(R"(upstreamSMPPSessions_SMSC_Type{smsc="A",type="tx"})"), 2u);
  EXPECT_EQ(gauge(R"(upstreamSMPPSessions_SMSC_Type{smsc="A",type="rx"})"), 2u);
  EXPECT_EQ(gauge("upstreamSMPPSessionsBound"), 4u);
  EXPECT_EQ(gauge(R"(upstreamSMPPSessionsBound_SMSC_Type{smsc="A",type="tx"})"), 2u);
  EXPECT_EQ(gauge(R"(upstreamSMPPSessionsBound_SMSC_Type{smsc="A",type="rx"})"), 2u);
  EXPECT_EQ(gauge(R"(upstreamSMPPSessionsUnbound_SMSC{smsc="A"})"), 0u);
  EXPECT_EQ(gauge("upstreamSMPPSessionsUnbound"), 0u);
  EXPECT_EQ(smsc.count(SMPP::BIND_TRANSMITTER), 2u);
  EXPECT_EQ(smsc.count(SMPP::BIND_RECEIVER), 2u);
  // Only transmitters are pooled.
  EXPECT_EQ(up->pools().slots("ts1"), (std::vector<uint64_t>{base, base + 2}));

  // Closing all four fake connections removes every session; each entry is counted as unbound
  // again.
  for (size_t c = 0; c < 4; ++c) smsc.close(c);
  ASSERT_TRUE(runUntil([&] { return up->sessionCount() == 0; }));
  EXPECT_EQ(gauge("upstreamSMPPSessions"), 0u);
  EXPECT_EQ(gauge(R"(upstreamSMPPSessions_SMSC_Type{smsc="A",type="tx"})"), 0u);
  EXPECT_EQ(gauge("upstreamSMPPSessionsBound"), 0u);
  EXPECT_EQ(gauge(R"(upstreamSMPPSessionsUnbound_SMSC_Type{smsc="A",type="rx"})"), 2u);
  EXPECT_EQ(gauge("upstreamSMPPSessionsUnbound"), 4u);
}

TEST_F(UpstreamTest, AdminDownAndReloadAddOrRemoveBinds) {
  FakeSMSC smscA, smscB;
  setTargetSet("ts1", {target("A", smscA.port(), 1, 1)});
  start();
  const uint64_t a = id("A");
  ASSERT_TRUE(runUntil([&] { return bound(a); }));
  (void)up->nextSMSC("ts1");

  // Reload: B added with two binds of weight 2; the pool restarts in order.
  setTargetSet("ts1", {target("A", smscA.port(), 1, 1), target("B", smscB.port(), 2, 2)});
  clock.advanceUs(kSecond);
  config.touchGeneration();
  const uint64_t b = id("B");
  ASSERT_TRUE(runUntil([&] { return bound(b) && bound(b + 1); }));
  // A at weight 1 gives one slot; each of B's two binds at weight 2 gives two.
  EXPECT_EQ(up->pools().slots("ts1"), (std::vector<uint64_t>{a, b, b, b + 1, b + 1}));
  EXPECT_TRUE(bound(a));  // untouched by the reload

  // A set admin down: unbind sent, socket closed, no reconnect.
  {
    TargetEntry downA = target("A", smscA.port(), 1, 1);
    downA.adminDown = true;
    setTargetSet("ts1", {downA, target("B", smscB.port(), 2, 2)});
  }
  clock.advanceUs(kSecond);
  config.touchGeneration();
  ASSERT_TRUE(runUntil([&] { return up->sessionBindState(a) == -1; }));
  EXPECT_TRUE(smscA.waitForCount(SMPP::UNBIND, 1));
  EXPECT_TRUE(testsupport::eventually([&] { return smscA.connectionsOpen() == 0; }));
  // Even 100 s later an admin-down target is not reconnected.
  clock.advanceUs(100 * kSecond);
  passes(5);
  EXPECT_EQ(smscA.connectionsAccepted(), 1u);

  // B removed from the configuration: the sweep sets its entries admin down.
  setTargetSet("ts1", {target("A", smscA.port(), 1, 1)});
  clock.advanceUs(kSecond);
  config.touchGeneration();
  ASSERT_TRUE(runUntil(
      [&] { return up->sessionBindState(b) == -1 && up->sessionBindState(b + 1) == -1; }));
  SMSCEntry e;
  ASSERT_TRUE(up->entry(b + 1, e));
  // The removed target's entries remain but are marked admin down.
  EXPECT_TRUE(e.adminDown);
  EXPECT_TRUE(smscB.waitForCount(SMPP::UNBIND, 2));
  // A back in service, as the configuration now says.
  clock.advanceUs(100 * kSecond);
  // A's target no longer has adminDown set, so it binds again.
  ASSERT_TRUE(runUntil([&] { return bound(a); }));
  EXPECT_EQ(up->pools().slots("ts1"), (std::vector<uint64_t>{a}));
}

// What the status page shows of each bind: bound, connecting (also while the
// bind is unanswered), admin down, or back-off with the time of the next try.
TEST_F(UpstreamTest, BindStatusFollowsEachBind) {
  FakeSMSC accepting, silent;
  silent.setBindMode(FakeSMSC::BindMode::Ignore);
  const int closedPort = testsupport::freePort();
  ASSERT_GT(closedPort, 0);
  TargetEntry off = target("off", accepting.port());
  off.adminDown = true;
  setTargetSet("ts1", {target("up", accepting.port()), target("mute", silent.port())});
  // gone points at a port with no listener; off is configured admin down.
  setTargetSet("ts2", {target("gone", closedPort), off});
  start();
  const uint64_t startUs = clock.nowUs();
  const uint64_t up1 = id("up"), mute = id("mute"), gone = id("gone"), offId = id("off");
  ASSERT_TRUE(runUntil([&] {
    return bound(up1) && up->sessionBindState(mute) == SMPP::kBindSent &&
           counter(R"(smppUpstreamBindAttempt{result="fail"})") == 1;
  }));

  std::vector<UpstreamBindStatus> binds;
  up->bindStatus(binds);
  std::map<uint64_t, UpstreamBindStatus> byId;
  for (const UpstreamBindStatus& b : binds) byId[b.smscid] = b;
  ASSERT_EQ(byId.size(), 4u);
  using State = UpstreamBindStatus::State;
  EXPECT_EQ(byId[up1].state, State::Bound);
  EXPECT_EQ(byId[up1].targetSet, "ts1");
  EXPECT_EQ(byId[up1].target, "up");
  EXPECT_EQ(byId[up1].port, accepting.port());
  EXPECT_EQ(byId[mute].state, State::Connecting);
  EXPECT_EQ(byId[gone].state, State::BackOff);
  EXPECT_EQ(byId[gone].targetSet, "ts2");
  // The first retry comes 3 s after the refused attempt began.
  EXPECT_EQ(byId[gone].nextTryUs, startUs + 3 * kSecond);
  EXPECT_EQ(byId[offId].state, State::AdminDown);
  // Only an entry in back-off carries a next-try time.
  for (const UpstreamBindStatus& b : binds) {
    if (b.smscid != gone) {
      EXPECT_EQ(b.nextTryUs, 0u);
    }
  }
}

TEST_F(UpstreamTest, StatusReportDocument) {
  FakeSMSC smsc;
  // R is rx-only and admin down, so it has one receiver entry and never connects; port 1 is never
  // dialled.
  TargetEntry rx = target("R", 1);
  rx.useRxOnly = true;
  rx.adminDown = true;
  setTargetSet("ts1", {target("A", smsc.port())});
  setTargetSet("ts2", {rx});
  start();
  const uint64_t a = id("A"), r = id("R");
  ASSERT_TRUE(runUntil([&] { return bound(a); }));

  nlohmann::json report;
  up->statusReport(report);
  // A binds as a transceiver by default: bind type 2 and bind state 2.
  nlohmann::json boundEntry = {{"smsc_id", a},          {"smsc_name", "A"},      {"connected", true},
                          {"bind_type", 2},        {"bind_state", 2},       {"host", "127.0.0.1"},
                          {"port", smsc.port()},   {"system_id", "router"}, {"admin_down", false},
                          {"target_set", "ts1"}};
  nlohmann::json idle = {{"smsc_id", r},        {"smsc_name", "R"},      {"connected", false},
                         {"bind_type", 0},      {"bind_state", 0},       {"host", "127.0.0.1"},
                         {"port", 1},           {"system_id", "router"}, {"admin_down", true},
                         {"target_set", "ts2"}};
  nlohmann::json expected;
  // Entries are listed in ascending smscid order, so the expected order depends on which id is
  // smaller.
  expected["statusReport"] = a < r ? nlohmann::json::array({boundEntry, idle})
                                   : nlohmann::json::array({idle, boundEntry});
  // Of the two entries, one is admin down and unbound, and one is a bound transceiver.
  expected["summary"] = {{"admindown", 1}, {"targets", 2}, {"targetsets", 2}, {"bindTX", 0},
                         {"bindRX", 0},    {"bindTRX", 1}, {"bindUnbound", 1}};
  EXPECT_EQ(report, expected);
}

TEST(UpstreamThread, BindsAndSendsFromAnotherThread) {
  testsupport::TempDir dir;
  testsupport::ScopedCwd cwd(dir.path());
  MetricsRegistry metrics(systemClock());
  ZorbelConfiguration config(systemClock());
  Tracker tracker(systemClock(), metrics, dir.file("msgtrack"));
  FakeSMSC smsc;
  {
    SharedTargetSet set;
    set.id = "ts1";
    set.submitsEnabled = true;
    TargetEntry t;
    t.name = "live";
    t.host = "localhost";
    t.port = static_cast<uint32_t>(smsc.port());
    t.bindQty = 1;
    t.systemId = "router";
    t.weight = 1;
    set.targets.push_back(t);
    config.confSharedTargetSets["ts1"] = set;
  }
  SMPPUpstream up(systemClock(), config, metrics, tracker);
  // startUpstream runs the loop on its own thread against the real clock, so the test polls with
  // eventually instead of calling pass().
  ASSERT_TRUE(up.startUpstream());
  const uint64_t smscid = upstream::smscidBase("live", 0, false);
  ASSERT_TRUE(testsupport::eventually([&] { return up.sessionBindState(smscid) == 2; }));

  // Orders posted from this thread are sent by the upstream thread, in
  // one batch.
  std::vector<SubmitOrder> batch;
  batch.push_back(ordertest::makeOrder("ts1", 9, 5, "447700900123"));
  batch.push_back(ordertest::makeOrder("ts1", 10, 5, "447700900124"));
  // post takes the whole batch, leaving the caller's vector empty; the upstream thread sends both
  // orders.
  up.submitPort()->post(batch);
  EXPECT_TRUE(batch.empty());
  EXPECT_TRUE(smsc.waitForCount(SMPP::SUBMIT_SM, 2));
  // The tracker's map empties once the fake answers both submits.
  EXPECT_TRUE(testsupport::eventually(
      [&] { return metrics.gaugeValue("sysTracker_submitSMMap_size") == 0; }));
  // Stopped before the fake, tracker and config go out of scope.
  up.stopUpstream();
}

}  // namespace
