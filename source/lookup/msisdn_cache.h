// The MSISDN lookup cache: number -> network id, with an age limit and a cap
// on the number of entries, so memory follows the traffic of the last period
// rather than every number ever seen.
//
// Entries are kept in the order they were last stored; expiry and the cap
// both take from the old end. A lookup is one hash probe under the lock.
//
// Thread-safe: the lock guards everything; it is held for a probe or an
// insert only, and nothing is called while it is held but the clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <unordered_map>

#include "runtime/clock.h"

class MSISDNCache {
 public:
  // periodUs 0: entries never expire. maxEntries is at least 1.
  MSISDNCache(const Clock& clock, uint64_t periodUs, size_t maxEntries);

  void configure(uint64_t periodUs, size_t maxEntries);

  // True with the network of a live entry; an expired one is removed.
  bool find(uint64_t msisdn, uint64_t& network);
  // Creates or refreshes the entry (its age restarts), then drops expired
  // entries and, beyond the cap, the oldest. True when the stored value is
  // new or changed.
  bool store(uint64_t msisdn, uint64_t network);
  size_t size() const;

 private:
  struct Entry {
    uint64_t msisdn;
    uint64_t network;
    uint64_t storedNs;
  };
  bool expired(const Entry& e, uint64_t nowNs) const;
  void trimLocked(uint64_t nowNs);

  const Clock& clock_;
  mutable std::mutex mutex_;
  uint64_t periodNs_;
  size_t maxEntries_;
  std::list<Entry> order_;  // oldest first
  std::unordered_map<uint64_t, std::list<Entry>::iterator> index_;
};
