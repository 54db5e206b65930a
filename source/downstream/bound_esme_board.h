// The board of bound ESME sessions that the status page lists: a session
// enters it when its bind is accepted and leaves it when it unbinds or
// closes. Only binds and closes write to it, never the message path; the
// REST thread reads it once per status request.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "downstream/deliver_queue.h"
#include "management/live_status.h"

class BoundESMEBoard final : public BoundESMESource {
 public:
  explicit BoundESMEBoard(DeliverSMQueue& deliverQueue) : deliverQueue_(deliverQueue) {}

  // A bind accepted on session `entry.sessionId` (a rebind replaces it).
  void bound(BoundESMEStatus entry);
  // The session unbound or closed; unknown ids are ignored.
  void unbound(uint64_t sessionId);
  size_t size() const;
  // The ESME keys with a receiver or transceiver bind here: where their
  // deliver_sm can go.
  std::vector<std::string> receiverKeys() const;

  // The sessions in bind order, each with its ESME's deliver queue depth.
  // The board's lock is released before the queue is asked.
  void boundESMEs(std::vector<BoundESMEStatus>& out) override;

 private:
  DeliverSMQueue& deliverQueue_;
  mutable std::mutex mutex_;
  // Session ids grow with every connection, so id order is connection order.
  std::map<uint64_t, BoundESMEStatus> sessions_;
};
