/*
 * Implements the MSISDN cache as a list ordered oldest-stored first plus a hash map from number to
 * list node, both changed together under one mutex. store moves an entry to, or appends it at, the
 * new end, and trimLocked then pops from the old end. Expiry and the cap therefore cost only the
 * entries removed, and find removes an expired entry lazily when it is probed.
 */
#include "lookup/msisdn_cache.h"

MSISDNCache::MSISDNCache(const Clock& clock, uint64_t periodUs, size_t maxEntries)
    : clock_(clock), periodNs_(periodUs * 1000), maxEntries_(maxEntries < 1 ? 1 : maxEntries) {}

void MSISDNCache::configure(uint64_t periodUs, size_t maxEntries) {
  std::lock_guard<std::mutex> lock(mutex_);
  periodNs_ = periodUs * 1000;
  maxEntries_ = maxEntries < 1 ? 1 : maxEntries;
  trimLocked(clock_.steadyNs());
}

bool MSISDNCache::expired(const Entry& e, uint64_t nowNs) const {
  return periodNs_ != 0 && nowNs - e.storedNs >= periodNs_;
}

bool MSISDNCache::find(uint64_t msisdn, uint64_t& network) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = index_.find(msisdn);
  if (it == index_.end()) return false;
  if (expired(*it->second, clock_.steadyNs())) {
    order_.erase(it->second);
    index_.erase(it);
    return false;
  }
  network = it->second->network;
  return true;
}

bool MSISDNCache::store(uint64_t msisdn, uint64_t network) {
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t now = clock_.steadyNs();
  bool changed = true;
  auto it = index_.find(msisdn);
  if (it != index_.end()) {
    changed = it->second->network != network;
    it->second->network = network;
    it->second->storedNs = now;
    // splice relinks the node without invalidating its iterator, so index_ still points at it.
    order_.splice(order_.end(), order_, it->second);
  } else {
    order_.push_back(Entry{msisdn, network, now});
    index_.emplace(msisdn, std::prev(order_.end()));
  }
  trimLocked(now);
  return changed;
}

void MSISDNCache::trimLocked(uint64_t nowNs) {
  // Entries are ordered by storedNs, so the first live entry ends the expiry sweep. Example: with
  // cap 3 and four entries, one pop of the front restores the cap.
  while (!order_.empty() && (order_.size() > maxEntries_ || expired(order_.front(), nowNs))) {
    index_.erase(order_.front().msisdn);
    order_.pop_front();
  }
}

size_t MSISDNCache::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return order_.size();
}
