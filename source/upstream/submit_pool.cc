#include "upstream/submit_pool.h"

#include <cinttypes>
#include <cstdio>

#include "runtime/log.h"

void SubmitPools::add(const std::string& targetSet, const std::string& smscName, uint64_t smscid,
                      int32_t weight) {
  size_t size = 0;
  {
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
  auto it = pools_.find(targetSet);
  if (it == pools_.end() || it->second.empty()) return 0;
  uint64_t id = it->second.front();
  it->second.pop_front();
  it->second.push_back(id);
  return id;
}

std::vector<uint64_t> SubmitPools::slots(std::string_view targetSet) const {
  auto it = pools_.find(targetSet);
  if (it == pools_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

std::string SubmitPools::dumpText() const {
  std::string out;
  char hex[24];
  for (const auto& [name, pool] : pools_) {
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
