// The daemon's durable state: which store holds the message-id map and the
// deliver queue, loading it at start, the once-a-second expiry, and the
// final snapshot at shutdown.
//
// Files in the working directory: "state.journal" (the store of
// "state.durable" true) and "msgtrack" (the id map alone, written at exit
// when durability is off). Whichever of the two is newer holds the newer
// message-id map, so switching "state.durable" either way loses no id.
#pragma once

#include <atomic>
#include <memory>

#include "cdr/cdr_manager.h"
#include "cluster/redis_state_store.h"
#include "config/configuration.h"
#include "downstream/bound_esme_board.h"
#include "downstream/deliver_queue.h"
#include "downstream/esme_rate_shares.h"
#include "metrics/metrics_registry.h"
#include "runtime/event_loop.h"
#include "state/state_store.h"
#include "upstream/smpp_upstream.h"
#include "upstream/tracker.h"

class DurableState {
 public:
  DurableState(Tracker& tracker, DeliverSMQueue& queue, MetricsRegistry& metrics)
      : tracker_(tracker), queue_(queue), metrics_(metrics) {}
  ~DurableState() { stop(); }

  // Applies the lifetimes and caps, loads the state (dropping what expired
  // meanwhile) and starts the store. False when the journal cannot be
  // written (the daemon must not promise durability it does not have).
  bool start(ZorbelConfiguration& config);
  // Runs the once-a-second expiry as a timer on loop (any thread: it is
  // handed over by post), the loop of the thread that owns the message-id
  // map, instead of a thread of its own.
  void expireOn(EventLoop& loop);
  // Ends the expiry, commits what is left, writes the final snapshot.
  void stop();
  // The store in use (after start).
  const StateStore* store() const { return store_.get(); }
  // With the Redis backend: queues that follow their ESME across the
  // instances sharing that Redis, by the binds on the board, and receipts
  // received elsewhere completing the charging records here (cdr may be
  // null).
  // alsoHere: queue keys this instance takes from besides its bound
  // receivers (the ESMEs whose deliveries go by webhook); the queues of
  // webhook calls are always taken here.
  void share(BoundESMEBoard& board, SMPPCDRManager* cdr, ZorbelConfiguration& config,
             std::function<std::vector<std::string>()> alsoHere = {});
  // With the Redis backend, before share: each ESME's "tpslimit" and (with
  // "cluster.shared_binds") each target's "bindqty" hold for the cluster,
  // the configuration is one for the cluster, and the status page sees
  // every instance. False (nothing to do) with the journal.
  bool operate(SMPPUpstream& upstream, ESMERateShares& rates, ZorbelConfiguration& config);
  // The instances of the cluster as last read (an empty array without one).
  nlohmann::json clusterView() const;
  // The settings of the Redis store when "state.backend" is "redis" (out
  // filled), true for the journal; false with SEVERE lines naming each bad
  // setting. `check` and start-up use it alike.
  static bool backendSettings(ZorbelConfiguration& config, RedisStoreSettings* out);

 private:
  bool startRedis(ZorbelConfiguration& config, uint64_t msgidTtlUs, uint64_t deliverTtlUs,
                  uint64_t parkTtlUs);
  static std::string defaultInstanceId(ZorbelConfiguration& config);

  Tracker& tracker_;
  DeliverSMQueue& queue_;
  MetricsRegistry& metrics_;
  std::unique_ptr<StateStore> store_;
  RedisStateStore* redis_ = nullptr;  // store_, when it is the Redis store
  std::shared_ptr<ClusterOperations> operations_;
  // Shared with the timer, which may outlive a stop on the loop's side.
  std::shared_ptr<std::atomic<bool>> expiring_ = std::make_shared<std::atomic<bool>>(false);
};
