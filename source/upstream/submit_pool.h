// The weighted submit pools of the target sets: per target set, the binds that
// may carry its submissions, each repeated as often as its target's weight.
// Selection is plain rotation: take the front, put it at the back.
//
// Threads: the upstream thread only (it rotates per submission and refills
// at a reload).
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/name_hash.h"

class SubmitPools {
 public:
  // Appends smscid weight times to the pool of targetSet (creating the pool),
  // and logs the new size. A weight of 0 or less adds nothing.
  void add(const std::string& targetSet, const std::string& smscName, uint64_t smscid,
           int32_t weight);
  // Empties the pool of targetSet; the pool itself stays.
  void clear(std::string_view targetSet);
  // Slots of the pool; 0 when there is none.
  int32_t size(std::string_view targetSet) const;
  bool exists(std::string_view targetSet) const;
  // The id at the front, moved to the back; 0 when there is no pool or it is empty.
  uint64_t next(std::string_view targetSet);

  // One pool, for the submit path that looks it up once per submission.
  using Pool = std::deque<uint64_t>;
  Pool* find(std::string_view targetSet);
  static uint64_t next(Pool& pool);
  // The slots in rotation order (tests, dump).
  std::vector<uint64_t> slots(std::string_view targetSet) const;
  // "Shared Target Set ID: <name>" and "SMSC IDs: 0x.. 0x.." per pool.
  std::string dumpText() const;

 private:
  const char* const component_ = "SMPPUpstream";
  NameMap<Pool> pools_;
};
