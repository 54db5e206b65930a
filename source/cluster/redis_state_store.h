// The state store kept in Redis ("state.backend" "redis"): every change of
// the message-id map, the deliver queue and the parked receipts is written
// as one key, pipelined from the store's own loop, and a ticket is durable
// once Redis has answered its write (and, with waitReplicas, once WAIT has
// seen that many replicas take it). While Redis cannot be reached the
// writes wait and are sent again, in order, when it is back: the answers
// that wait for them wait too, and nothing acknowledged is lost.
//
// Several instances on one Redis act as one router:
//  - message ids are shared: prefix "m:" target ":" id, so a receipt
//    arriving at any instance finds its ESME (findMessageID); an
//    instance's parked receipts are looked up there again on every cluster
//    pass. The value is the owner's code: (ESME, instance) pairs are
//    numbered once for the cluster (the hashes prefix "owners", name ->
//    code, and "owner-names", code -> name), so that the value is a small
//    integer Redis does not store per key. Until an owner has its code the
//    value is "=" ESME "\n" instance;
//  - a receipt for a message another instance sent is passed to that
//    instance's charging records through its stream prefix "c:" instance;
//  - queue entries and parked receipts are the instance's own: prefix "i:"
//    instance ":" "q:" entry / "p:" target ":" id, the value the change's
//    journal record (journal_codec.h);
//  - queues follow the ESME: entries of an ESME with no receiver bind here
//    move to its stream, prefix "s:" ESME, which every instance with a
//    receiver bind of that ESME reads through the consumer group "tandrel";
//    an entry read is queued here (its key written) before it is
//    acknowledged and deleted; one left pending by an instance that died
//    is claimed as soon as that instance is seen dead, or after
//    claimIdleUs by any instance;
//  - instances say they live with prefix "alive:" instance (a key with a
//    10 s lifetime, renewed every second) and are listed in the set prefix
//    "instances"; the queue entries and parked receipts of one whose key
//    has lapsed are adopted by the first live instance to see it, each key
//    moved once (a script reads and deletes it in one step).
// Every key has the lifetime of its kind, so that what nobody erases does
// not stay forever.
//
// Threads: record and durableTicket from any thread; the store's loop owns
// the Redis connection, the writes not yet answered and the cluster pass
// (the hooks run there).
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
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cluster/cluster_operations.h"
#include "cluster/redis_client.h"
#include "metrics/metrics_registry.h"
#include "runtime/clock.h"
#include "runtime/event_loop.h"
#include "runtime/name_hash.h"
#include "state/state_store.h"

// What the cluster pass needs of this instance's deliver queue and binds.
// Each runs on the store's thread and may take the services' own locks.
struct ClusterHooks {
  using Give = std::function<void(std::string_view esme, uint64_t id, uint64_t arrivalUs,
                                  std::string_view body)>;
  // The ESME keys with a receiver or transceiver bind on this instance.
  std::function<std::vector<std::string>()> receivers;
  // Takes the waiting entries of the ESMEs `here` rejects out of the local
  // queue, handing each to give (which moves its record).
  std::function<void(const std::function<bool(std::string_view)>& here, const Give& give)> handOver;
  // A shared queue entry joins the local queue (its record is written);
  // false when the ESME's queue is full.
  std::function<bool(std::string_view esme, std::string_view body, uint64_t arrivalUs)> accept;
  // The parked receipts: (target key, message id); one whose owner became
  // known goes to that ESME's queue (instance: the one that sent the
  // message, when it is another one).
  std::function<std::vector<std::pair<uint64_t, std::string>>()> parked;
  std::function<void(uint64_t targetKey, const std::string& id, const std::string& esme,
                     const std::string& instance)> unpark;
  // A parked receipt of an instance that died is parked here.
  std::function<void(uint64_t targetKey, const std::string& id, std::string_view body,
                     uint64_t arrivalUs)> adoptParked;
  // How many entries of an ESME wait in its shared stream, so that the
  // queue's cap counts them.
  std::function<void(std::string_view esme, uint64_t waiting)> backlog;
  // A receipt another instance received for a message this one sent: its
  // charging record is completed here. Null when nothing is charged.
  std::function<void(const StateStore::ReceiptCharge& charge)> charge;
};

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
  // How long an entry may stay read and unacknowledged by another
  // instance before this one claims it.
  uint64_t claimIdleUs = 60000000;
  // How often the cluster pass runs.
  uint64_t clusterPassUs = 200000;
};

class RedisStateStore final : public StateStore {
 public:
  RedisStateStore(RedisStoreSettings settings, Clock& clock, MetricsRegistry& metrics);
  ~RedisStateStore() override;
  RedisStateStore(const RedisStateStore&) = delete;
  RedisStateStore& operator=(const RedisStateStore&) = delete;

  const RedisStoreSettings& settings() const { return settings_; }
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

