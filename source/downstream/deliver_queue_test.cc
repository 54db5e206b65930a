/*
 * Tests DeliverSMQueue through its public calls, using a ManualClock so that arrival times and
 * expiry can be stepped. The checks cover per-ESME FIFO order and the size gauge, receipts parked
 * by bind and message id, the per-ESME cap and its refusal counters, handover of waiting entries,
 * expiry, prefixed queues of calls, snapshot replay and loop wakeups. The local receipt helpers
 * are tested last. Each test builds its own clock, registry and queue, so no state carries from
 * one test to the next.
 */
#include "downstream/deliver_queue.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <memory>

#include <string>
#include <vector>

#include "downstream/deliver_queue_receipt.h"
#include "runtime/clock.h"

namespace {

// Copies a string's bytes into a Body so that expectations can compare whole bodies.
DeliverSMQueue::Body bytes(const std::string& s) { return DeliverSMQueue::Body(s.begin(), s.end()); }

TEST(DeliverSMQueue, FifoPerESMEAndGauge) {
  ManualClock clock;
  MetricsRegistry metrics(clock);
  DeliverSMQueue queue(metrics);
  // This gauge counts waiting bodies across all ESMEs: after three pushes to "a" and "b" it reads
  // 3.
  const char* gauge = "sysDeliverSMQueue_fifo_queue_size";

  queue.push("a", reinterpret_cast<const uint8_t*>("one"), 3);
  queue.push("b", reinterpret_cast<const uint8_t*>("bee"), 3);
  queue.push("a", reinterpret_cast<const uint8_t*>("two"), 3);
  EXPECT_EQ(metrics.gaugeValue(gauge), 3u);
  EXPECT_EQ(queue.size("a"), 2u);

  DeliverSMQueue::Body out;
  ASSERT_TRUE(queue.pop("a", out));
  EXPECT_EQ(out, bytes("one"));
  EXPECT_EQ(metrics.gaugeValue(gauge), 2u);

  // A body the session could not take goes back in front of the rest.
  queue.pushFront("a", std::move(out));
  // pushFront counts in the gauge like a push: the pop took it to 2 and this takes it back to 3.
  EXPECT_EQ(metrics.gaugeValue(gauge), 3u);
  ASSERT_TRUE(queue.pop("a", out));
  EXPECT_EQ(out, bytes("one"));
  ASSERT_TRUE(queue.pop("a", out));
  EXPECT_EQ(out, bytes("two"));
  // Both an emptied queue and an ESME never seen give false; only the "b" body is left, so the
  // total and the gauge read 1.
  EXPECT_FALSE(queue.pop("a", out));
  EXPECT_FALSE(queue.pop("nobody", out));
  EXPECT_EQ(queue.totalSize(), 1u);
  EXPECT_EQ(metrics.gaugeValue(gauge), 1u);
}

TEST(DeliverSMQueue, ParkedReceipts) {
  ManualClock clock;
  MetricsRegistry metrics(clock);
  DeliverSMQueue queue(metrics);
  // Per the checks below, rxBind and txBind count as binds of one target and otherTarget does not.
  const uint64_t rxBind = 0x1234500, txBind = 0x1234501, otherTarget = 0x1234600;
  EXPECT_FALSE(queue.checkUnknown(rxBind, "m1", "esme1"));
  queue.addUnknown(rxBind, "m1", reinterpret_cast<const uint8_t*>("r"), 1, clock.nowUs());
  EXPECT_EQ(queue.parkedCount(), 1u);
  // A wrong target or a different message id leaves the parked receipt where it is, and a parked
  // receipt never counts in totalSize.
  EXPECT_FALSE(queue.checkUnknown(otherTarget, "m1", "esme1"));
  EXPECT_FALSE(queue.checkUnknown(rxBind, "m2", "esme1"));
  EXPECT_EQ(queue.totalSize(), 0u);
  // The answer on another bind of the same target finds it, and the receipt
  // goes to the ESME that now owns the id instead of being lost.
  EXPECT_TRUE(queue.checkUnknown(txBind, "m1", "esme1"));
  EXPECT_EQ(queue.parkedCount(), 0u);
  DeliverSMQueue::Body body;
  ASSERT_TRUE(queue.pop("esme1", body));
  EXPECT_EQ(body, DeliverSMQueue::Body{'r'});
  // The match consumed the parked receipt, so a second answer for the same id finds nothing.
  EXPECT_FALSE(queue.checkUnknown(txBind, "m1", "esme1"));
}

TEST(DeliverSMQueue, CapRefusesAndTheRefusalIsCounted) {
  ManualClock clock;
  MetricsRegistry metrics(clock);
  DeliverSMQueue queue(metrics, clock);
  // A cap of 2 bodies per ESME, with the default entry and park lifetimes.
  queue.setLimits(2, DeliverSMQueue::kDefaultTTLUs, DeliverSMQueue::kDefaultParkTTLUs);
  const uint8_t b = 'x';
  EXPECT_TRUE(queue.push("a", &b, 1));
  EXPECT_TRUE(queue.push("a", &b, 1));
  // The third and fourth pushes for "a" are refused, and each refusal counts once in the total
  // counter and once in the per-ESME counter.
  EXPECT_FALSE(queue.push("a", &b, 1));
  EXPECT_FALSE(queue.push("a", &b, 1));
  EXPECT_TRUE(queue.push("b", &b, 1));  // the cap is per ESME
  EXPECT_EQ(metrics.counterValue("sysDeliverSMQueue_refused"), 2u);
  EXPECT_EQ(metrics.counterValue("sysDeliverSMQueue_refused_ESME{esme=\"a\"}"), 2u);
  DeliverSMQueue::Body out;
  ASSERT_TRUE(queue.pop("a", out));
  // Popping one body frees a slot under the cap, so the next push is accepted.
  EXPECT_TRUE(queue.push("a", &b, 1));
}

// Several instances: the waiting entries of ESMEs not bound here leave, in
// order and with their arrival times, while entries in flight and other
// ESMEs' stay; what waits elsewhere counts in the cap.
TEST(DeliverSMQueue, HandOverAndBacklogElsewhere) {
  ManualClock clock;
  MetricsRegistry metrics(clock);
  DeliverSMQueue queue(metrics, clock);
  queue.setLimits(3, DeliverSMQueue::kDefaultTTLUs, DeliverSMQueue::kDefaultParkTTLUs);
  const uint8_t b[] = {'1', '2', '3', '4'};
  queue.push("away", &b[0], 1);
  // Moving the clock gives the second push an arrival time later than the first.
  clock.advanceUs(5);
  queue.push("away", &b[1], 1);
  // pushArrived keeps the arrival time it is given (2) instead of stamping the clock's time.
  queue.pushArrived("away", &b[2], 1, 2);  // came from elsewhere, older
  queue.push("here", &b[3], 1);
  DeliverSMQueue::Body out;
  uint64_t inFlight;
  bool resent;
  // The first "away" body goes in flight, and handOver must leave it.
  ASSERT_TRUE(queue.take("away", out, inFlight, resent));

  std::vector<std::string> given;
  // The first callback says which ESMEs are bound here; the second receives each waiting entry of
  // the others, with its key, id, arrival time and body.
  const size_t moved = queue.handOver(
      [](std::string_view esme) { return esme == "here"; },
      [&](std::string_view esme, uint64_t, uint64_t arrivalUs, const DeliverSMQueue::Body& body) {
        given.push_back(std::string(esme) + " " + std::string(body.begin(), body.end()) + " " +
                        std::to_string(arrivalUs));
      });
  EXPECT_EQ(moved, 2u);
  // Order and arrival times are kept: "2" carries the clock's current time because the clock has
  // not moved since it was pushed, and "3" keeps its given time of 2.
  EXPECT_EQ(given, (std::vector<std::string>{"away 2 " + std::to_string(clock.nowUs()), "away 3 2"}));
  EXPECT_EQ(queue.size("away"), 0u);
  EXPECT_EQ(queue.size("here"), 1u);
  EXPECT_EQ(queue.totalSize(), 1u);
  EXPECT_EQ(metrics.gaugeValue("sysDeliverSMQueue_fifo_queue_size"), 1u);
  // The in-flight "1" still counts even though its ESME's waiting entries left.
  EXPECT_EQ(queue.inFlight(), 1u);

  // A backlog of 2 elsewhere plus 1 waiting here reaches the cap of 3, so the push is refused;
  // with a backlog of 1 the count is 2 and the push is accepted.
  queue.setBacklog("here", 2);
  EXPECT_FALSE(queue.push("here", &b[0], 1));
  queue.setBacklog("here", 1);
  EXPECT_TRUE(queue.push("here", &b[0], 1));
}

TEST(DeliverSMQueue, EntriesAndParkedReceiptsExpire) {
  ManualClock clock;
  MetricsRegistry metrics(clock);
  DeliverSMQueue queue(metrics, clock);
  // A cap of 100 entries, an entry lifetime of 1000 s and a parked receipt lifetime of 600 s.
  queue.setLimits(100, 1000 * 1000000ULL, 600 * 1000000ULL);
  const uint8_t b = 'x';
  queue.push("a", &b, 1);
  queue.addUnknown(0x100, "m1", &b, 1, clock.nowUs());
  // At exactly 600 s the parked receipt has reached its lifetime and goes, so the bound is
  // inclusive; the first entry, also 600 s old, is well within its 1000 s.
  clock.advanceUs(600 * 1000000ULL);
  queue.push("a", &b, 1);
  queue.expire();
  EXPECT_EQ(queue.parkedCount(), 0u);
  EXPECT_EQ(queue.size("a"), 2u);
  EXPECT_EQ(metrics.counterValue("sysDeliverSMQueue_parked_expired"), 1u);
  // Now the first entry is 1000 s old and expires, while the second, pushed 400 s ago, stays.
  clock.advanceUs(400 * 1000000ULL);
  queue.expire();
  EXPECT_EQ(queue.size("a"), 1u);
  EXPECT_EQ(metrics.counterValue("sysDeliverSMQueue_expired"), 1u);
  EXPECT_EQ(metrics.gaugeValue("sysDeliverSMQueue_fifo_queue_size"), 1u);
}

// Queues of webhook calls: found by prefix (also when all they hold is in
// flight), left to their consumer's own expiry, and moved whole (dead
// letters replayed) with a fresh arrival time, durably: the move is a put
// under the new key before the erase of the old.
TEST(DeliverSMQueue, QueuesOfCallsAreWalkedByKeyExpiredByTheirOwnerAndMoved) {
  ManualClock clock;
  MetricsRegistry metrics(clock);
  DeliverSMQueue queue(metrics, clock);
  // Keeps the op and key of every state change so that the test can check the order of durable
  // writes.
  struct Recorder : NullStateStore {
    std::vector<std::pair<StateOp, std::string>> changes;
    uint64_t record(const StateChange& c) override {
      changes.emplace_back(c.op, std::string(c.esme));
      return 0;
    }
  } store;
  queue.setStateStore(store);
  queue.setLimits(100, 10 * 1000000ULL, 600 * 1000000ULL);
  // Keys that start with "\x01w:" are skipped by expire, because their owner ends their lifetime.
  queue.setExpiryOwner([](std::string_view key) { return key.substr(0, 3) == "\x01w:"; });
  const uint8_t b = 'x';
  queue.push("\x01w:e1", &b, 1);
  queue.push("\x01x:e1", &b, 1);
  queue.push("\x01x:e1", &b, 1);
  queue.push("e1", &b, 1);
  DeliverSMQueue::Body body;
  uint64_t id;
  bool resent;
  // After the take, the "\x01w:e1" queue holds only an in-flight entry.
  ASSERT_TRUE(queue.take("\x01w:e1", body, id, resent));
  EXPECT_EQ(queue.keysWithPrefix("\x01w:"), std::vector<std::string>{"\x01w:e1"});
  // With the second argument true, a key whose entries are all in flight is left out.
  EXPECT_TRUE(queue.keysWithPrefix("\x01w:", true).empty()) << "only in flight";
  // requeue puts the in-flight entry back among the waiting ones, so size counts it again.
  queue.requeue(id);

  std::vector<uint64_t> arrivals;
  queue.visit("\x01x:e1", [&](uint64_t, uint64_t arrivalUs, const DeliverSMQueue::Body& b2) {
    arrivals.push_back(arrivalUs);
    EXPECT_EQ(b2, bytes("x"));
  });
  EXPECT_EQ(arrivals.size(), 2u);

  // 11 s is past the 10 s lifetime: "e1" and "\x01x:e1" are emptied, and the owned "\x01w:e1"
  // entry stays.
  clock.advanceUs(11 * 1000000ULL);
  queue.expire();
  EXPECT_EQ(queue.size("\x01w:e1"), 1u) << "its owner ends its lifetime";
  EXPECT_EQ(queue.size("e1"), 0u);
  EXPECT_EQ(queue.size("\x01x:e1"), 0u);

  queue.push("\x01x:e1", &b, 1);
  store.changes.clear();
  // Only the one new "\x01x:e1" entry moves, so the count is 1 and "\x01w:e1" grows from 1 to 2.
  EXPECT_EQ(queue.move("\x01x:e1", "\x01w:e1"), 1u);
  EXPECT_EQ(queue.size("\x01w:e1"), 2u);
  ASSERT_EQ(store.changes.size(), 2u);
  EXPECT_EQ(store.changes[0], std::make_pair(StateOp::QueuePut, std::string("\x01w:e1")));
  EXPECT_EQ(store.changes[1].first, StateOp::QueueErase);
  // With no owner set, the older "\x01w:e1" entry, now 16 s old, expires.
  clock.advanceUs(5 * 1000000ULL);
  queue.setExpiryOwner(nullptr);
  queue.expire();
  EXPECT_EQ(queue.size("\x01w:e1"), 1u) << "the moved entry's lifetime started afresh";

  // A record its producer holds: recorded, in flight at once, gone on ack.
  store.changes.clear();
  // pushInFlight returns a nonzero id, and the entry is in flight at once without ever counting as
  // waiting.
  const uint64_t held = queue.pushInFlight("\x01m:e1", &b, 1);
  ASSERT_NE(held, 0u);
  EXPECT_EQ(queue.size("\x01m:e1"), 0u);
  EXPECT_TRUE(queue.keysWithPrefix("\x01m:", true).empty());
  queue.ack(held);
  ASSERT_EQ(store.changes.size(), 2u);
  EXPECT_EQ(store.changes[0], std::make_pair(StateOp::QueuePut, std::string("\x01m:e1")));
  EXPECT_EQ(store.changes[1].first, StateOp::QueueErase);
}

// A snapshot holds what waits, what is in flight and what is parked; a
// queue loaded from it delivers in the original order.
TEST(DeliverSMQueue, SnapshotAndReplayKeepEverythingInOrder) {
  ManualClock clock;
  MetricsRegistry metrics(clock);
  DeliverSMQueue queue(metrics, clock);
  // Pushes "a", "b", "c" and "d" in that order onto one queue.
  for (char c : std::string("abcd")) queue.push("e1", reinterpret_cast<uint8_t*>(&c), 1);
  const uint8_t p = 'p';
  queue.addUnknown(0x200, "m9", &p, 1, clock.nowUs());
  DeliverSMQueue::Body body;
  uint64_t idA, idB;
  bool resent;
  ASSERT_TRUE(queue.take("e1", body, idA, resent));  // a: in flight
  ASSERT_TRUE(queue.take("e1", body, idB, resent));  // b: acknowledged
  // The acknowledged "b" is gone from the snapshot, so the loaded queue should hold "a", "c" and
  // "d".
  queue.ack(idB);

  std::vector<std::string> changes;
  DeliverSMQueue loaded(metrics, clock);
  // Each change from the snapshot is applied to a second queue, and finishLoad is called after the
  // last one.
  queue.snapshot([&](const StateChange& c) { loaded.applyStateChange(c); });
  loaded.finishLoad();
  // "a", which was in flight in the source, waits again in the loaded queue, along with "c" and
  // "d".
  EXPECT_EQ(loaded.size("e1"), 3u);
  EXPECT_EQ(loaded.parkedCount(), 1u);
  std::string order;
  while (loaded.take("e1", body, idA, resent)) {
    order += static_cast<char>(body.at(0));
    EXPECT_TRUE(resent);  // whether it reached the ESME before is unknown
  }
  EXPECT_EQ(order, "acd");
  // As in ParkedReceipts, a different bind value still finds the receipt, and it goes to "e2".
  EXPECT_TRUE(loaded.checkUnknown(0x201, "m9", "e2"));
  EXPECT_EQ(loaded.size("e2"), 1u);
}

// The consumer loop sleeps until woken: every body that becomes deliverable
// wakes it, a body put back by the loop itself does not.
TEST(DeliverSMQueue, DeliverableBodiesWakeTheLoop) {
  ManualClock clock;
  MetricsRegistry metrics(clock);
  DeliverSMQueue queue(metrics, clock);
  auto waker = std::make_shared<LoopWaker>();
  ASSERT_NE(waker->fd(), -1);
  queue.setWaker(waker);
  // Polls the waker's fd with a zero timeout and consumes a wakeup it finds, so that each check
  // sees only wakes since the last one.
  auto woken = [&] {
    struct pollfd p {waker->fd(), POLLIN, 0};
    bool ready = ::poll(&p, 1, 0) == 1;
    if (ready) waker->consume();
    return ready;
  };
  const uint8_t r = 'r';
  EXPECT_FALSE(woken());
  queue.push("esme1", &r, 1);
  EXPECT_TRUE(woken());
  DeliverSMQueue::Body body;
  ASSERT_TRUE(queue.pop("esme1", body));
  queue.pushFront("esme1", std::move(body));
  // A body the loop itself put back does not wake it.
  EXPECT_FALSE(woken());
  queue.addUnknown(0x100, "m1", &r, 1, clock.nowUs());
  // Parking a receipt does not wake the loop; matching it makes the body deliverable, and that
  // does wake it.
  EXPECT_FALSE(woken());
  EXPECT_TRUE(queue.checkUnknown(0x100, "m1", "esme1"));
  EXPECT_TRUE(woken());
  // "esme1" holds the body that was put back plus the receipt released from parking.
  EXPECT_EQ(queue.totalSize(), 2u);
}

TEST(LocalReceipt, WantedByRegisteredDelivery) {
  struct Case {
    uint8_t registered;
    uint8_t state;
    bool wanted;
  } cases[] = {
      {0, kMessageStateDelivered, false}, {1, kMessageStateDelivered, true},
      {1, kMessageStateUndeliverable, true}, {2, kMessageStateDelivered, false},
      {2, kMessageStateUndeliverable, true}, {3, kMessageStateDelivered, true},
      {3, kMessageStateExpired, false},      {0x11, kMessageStateDelivered, true},
      {0x1C, kMessageStateDelivered, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.registered) + "/" + std::to_string(c.state));
    EXPECT_EQ(localReceiptWanted(c.registered, c.state), c.wanted);
  }
}

TEST(LocalReceipt, Text) {
  // 2023-11-14 22:13:20 UTC
  const uint64_t now = 1700000000000000ULL;
  EXPECT_EQ(formatLocalReceiptText("abc", kMessageStateDelivered, 0, now),
            "id:abc sub:000 dlvrd:001 submit date:2311142213 done date:2311142213 stat:DELIVRD "
            "err:000 text:");
  struct Case {
    uint8_t state;
    const char* stat;
  } cases[] = {{2, "DELIVRD"}, {5, "UNDELIV"}, {3, "EXPIRED"}, {4, "EXPIRED"},
               {6, "EXPIRED"}, {1, "UNKNOWN"}, {7, "UNKNOWN"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stat);
    std::string text = formatLocalReceiptText("x", c.state, 42, now);
    // The error code 42 is printed as three digits, 042.
    EXPECT_NE(text.find(std::string("stat:") + c.stat + " err:042 "), std::string::npos) << text;
    EXPECT_NE(text.find(c.state == 2 ? "dlvrd:001" : "dlvrd:000"), std::string::npos) << text;
  }
}

}  // namespace
