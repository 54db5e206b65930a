// DeliverSMQueue: the deliver_sm bodies waiting for an ESME, and the receipts
// that arrived before their message id was known.
//
// Producers are the upstream thread (relayed receipts and MO messages) and
// the downstream loop (local receipts); the only consumer is the downstream
// loop. Delivery is acknowledged: take hands a session a copy of the oldest
// entry and keeps the entry in flight; the ESME's deliver_sm_resp acks it
// (only then it is gone), and an entry whose session dropped or whose answer
// did not come is requeued at the front of its ESME's queue and sent again.
//
// With a durable state store every entry and parked receipt is recorded
// there as it arrives and erased as it leaves, so a restart finds them
// again (load, then finishLoad). Entries expire after "deliver.ttl",
// parked receipts after "dlr.park_ttl", and an ESME's queue refuses entries
// beyond "deliver.max_queue".
//
// Queue keys are ESME keys as the configuration names them: a system_id, or
// "[ip]system_id" for an ESME entry that is bound to an address.
//
// One mutex guards everything; the gauge is a handle (no registry lock), and
// the store is called inside the mutex (so a rewrite's snapshot lines up
// with the changes after it).
#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lookup/completion_queue.h"
#include "metrics/metrics_registry.h"
#include "runtime/clock.h"
#include "state/state_store.h"

class DeliverSMQueue {
 public:
  using Body = std::vector<uint8_t>;
  static constexpr size_t kDefaultMaxQueue = 100000;
  static constexpr uint64_t kDefaultTTLUs = 259200ULL * 1000000;
  static constexpr uint64_t kDefaultParkTTLUs = 600ULL * 1000000;

  // The gauge "sysDeliverSMQueue_fifo_queue_size" of metrics follows the
  // number of bodies waiting (not in flight). Times come from clock.
  explicit DeliverSMQueue(MetricsRegistry& metrics, Clock& clock = systemClock());
  DeliverSMQueue(const DeliverSMQueue&) = delete;
  DeliverSMQueue& operator=(const DeliverSMQueue&) = delete;

  void setStateStore(StateStore& store);
  void setLimits(size_t maxQueue, uint64_t ttlUs, uint64_t parkTTLUs);
  // The consumer loop's wake-up: every body that becomes deliverable (push,
  // a parked receipt released) wakes it, so it need not poll the queue.
  void setWaker(std::shared_ptr<LoopWaker> waker) { waker_ = std::move(waker); }

  // Appends a copy of a complete deliver_sm body (no header) to the ESME's
  // queue. False when the queue is at its cap: the body is refused, counted
  // in "sysDeliverSMQueue_refused" and logged when the queue fills. ticket
  // (if given) receives the store's ticket of the entry.
  bool push(std::string_view systemId, const uint8_t* body, size_t length,
            uint64_t* ticket = nullptr);
  // The same for a body that arrived earlier elsewhere (another instance's
  // queue): it keeps its arrival time, so its lifetime is not renewed.
  bool pushArrived(std::string_view systemId, const uint8_t* body, size_t length,
                   uint64_t arrivalUs, uint64_t* ticket = nullptr);
  // For a producer that is its own consumer (a record kept until it is let
  // go): the body is recorded and held in flight at once, as push then take
  // would leave it, and only ack lets it go. Answers its id; 0 when the
  // queue is at its cap (refused as push refuses).
  uint64_t pushInFlight(std::string_view key, const uint8_t* body, size_t length);

  // Several instances sharing one store: the waiting entries of every ESME
  // that `here` says is not bound for receiving on this instance leave the
  // queue, each handed to `give` (inside the queue's lock; its store record
  // is left for give to move). Entries in flight stay until acked or
  // requeued. Answers how many left.
  using HandOver = std::function<void(std::string_view esme, uint64_t id, uint64_t arrivalUs,
                                      const Body& body)>;
  size_t handOver(const std::function<bool(std::string_view esme)>& here, const HandOver& give);
  // Entries of the ESME waiting elsewhere (another instance's shared
  // stream): the cap counts them with its own.
  void setBacklog(std::string_view systemId, uint64_t waiting);
  // The parked receipts' keys: (target key, message id).
  std::vector<std::pair<uint64_t, std::string>> parkedKeys() const;

  // Delivery. take copies the oldest waiting body of the ESME into out and
  // moves the entry in flight under id; resent tells whether it was sent
  // before. ack removes an in-flight entry for good; requeue puts it back
  // at the front of its ESME's queue (requeued entries keep their arrival
  // order among themselves). Unknown ids are ignored.
  bool take(std::string_view systemId, Body& out, uint64_t& id, bool& resent);
  // The same, with the entry's arrival time (its lifetime runs from it).
  bool take(std::string_view systemId, Body& out, uint64_t& id, bool& resent, uint64_t& arrivalUs);
  void ack(uint64_t id);
  void requeue(uint64_t id);

  // take followed by ack (tests and callers that need no answer).
  bool pop(std::string_view systemId, Body& out);
  // Puts a body back at the FRONT of the ESME's queue as a new entry.
  void pushFront(std::string_view systemId, Body&& body);

