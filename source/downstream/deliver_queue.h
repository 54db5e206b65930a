// DeliverSMQueue: the deliver_sm bodies waiting for an ESME, and the receipts
// that arrived before their message id was known.
//
// Producers are the upstream thread (relayed receipts and MO messages) and
// the downstream loop (local receipts); the only consumer is the downstream
// loop, which pops one body at a time for a receiver-capable session of the
// ESME. Bodies survive the ESME's sessions: nothing expires, nothing is
// capped, so the queue gauge is the only view of an ESME that never binds to
// receive.
//
// One mutex guards everything; the gauge is a handle (no registry lock), so
// holding the queue mutex never waits on anything else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "management/metrics_registry.h"

class DeliverSMQueue {
 public:
  using Body = std::vector<uint8_t>;

  // The gauge "sysDeliverSMQueue_fifo_queue_size" of metrics follows the
  // number of queued bodies.
  explicit DeliverSMQueue(MetricsRegistry& metrics);
  DeliverSMQueue(const DeliverSMQueue&) = delete;
  DeliverSMQueue& operator=(const DeliverSMQueue&) = delete;

  // Appends a copy of a complete deliver_sm body (no header) to the ESME's
  // FIFO, creating it.
  void push(std::string_view systemId, const uint8_t* body, size_t length);
  // Puts a body that was popped but could not be handed to a session back
  // at the FRONT of the ESME's FIFO, so order is kept and nothing is lost.
  void pushFront(std::string_view systemId, Body&& body);
  // Moves the oldest body of the ESME into out. False when there is none.
  bool pop(std::string_view systemId, Body& out);

  // Queued bodies of one ESME / of all ESMEs.
  size_t size(std::string_view systemId) const;
  size_t totalSize() const;

  // Parks a receipt whose message id is not known yet: a fast SMSC may send
  // it before the submit_sm_resp that carries the id. Receipts are parked
  // per target (the upper part of smscid), because under separate
  // transmitter and receiver binds the receipt and the answer arrive on
  // different binds of the same target.
  void addUnknown(uint64_t smscid, const std::string& messageId, const uint8_t* body,
                  size_t length, uint64_t nowUs);
  // Once the answer makes the id known: moves the parked receipt of the
  // same target and id to the back of the owning ESME's queue, so it is
  // delivered rather than lost. True when one was parked.
  bool checkUnknown(uint64_t smscid, const std::string& messageId, std::string_view esmeSystemId);
  size_t parkedCount() const;

 private:
  struct Parked {
    Body body;
    uint64_t arrivalUs = 0;
  };

  // The target part of an smscid (its bind index dropped).
  static uint64_t parkingKey(uint64_t smscid) { return smscid >> 8; }

  const char* component_ = "DeliverSMQueue";
  mutable std::mutex mutex_;
  // std::less<> lets the loop look up by the session's system id without
  // building a string per delivery attempt.
  std::map<std::string, std::deque<Body>, std::less<>> fifos_;
  std::map<std::pair<uint64_t, std::string>, Parked> parked_;
  size_t total_ = 0;
  GaugeHandle queueSize_;
};
