// The state store kept in Redis ("state.backend" "redis"): every change of
// the message-id map, the deliver queue and the parked receipts is written
// as one key, pipelined from the store's own loop, and a ticket is durable
// once Redis has answered its write (and, with waitReplicas, once WAIT has
// seen that many replicas take it). While Redis cannot be reached the
// writes wait and are sent again, in order, when it is back: the answers
// that wait for them wait too, and nothing acknowledged is lost.
//
// Keys: prefix + instance id + ":" + kind + ":" + key, the value the
// change's journal record (journal_codec.h), with the lifetime of its kind
// as the key's TTL, so that what an instance never erases does not stay
// forever. Each instance reads back only its own keys.
//
// Threads: record and durableTicket from any thread; the store's loop owns
// the Redis connection and the writes not yet answered.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cluster/redis_client.h"
#include "metrics/metrics_registry.h"
#include "runtime/clock.h"
#include "runtime/event_loop.h"
#include "state/state_store.h"

struct RedisStoreSettings {
  RedisSettings redis;
  std::string prefix = "tandrel:";
  std::string instanceId;
  // 0 when a write counts once the primary has answered it.
  int waitReplicas = 0;
  // Key lifetimes by kind; 0: none.
  uint64_t messageIdTtlUs = 0;
  uint64_t queueTtlUs = 0;
  uint64_t parkedTtlUs = 0;
};

class RedisStateStore final : public StateStore {
 public:
  RedisStateStore(RedisStoreSettings settings, Clock& clock, MetricsRegistry& metrics);
  ~RedisStateStore() override;
  RedisStateStore(const RedisStateStore&) = delete;
  RedisStateStore& operator=(const RedisStateStore&) = delete;

  bool durable() const override { return true; }
  uint64_t record(const StateChange& change) override;
  uint64_t durableTicket() const override { return durable_.load(std::memory_order_acquire); }
  void setDurableListener(std::function<void()> listener) override;
  // Reads this instance's keys back; waits for Redis as long as it takes.
  void load(const StateSink& sink) override;
  void setSnapshotSource(SnapshotSource) override {}
  bool start() override { return true; }
  // Waits (at most twice the time-out) for the writes recorded so far.
  void stop() override;

  // False once Redis has been unreachable for longer than the time-out:
  // new work that would need a write must be refused meanwhile.
  bool accepting() const override;
  // Writes recorded and not yet answered.
  size_t pending() const;
  // Waits until ticket is durable, at most limit; false when it is not.
  bool waitDurable(uint64_t ticket, std::chrono::microseconds limit);

 private:
  // One write, its command already in RESP: built once, sent again as it
  // is after a lost connection.
  struct Write {
    uint64_t ticket = 0;
    uint64_t sentUs = 0;
    std::string command;
  };
  // Once a second on the store's loop: the gauges.
  bool updateGauges();
  // Appends the key a change is written under to out.
  void appendKey(std::string& out, const StateChange& change) const;
  void listen();
  void beginScan();
  void scanPage();
  void scanNext();
  void drain();
  void send(Write& w);
  void sendWait(uint64_t ticket);
  void acknowledge(uint64_t ticket);
  void resend();
  void announce();

  RedisStoreSettings settings_;
  Clock& clock_;
  std::string keyPrefix_;  // prefix + instance id + ":"

  mutable std::mutex mutex_;
  // Signalled when writes are answered and when a load's scan is done.
  std::condition_variable progress_;
  bool scanned_ = false;
  uint64_t lastTicket_ = 0;
  std::vector<Write> incoming_;
  bool drainPosted_ = false;
  bool stopped_ = false;  // after stop, changes are no longer kept
  std::function<void()> listener_;

  std::atomic<uint64_t> durable_{0};
  std::atomic<uint64_t> unavailableSinceUs_{0};

  // The loop's: written and not yet answered, in ticket order.
  std::deque<Write> unanswered_;
  size_t sent_ = 0;  // how many of unanswered_ are on the connection
  std::atomic<size_t> unansweredCount_{0};
  uint64_t slowestUs_ = 0;  // the loop's: since the last gauge update
  // The loop's: a load reading this instance's keys back.
  struct Scan {
    bool wanted = false;
    bool running = false;
    std::string cursor = "0";
    std::vector<std::string> values;
  } scan_;

  CounterHandle writes_;
  CounterHandle errors_;
  CounterHandle outagesBegun_;
  GaugeHandle outageSeconds_;
  GaugeHandle latency_;
  GaugeHandle pendingGauge_;

  // Last: the loop stops (and the client with it) before the rest goes.
  std::unique_ptr<LoopThread> thread_;
  std::unique_ptr<RedisClient> client_;
};
