// The upstream status report served on "/status". The upstream manager
// implements the source; until it runs, NoUpstreamStatus answers a report
// without any bind.
#pragma once

#include <nlohmann/json.hpp>

class ZorbelConfiguration;

class UpstreamStatusSource {
 public:
  virtual ~UpstreamStatusSource() = default;
  // Fills `out` with {"statusReport": [...], "summary": {...}}.
  virtual void statusReport(nlohmann::json& out) = 0;
};

class NoUpstreamStatus final : public UpstreamStatusSource {
 public:
  explicit NoUpstreamStatus(ZorbelConfiguration& config) : config_(config) {}
  // No entries; "targetsets" still counts the configured sets.
  void statusReport(nlohmann::json& out) override;

 private:
  ZorbelConfiguration& config_;
};
