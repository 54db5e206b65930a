// StateStore: where the tracker's message-id map and parked receipts and the
// deliver queue keep what must survive a crash.
//
// The services keep their state in memory and describe every change to the
// store (a StateChange). Each change answers a ticket; a change is durable
// once the store has committed its ticket. An answer that promises a change
// to a peer (the submit_sm_resp that hands out a message id, the
// deliver_sm_resp that takes a receipt over) leaves only once its ticket is
// durable: the loop that owns the answer keeps it (HeldAnswers in
// relay/owed_answer.h) and lets it go when the store says "durable up to
// N", so the loop never waits on the disk and the store never touches a
// session.
//
// Backends: NullStateStore (no durability, answers go at once) and
// JournalStateStore (an append-only file with group commit). A backend that
// keeps the state in a server shared by several daemons implements the same
// operations; the services do not change.
//
// Threads: record is called from any thread, inside the callers' own locks
// (so that a rewrite's snapshot and the changes after it line up); a store
// never calls back into a service while it holds its own lock. The durable
// listener runs on the store's thread and should only post.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "state/state_change.h"


// Receives changes: while loading, and from a snapshot source.
using StateSink = std::function<void(const StateChange&)>;
// Writes every live entry of the services as puts into the sink.
using SnapshotSource = std::function<void(const StateSink&)>;

class StateStore {
 public:
  virtual ~StateStore() = default;

  // True when changes are kept on disk (the answers wait for them).
  virtual bool durable() const = 0;

  // Takes one change; answers its ticket, 0 when there is nothing to wait for.
  virtual uint64_t record(const StateChange& change) = 0;

  // Every ticket up to this one is durable. Any thread, without a lock.
  virtual uint64_t durableTicket() const = 0;
  // Called (on the store's thread) each time durableTicket moves; set
  // before start.
  virtual void setDurableListener(std::function<void()> listener) = 0;

  // Hands everything the store holds to sink, as changes to replay in order.
  // Called once, before start.
  virtual void load(const StateSink& sink) = 0;

  // Where rewrites read the live state from; set before start.
  virtual void setSnapshotSource(SnapshotSource source) = 0;

  // Writes a fresh snapshot of the live state, then starts committing.
  virtual bool start() = 0;

  // Commits everything recorded, sends every held answer, writes a final
  // snapshot and stops. The services must still be alive.
  virtual void stop() = 0;

  // False while the store cannot take changes (a server that has been away
  // longer than its time-out): work that would need one is refused rather
  // than promised. Any thread, without a lock.
  virtual bool accepting() const { return true; }

  // A store that several instances share: a receipt may name an id that
  // another instance handed out, and a local miss is not the last word.
  virtual bool shared() const { return false; }
  // Shared stores: who owns message id (or its other spelling, otherId,
  // when not empty) among all instances. done runs on the store's thread
  // with reached false when the store could not be asked; else with the
  // ESME and the spelling that matched (both empty when nobody owns it) and
  // the instance that handed the id out when that is another one (empty
  // when it is this one). The entry stays until an erase of the matched id
  // is recorded, so that a crash before the receipt is queued loses nothing.
  using FoundMessageID = std::function<void(bool reached, std::string esme, std::string matchedId,
                                            std::string instance)>;
  virtual void findMessageID(uint64_t /*targetKey*/, std::string /*id*/, std::string /*otherId*/,
                             FoundMessageID done) {
    done(true, {}, {}, {});
  }

  // What a receipt tells the charging records of the message it reports.
  struct ReceiptCharge {
    uint64_t smscid = 0;
    std::string smscName;
    std::string messageId;
    uint32_t state = 0;
    uint32_t error = 0;
    std::string doneDate;
  };
  // Shared stores: a receipt for a message another instance sent completes
  // that instance's charging record: it is passed on to it.
  virtual void chargeElsewhere(const std::string& /*instance*/, const ReceiptCharge& /*charge*/) {}
  // Shared stores: a receipt whose id nobody owned yet (the instance that
  // sent the message may not have written it): its id is looked up again
  // until the park lifetime ends, and its charge goes to whichever
  // instance turns out to own it.
  virtual void chargeWhenKnown(uint64_t /*targetKey*/, const ReceiptCharge& /*charge*/) {}
};

// Durability off: nothing is kept, every answer goes at once.
class NullStateStore : public StateStore {
 public:
  bool durable() const override { return false; }
  uint64_t record(const StateChange&) override { return 0; }
  uint64_t durableTicket() const override { return UINT64_MAX; }
  void setDurableListener(std::function<void()>) override {}
  void load(const StateSink&) override {}
  void setSnapshotSource(SnapshotSource) override {}
  bool start() override { return true; }
  void stop() override {}
};

// A NullStateStore shared by services that were given no store.
StateStore& nullStateStore();
