// The upstream status report served on "/status", and the bind states of the
// status page. The upstream manager implements the source; until it runs,
// NoUpstreamStatus answers a report without any bind.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "management/live_status.h"

class ZorbelConfiguration;

class UpstreamStatusSource {
 public:
  virtual ~UpstreamStatusSource() = default;
  // Fills `out` with {"statusReport": [...], "summary": {...}}.
  virtual void statusReport(nlohmann::json& out) = 0;
  // Every requested bind with its state, in smscid order.
  virtual void bindStatus(std::vector<UpstreamBindStatus>& out) = 0;
};

class NoUpstreamStatus final : public UpstreamStatusSource {
 public:
  explicit NoUpstreamStatus(ZorbelConfiguration& config) : config_(config) {}
  // No entries; "targetsets" still counts the configured sets.
  void statusReport(nlohmann::json& out) override;
  void bindStatus(std::vector<UpstreamBindStatus>& out) override { out.clear(); }

 private:
  ZorbelConfiguration& config_;
};
