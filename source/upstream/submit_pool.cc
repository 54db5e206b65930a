/*
 * Keeps, per target set, a deque of smscids in which each bind appears once per unit of weight.
 * The id-taking next moves the front to the back, so ids come out in insertion order in proportion
 * to their weights. The pool-taking next is static, and find lets the submit path look a pool up
 * once and rotate it directly. clear empties a pool but keeps it, so exists stays true.
 */
#include "upstream/submit_pool.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "runtime/log.h"

void SubmitPools::add(const std::string& targetSet, const std::string& smscName, uint64_t smscid,
                      int32_t weight) {
  size_t size = 0;
  {
    // operator[] creates the pool even for a weight of 0 or less, so exists becomes true and the
    // log shows the unchanged size.
    auto& pool = pools_[targetSet];
    for (int32_t i = 0; i < weight; ++i) pool.push_back(smscid);
    size = pool.size();
  }
  logApplication(INFO, this, component_, "addSMSCToTargetSetSubmitPool",
                 "STSid=%s smscname=%s smscid=0x%llx weight=%d size=%d", targetSet.c_str(),
                 smscName.c_str(), (unsigned long long)smscid, weight, (int)size);
}

void SubmitPools::clear(std::string_view targetSet) {
  auto it = pools_.find(targetSet);
  if (it != pools_.end()) it->second.clear();
}

int32_t SubmitPools::size(std::string_view targetSet) const {
  auto it = pools_.find(targetSet);
  return it == pools_.end() ? 0 : static_cast<int32_t>(it->second.size());
}

bool SubmitPools::exists(std::string_view targetSet) const {
  return pools_.find(targetSet) != pools_.end();
}

uint64_t SubmitPools::next(std::string_view targetSet) {
  Pool* pool = find(targetSet);
  return pool == nullptr ? 0 : next(*pool);
}

SubmitPools::Pool* SubmitPools::find(std::string_view targetSet) {
  auto it = pools_.find(targetSet);
  return it == pools_.end() ? nullptr : &it->second;
}

// An empty pool yields 0. For {A, A, B} this returns A and leaves {A, B, A}, so the next two calls
// give A, then B.
uint64_t SubmitPools::next(Pool& pool) {
  if (pool.empty()) return 0;
  const uint64_t id = pool.front();
  pool.pop_front();
  pool.push_back(id);
  return id;
}

std::vector<uint64_t> SubmitPools::slots(std::string_view targetSet) const {
  auto it = pools_.find(targetSet);
  if (it == pools_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

std::string SubmitPools::dumpText() const {
  std::vector<const NameMap<Pool>::value_type*> byName;
  for (const auto& entry : pools_) byName.push_back(&entry);
  // Sorting the entries by name makes the dump's order independent of the map's iteration order.
  std::sort(byName.begin(), byName.end(), [](auto* a, auto* b) { return a->first < b->first; });
  std::string out;
  // 24 bytes hold "0x", up to 16 hex digits, the trailing space and the NUL.
  char hex[24];
  for (const auto* entry : byName) {
    const std::string& name = entry->first;
    const Pool& pool = entry->second;
    out += "Shared Target Set ID: ";
    out += name;
    out += "\nSMSC IDs: ";
    for (uint64_t id : pool) {
      snprintf(hex, sizeof hex, "0x%" PRIx64 " ", id);
      out += hex;
    }
    out += "\n";
  }
  return out;
}