  bool shared() const override { return true; }
  void findMessageID(uint64_t targetKey, std::string id, std::string otherId,
                     FoundMessageID done) override;
  void chargeElsewhere(const std::string& instance, const ReceiptCharge& charge) override;
  void chargeWhenKnown(uint64_t targetKey, const ReceiptCharge& charge) override;
  // Starts the cluster pass (queues that follow their ESME, parked receipts
  // looked up again, adopting what dead instances left). Before start.
  void share(ClusterHooks hooks);
  // Runs the cluster's limits, bind leases, configuration and view in the
  // cluster pass (its heartbeat is the value of this instance's "alive:"
  // key). Before share.
  void operate(std::shared_ptr<ClusterOperations> operations) { operations_ = std::move(operations); }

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
    // A state write: Redis refusing it is a fault (the connection is
    // dropped and the write sent again). A cluster write (moving or
    // acknowledging a shared entry) that Redis refuses is counted, logged
    // and passed: the entry stays where it was and is found again.
    bool state = true;
    // A message id put whose value is this owner code (0: none).
    uint64_t ownerCode = 0;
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
  // Queues a command behind every write recorded so far.
  uint64_t enqueue(Write w);
  uint64_t enqueueLocked(Write w);
  // The value of a message id owned by esme here: its owner's code, or
  // the owner spelled out while the code is not known (and then asked for).
  // Answers the code used, 0 when spelled out.
  uint64_t ownerValueLocked(std::string& out, std::string_view esme);
  void registerOwner(const std::string& esme);
  // After a reconnect, before the writes owed go again: this instance's
  // codes are written back into the registry (a Redis that lost its data
  // has forgotten them). A code another owner took meanwhile is given up:
  // the writes that carry it are spelled out instead, so that no id is
  // ever read as another owner's. Then `then`.
  void restoreOwners(std::function<void()> then);
  void spellOut(uint64_t code, const std::string& esme);
  // Who a message id's value names; done runs on the loop, at once or once
  // an unknown code has been read.
  struct Owner {
    std::string esme;
    std::string instance;
  };
  void withOwner(const std::string& value, std::function<void(bool known, const Owner& owner)> done);
  void readCharges();
  void chargeLate();

  // The cluster pass (redis_sharing.cc), on the store's loop.
  bool clusterPass();
  void heartbeat();
  void handOverUnbound(const std::vector<std::string>& receivers);
  // The distinct streams of receivers whose consumer group exists; the
  // missing groups are made (ready on a later pass).
  std::vector<std::string> groupStreams(const std::vector<std::string>& receivers);
  void readStreams(const std::vector<std::string>& receivers);
  void claimStreams(const std::vector<std::string>& receivers);
  // Entries of a stream read or claimed: queued here, then acknowledged.
  void takeEntries(const std::string& stream, const resp::Reply& entries);
  void unparkKnown();
  void countBacklogs();
  void findDeadInstances();
  void claimFrom(const std::string& instance);
  void adoptPage(const std::string& instance, const std::string& cursor, size_t found);
  std::string streamKey(std::string_view esme) const;
  std::string messageIDKey(uint64_t targetKey, std::string_view id) const;

  RedisStoreSettings settings_;
  Clock& clock_;
  std::string keyPrefix_;  // prefix + "i:" + instance id + ":"
  std::vector<std::string> ttlText_;  // in ms: message ids, queue entries, parked receipts

  mutable std::mutex mutex_;
  // Signalled when writes are answered and when a load's scan is done.
  std::condition_variable progress_;
  bool scanned_ = false;
  uint64_t lastTicket_ = 0;
  std::vector<Write> incoming_;
  // This instance's owner codes by ESME, and the ESMEs whose code has been
  // asked for (under mutex_).
  NameMap<uint64_t> ownCodes_;
  NameSet codesAsked_;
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

  // The loop's: the cluster pass.
  ClusterHooks hooks_;
  std::shared_ptr<ClusterOperations> operations_;
  uint64_t passes_ = 0;
  // Replies each step of the pass still waits for: a step is not issued
  // again while its last one is on the connection.
  bool restoring_ = false;  // restoreOwners runs: writes wait for it
  bool announcePosted_ = false;  // acknowledged writes wait to be announced
  bool reading_ = false, claiming_ = false, unparking_ = false, checking_ = false, charging_ = false;
  std::string chargesFrom_ = "0";  // the last entry of c:<instance> taken
  // The loop's: owners by code, as read.
  std::unordered_map<uint64_t, Owner> owners_;
  // The loop's: charges of receipts whose owner was not known yet.
  struct LateCharge {
    uint64_t targetKey = 0;
    uint64_t untilUs = 0;
    ReceiptCharge charge;
  };
  std::vector<LateCharge> lateCharges_;
  bool lateBusy_ = false;
  // Shared entries of ESMEs not bound here, by ESME, as last counted.
  std::unordered_map<std::string, uint64_t> backlog_;
  std::unordered_set<std::string> groups_;  // streams whose group exists
  std::unordered_set<std::string> adopting_;  // dead instances being adopted

  CounterHandle writes_;
  CounterHandle sharedIn_;
  CounterHandle sharedOut_;
  CounterHandle adopted_;
  CounterHandle errors_;
  CounterHandle outagesBegun_;
  GaugeHandle outageSeconds_;
  GaugeHandle latency_;
  GaugeHandle pendingGauge_;

  // Last: the loop stops (and the client with it) before the rest goes.
  std::unique_ptr<LoopThread> thread_;
  std::unique_ptr<RedisClient> client_;
};
