#include "downstream/esme_rate_shares.h"

#include <algorithm>

namespace {
constexpr uint64_t kUnit = 1000000;  // one submission in the bucket
// At most half a second's share at once: over any 10 s an instance lets
// through at most 10.5 seconds' worth.
constexpr uint64_t kBurstDivisor = 2;
// Time beyond which an idle bucket is simply full.
constexpr uint64_t kMaxElapsedUs = 10 * kUnit;

// The counts have one writer (the loop that owns the sessions) and are only
// read elsewhere: a plain load and store, not a locked read-modify-write
// per message.
void bump(std::atomic<uint64_t>& count) {
  count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}
}  // namespace

bool ESMERateShares::Entry::admit(uint64_t nowUs, uint32_t limit) {
  bump(offered);
  if (limit >= kNoLimit) {
    bump(admitted);
    return true;
  }
  uint64_t perSecond = share.load(std::memory_order_relaxed);
  if (perSecond == kUnset) perSecond = limit / std::max<uint32_t>(1, instances_->load(std::memory_order_relaxed));
  perSecond = std::min<uint64_t>(perSecond, limit);
  const uint64_t capacity = std::max<uint64_t>(kUnit, perSecond * kUnit / kBurstDivisor);
  if (lastUs_ == 0) {
    tokens_ = capacity;
  } else if (nowUs > lastUs_) {
    const uint64_t elapsed = std::min(nowUs - lastUs_, kMaxElapsedUs);
    tokens_ = std::min(capacity, tokens_ + elapsed * perSecond);
  }
  lastUs_ = std::max(lastUs_, nowUs);
  if (tokens_ < kUnit) return false;
  tokens_ -= kUnit;
  bump(admitted);
  return true;
}

std::shared_ptr<ESMERateShares::Entry> ESMERateShares::join(const std::string& esme) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::shared_ptr<Entry>& entry = entries_[esme];
  if (!entry) {
    entry = std::make_shared<Entry>();
    entry->instances_ = &instances_;
  }
  entry->sessions.fetch_add(1);
  return entry;
}

void ESMERateShares::leave(const std::shared_ptr<Entry>& entry) {
  if (entry) entry->sessions.fetch_sub(1);
}

std::vector<ESMERateShares::Demand> ESMERateShares::demands() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Demand> out;
  out.reserve(entries_.size());
  for (const auto& [esme, e] : entries_) {
    out.push_back({esme, e->sessions.load(), e->offered.load(), e->admitted.load()});
  }
  return out;
}

void ESMERateShares::setShare(const std::string& esme, uint32_t perSecond) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(esme);
  if (it != entries_.end()) it->second->share.store(perSecond);
}