  // Queues that hold something other than deliver_sm bodies for a session
  // (webhook calls) live under keys no system_id can spell; these walk
  // them. keysWithPrefix: the keys that ever held an entry (with
  // waitingOnly, those with one waiting now).
  // visit calls fn with each waiting entry of key, oldest first, inside the
  // queue's lock (fn must not call the queue). move puts every waiting
  // entry of `from` at the back of `to` with a fresh arrival time, and
  // answers how many moved.
  std::vector<std::string> keysWithPrefix(std::string_view prefix, bool waitingOnly = false) const;
  void visit(std::string_view key,
             const std::function<void(uint64_t id, uint64_t arrivalUs, const Body& body)>& fn) const;
  size_t move(std::string_view from, std::string_view to);

  // Keys whose consumer ends its entries' lifetime itself (the webhook
  // relay, which moves them to dead letters): expire leaves their waiting
  // entries alone. Called inside the queue's lock: it must not call the
  // queue. Set before producers start.
  void setExpiryOwner(std::function<bool(std::string_view key)> owns) { expiryOwner_ = std::move(owns); }

  // Waiting bodies of one ESME / of all ESMEs; entries in flight.
  size_t size(std::string_view systemId) const;
  size_t totalSize() const;
  size_t inFlight() const;

  // Parks a receipt whose message id is not known yet: a fast SMSC may send
  // it before the submit_sm_resp that carries the id. Receipts are parked
  // per target (the upper part of smscid), because under separate
  // transmitter and receiver binds the receipt and the answer arrive on
  // different binds of the same target. Answers the store's ticket.
  uint64_t addUnknown(uint64_t smscid, const std::string& messageId, const uint8_t* body,
                      size_t length, uint64_t nowUs);
  // Once the answer makes the id known: moves the parked receipt of the
  // same target and id to the back of the owning ESME's queue, so it is
  // delivered rather than lost. True when one was parked; copy (if given)
  // receives its body.
  bool checkUnknown(uint64_t smscid, const std::string& messageId, std::string_view esmeSystemId,
                    Body* copy = nullptr);
  size_t parkedCount() const;

  // Drops waiting entries older than the queue lifetime and parked
  // receipts older than theirs; called every second.
  void expire();

  // Durable state: replays one loaded change (queue and parked records),
  // then finishLoad builds the queues in arrival order. snapshot writes
  // every waiting, in-flight and parked entry as a put.
  void applyStateChange(const StateChange& change);
  void finishLoad();
  void snapshot(const StateSink& sink) const;

 private:
  struct Entry {
    uint64_t id = 0;
    uint64_t timeUs = 0;
    uint32_t attempts = 0;  // times handed to a session
    Body body;
  };
  struct Fifo {
    std::deque<Entry> entries;
    bool full = false;  // refusing; logged once per episode
    uint64_t elsewhere = 0;  // setBacklog
    CounterHandle refused;
  };
  using FifoMap = std::map<std::string, Fifo, std::less<>>;
  struct InFlight {
    FifoMap::iterator fifo;
    Entry entry;
  };
  struct Parked {
    Body body;
    uint64_t arrivalUs = 0;
  };
  struct Loaded {
    std::string esme;
    Entry entry;
  };

  // The target part of an smscid (its bind index dropped).
  static uint64_t parkingKey(uint64_t smscid) { return smscid >> 8; }
  FifoMap::iterator fifoLocked(std::string_view systemId);
  // Whether fifo may take one more entry; counts and logs a refusal.
  bool roomLocked(FifoMap::iterator fifo);
  uint64_t recordPutLocked(std::string_view esme, const Entry& entry);
  void recordEraseLocked(uint64_t id);
  void recordParkedEraseLocked(const std::pair<uint64_t, std::string>& parked);

  const char* component_ = "DeliverSMQueue";
  MetricsRegistry& metrics_;
  Clock& clock_;
  mutable std::mutex mutex_;
  // std::less<> lets the loop look up by the session's key without building
  // a string per delivery attempt.
  FifoMap fifos_;
  std::unordered_map<uint64_t, InFlight> inFlight_;
  std::map<std::pair<uint64_t, std::string>, Parked> parked_;
  // parked_.size(), readable without the mutex: the check every
  // submit_sm_resp makes takes no lock while nothing is parked.
  std::atomic<size_t> parkedCount_{0};
  std::map<uint64_t, Loaded> loading_;
  size_t total_ = 0;
  uint64_t nextId_ = 1;
  StateStore* store_ = &nullStateStore();
  size_t maxQueue_ = kDefaultMaxQueue;
  uint64_t ttlUs_ = kDefaultTTLUs;
  uint64_t parkTTLUs_ = kDefaultParkTTLUs;
  GaugeHandle queueSize_;
  CounterHandle refused_, expired_, parkedExpired_;
  std::shared_ptr<LoopWaker> waker_;  // set before producers start
  std::function<bool(std::string_view)> expiryOwner_;
};
