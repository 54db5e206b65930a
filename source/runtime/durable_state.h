// The daemon's durable state: which store holds the message-id map and the
// deliver queue, loading it at start, the once-a-second expiry, and the
// final snapshot at shutdown.
//
// Files in the working directory: "state.journal" (the store of
// "state.durable" true) and "msgtrack" (the id map alone, written at exit
// when durability is off). Whichever of the two is newer holds the newer
// message-id map, so switching "state.durable" either way loses no id.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "config/configuration.h"
#include "downstream/deliver_queue.h"
#include "management/metrics_registry.h"
#include "state/state_store.h"
#include "upstream/tracker.h"

class DurableState {
 public:
  DurableState(Tracker& tracker, DeliverSMQueue& queue, MetricsRegistry& metrics)
      : tracker_(tracker), queue_(queue), metrics_(metrics) {}
  ~DurableState() { stop(); }

  // Applies the lifetimes and caps, loads the state and starts the store
  // and the expiry. False when the journal cannot be written (the daemon
  // must not promise durability it does not have).
  bool start(ZorbelConfiguration& config);
  // Stops the expiry, commits what is left, writes the final snapshot.
  void stop();

 private:
  void expiryLoop();

  Tracker& tracker_;
  DeliverSMQueue& queue_;
  MetricsRegistry& metrics_;
  std::unique_ptr<StateStore> store_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread expiry_;
};
