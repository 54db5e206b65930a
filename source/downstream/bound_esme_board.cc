/*
 * Keeps the bound sessions in a map keyed by session id, behind one mutex. Binds and closes write
 * the map; the status page and receiver lookups take copies of it.
 */
#include "downstream/bound_esme_board.h"

#include "smpp/pdu_header.h"

#include <utility>

void BoundESMEBoard::bound(BoundESMEStatus entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t id = entry.sessionId;
  // A rebind on the same session id overwrites the earlier entry rather than adding a second one.
  sessions_[id] = std::move(entry);
}

void BoundESMEBoard::unbound(uint64_t sessionId) {
  std::lock_guard<std::mutex> lock(mutex_);
  sessions_.erase(sessionId);
}

size_t BoundESMEBoard::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sessions_.size();
}

void BoundESMEBoard::boundESMEs(std::vector<BoundESMEStatus>& out) {
  out.clear();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    out.reserve(sessions_.size());
    for (const auto& [id, entry] : sessions_) out.push_back(entry);
  }
  // Depths are asked after the board's lock is released, so the queue's mutex is never taken while
  // holding it. Each depth is a separate lookup, not one snapshot.
  for (BoundESMEStatus& e : out) e.deliverQueueDepth = deliverQueue_.size(e.esmeKey);
}

std::vector<std::string> BoundESMEBoard::receiverKeys() const {
  std::vector<std::string> keys;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [id, entry] : sessions_) {
    // Every bind except transmitter counts as receiving. An ESME key bound on two sessions is
    // listed twice.
    if (entry.bindCommandId != SMPP::BIND_TRANSMITTER) keys.push_back(entry.esmeKey);
  }
  return keys;
}
