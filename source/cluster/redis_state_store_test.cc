#include "cluster/redis_state_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "redis_server.h"
#include "runtime/clock.h"

namespace {

using testsupport::eventually;
using testsupport::RedisServer;

RedisStoreSettings storeSettings(const RedisServer& server, const std::string& instance) {
  RedisStoreSettings s;
  s.redis.address = server.address();
  s.redis.timeoutUs = 2000000;
  s.prefix = "test:";
  s.instanceId = instance;
  s.messageIdTtlUs = 3600000000ULL;
  return s;
}

StateChange idPut(uint64_t target, const char* id, const char* esme, uint64_t timeUs) {
  StateChange c;
  c.op = StateOp::MessageIDPut;
  c.key = target;
  c.id = id;
  c.esme = esme;
  c.timeUs = timeUs;
  return c;
}

// What a load hands over, written as text to compare in one expectation.
std::vector<std::string> loaded(RedisStateStore& store) {
  std::vector<std::string> out;
  store.load([&](const StateChange& c) {
    out.push_back(std::to_string(int(c.op)) + " " + std::to_string(c.key) + " " + std::string(c.id) +
                  " " + std::string(c.esme) + " " + std::string(c.body) + " " + std::to_string(c.timeUs));
  });
  return out;
}

// Who owns a message id, as any instance finds it: "esme id instance" (the
// spelling that matched; the instance when it is another one), "" for
// nobody, "unreachable" when Redis was not.
std::string owner(RedisStateStore& store, uint64_t target, const std::string& id,
                  const std::string& other = "") {
  std::promise<std::string> result;
  store.findMessageID(target, id, other,
                      [&](bool reached, std::string esme, std::string matched, std::string instance) {
    result.set_value(!reached ? "unreachable" : esme.empty() ? "" : esme + " " + matched + " " + instance);
  });
  return result.get_future().get();
}

// The value Redis holds under key.
std::string valueOf(const RedisServer& server, const std::string& key) {
  std::string out;
  testsupport::runToExit("/usr/bin/redis-cli", {"-p", std::to_string(server.port()), "--raw", "GET", key},
                         "/", &out);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Tickets become durable in order once Redis has answered them. A store of
// the same instance reads back exactly its queue entries and parked
// receipts, in the order the services rebuild them; another instance's are
// not its own. Message ids are everyone's: any instance finds them, under
// either spelling, and an erased one is gone.
TEST(RedisStateStore, WritesAreDurableInOrderAndReadBack) {
  RedisServer server;
  ManualClock clock;
  MetricsRegistry metrics{clock};
  std::vector<std::string> before;
  {
    RedisStateStore store(storeSettings(server, "a"), clock, metrics);
    before = loaded(store);
    std::atomic<int> announced{0};
    store.setDurableListener([&] { ++announced; });

    std::vector<uint64_t> tickets;
    tickets.push_back(store.record(idPut(7, "m2", "esme1", 200)));
    tickets.push_back(store.record(idPut(7, "m1", "esme2", 100)));
    tickets.push_back(store.record(idPut(9, "gone", "esme1", 300)));
    StateChange erase;
    erase.op = StateOp::MessageIDErase;
    erase.key = 9;
    erase.id = "gone";
    tickets.push_back(store.record(erase));
    StateChange queued;
    queued.op = StateOp::QueuePut;
    queued.key = 42;
    queued.esme = "esme1";
    queued.body = std::string_view("\0body", 5);
    queued.timeUs = 400;
    tickets.push_back(store.record(queued));
    StateChange parked;
    parked.op = StateOp::ParkedPut;
    parked.key = 7;
    parked.id = "early";
    parked.body = "receipt";
    parked.timeUs = 500;
    tickets.push_back(store.record(parked));
    for (size_t i = 1; i < tickets.size(); ++i) EXPECT_EQ(tickets[i], tickets[i - 1] + 1);
    ASSERT_TRUE(eventually([&] { return store.durableTicket() >= tickets.back(); }));
    EXPECT_GE(announced.load(), 1);
    EXPECT_EQ(store.pending(), 0u);
    store.stop();
  }
  EXPECT_TRUE(before.empty());

  RedisStateStore again(storeSettings(server, "a"), clock, metrics);
  EXPECT_EQ(loaded(again), (std::vector<std::string>{
                               "3 42  esme1 " + std::string("\0body", 5) + " 400",
                               "5 7 early  receipt 500",
                           }));
  RedisStateStore other(storeSettings(server, "b"), clock, metrics);
  EXPECT_TRUE(loaded(other).empty());
  EXPECT_EQ(owner(other, 7, "m1"), "esme2 m1 a");
  EXPECT_EQ(owner(other, 7, "123", "m2"), "esme1 m2 a");
  EXPECT_EQ(owner(again, 7, "m1"), "esme2 m1 ");
  EXPECT_EQ(owner(other, 8, "m1"), "");
  EXPECT_EQ(owner(other, 9, "gone"), "");
}

// While Redis is away nothing becomes durable and, after the time-out, the
// store refuses new work; once it is back the writes go out again in order
// and every ticket becomes durable.
TEST(RedisStateStore, WritesWaitForRedisAndNothingIsLost) {
  RedisServer server;
  ManualClock clock;
  MetricsRegistry metrics{clock};
  RedisStateStore store(storeSettings(server, "a"), clock, metrics);
  loaded(store);
  const uint64_t first = store.record(idPut(1, "before", "e", 1));
  ASSERT_TRUE(eventually([&] { return store.durableTicket() >= first; }));

  server.kill();
  const uint64_t during1 = store.record(idPut(1, "during1", "e", 2));
  const uint64_t during2 = store.record(idPut(1, "during2", "e", 3));
  ASSERT_TRUE(eventually([&] {
    clock.advanceUs(100000);
    return !store.accepting();
  }));
  EXPECT_LT(store.durableTicket(), during1);
  EXPECT_EQ(store.pending(), 2u);
  // The gauges, once a second on the store's clock.
  ASSERT_TRUE(eventually([&] {
    clock.advanceUs(100000);
    return metrics.gaugeValue("stateRedisOutageSeconds") >= 1 && metrics.gaugeValue("stateRedisPending") == 2;
  }));

  server.start();  // empty: what it held before is gone, the writes owed are not
  ASSERT_TRUE(eventually([&] {
    clock.advanceUs(100000);
    return store.durableTicket() >= during2;
  }));
  EXPECT_TRUE(store.accepting());
  EXPECT_EQ(metrics.counterValue("stateRedisOutageTotal"), 1u);
  EXPECT_EQ(metrics.counterValue("stateRedisWriteTotal"), 3u);  // "before", then the two owed
  store.stop();
  RedisStateStore reader(storeSettings(server, "b"), clock, metrics);
  EXPECT_TRUE(loaded(reader).empty());  // (connected once the load is done)
  EXPECT_EQ(owner(reader, 1, "during1"), "e during1 a");
  EXPECT_EQ(owner(reader, 1, "during2"), "e during2 a");
  EXPECT_EQ(owner(reader, 1, "before"), "");
  server.kill();
  EXPECT_EQ(owner(reader, 1, "during1"), "unreachable");
}

// A message id's value is its owner spelled out until the cluster has
// numbered that owner (ESME, instance), then the number, which Redis keeps
// without a string of its own; another instance reads either form.
TEST(RedisStateStore, MessageIDsNameTheirOwnerByACode) {
  RedisServer server;
  ManualClock clock;
  MetricsRegistry metrics{clock};
  RedisStateStore a(storeSettings(server, "a"), clock, metrics);
  RedisStateStore b(storeSettings(server, "b"), clock, metrics);
  loaded(a);
  loaded(b);
  ASSERT_TRUE(a.waitDurable(a.record(idPut(5, "first", "esme1", 1)), std::chrono::seconds(5)));
  EXPECT_EQ(valueOf(server, "test:m:5:first"), "=esme1\na");
  std::string id;
  ASSERT_TRUE(eventually([&] {
    id = "n" + std::to_string(clock.nowUs());
    clock.advanceUs(1);
    return a.waitDurable(a.record(idPut(5, id.c_str(), "esme1", 2)), std::chrono::seconds(5)) &&
           valueOf(server, "test:m:5:" + id) == "1";
  }));
  EXPECT_EQ(owner(b, 5, id), "esme1 " + id + " a");
  EXPECT_EQ(owner(b, 5, "first"), "esme1 first a");
  // b's owners get codes of their own.
  ASSERT_TRUE(b.waitDurable(b.record(idPut(5, "fromb", "esme1", 3)), std::chrono::seconds(5)));
  ASSERT_TRUE(eventually([&] {
    b.waitDurable(b.record(idPut(5, "fromb2", "esme1", 4)), std::chrono::seconds(5));
    return valueOf(server, "test:m:5:fromb2") == "2";
  }));
  EXPECT_EQ(owner(a, 5, "fromb2"), "esme1 fromb2 b");
  a.stop();
  b.stop();
}

// Redis restarted empty: the owner codes it forgot are written back before
// the ids owed go again, so they still name their owner; a code another
// instance took meanwhile is given up and those ids are spelled out,
// never read as the other owner's.
TEST(RedisStateStore, OwnerCodesSurviveARedisThatLostItsData) {
  RedisServer server;
  ManualClock clock;
  MetricsRegistry metrics{clock};
  RedisStateStore a(storeSettings(server, "a"), clock, metrics);
  loaded(a);
  int n = 0;
  std::string id;
  auto put = [&](RedisStateStore& store, const char* esme) {
    id = "id" + std::to_string(++n);
    return store.record(idPut(5, id.c_str(), esme, uint64_t(n)));
  };
  ASSERT_TRUE(eventually([&] {
    return a.waitDurable(put(a, "esme1"), std::chrono::seconds(5)) && valueOf(server, "test:m:5:" + id) == "1";
  }));

  // Forgotten, and restored as it was.
  server.kill();
  server.start();
  const uint64_t owed = put(a, "esme1");
  const std::string owedId = id;
  ASSERT_TRUE(eventually([&] {
    clock.advanceUs(100000);
    return a.durableTicket() >= owed;
  }));
  EXPECT_EQ(valueOf(server, "test:m:5:" + owedId), "1");
  RedisStateStore b(storeSettings(server, "b"), clock, metrics);
  loaded(b);
  EXPECT_EQ(owner(b, 5, owedId), "esme1 " + owedId + " a");

  // Forgotten, and taken by b's owner before a is back.
  server.kill();
  server.start();
  const uint64_t owed2 = put(a, "esme1");
  const std::string owedId2 = id;
  RedisStateStore c(storeSettings(server, "c"), clock, metrics);
  loaded(c);
  ASSERT_TRUE(eventually([&] {
    return c.waitDurable(put(c, "esme9"), std::chrono::seconds(5)) && valueOf(server, "test:m:5:" + id) == "1";
  }));
  ASSERT_TRUE(eventually([&] {
    clock.advanceUs(100000);
    return a.durableTicket() >= owed2;
  }));
  EXPECT_EQ(valueOf(server, "test:m:5:" + owedId2), "=esme1\na");
  EXPECT_EQ(owner(c, 5, owedId2), "esme1 " + owedId2 + " a");
  EXPECT_EQ(owner(a, 5, id), "esme9 " + id + " c");
  a.stop();
  b.stop();
  c.stop();
}

}  // namespace
