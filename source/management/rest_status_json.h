// The document of "/status.json", the status page's only data source: the
// version and uptime, the configuration generation, the bound ESMEs, every
// upstream bind by target set, and the process-wide counters the page turns
// into rates per second. Everything is read from what the metrics, the
// sessions' board and the upstream manager keep anyway; the server keeps no
// history (the page keeps its own).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "management/live_status.h"
#include "management/rest_status.h"
#include "runtime/clock.h"

class MetricsRegistry;
class ZorbelConfiguration;

struct StatusJsonDeps {
  ZorbelConfiguration& config;
  MetricsRegistry& metrics;
  UpstreamStatusSource& upstream;
  BoundESMESource* esmes;  // null: no ESME can be bound (no downstream service)
  Clock& clock;
  // The instances of a cluster (null: not part of one).
  std::function<nlohmann::json()> cluster = nullptr;
};

class StatusJson {
 public:
  // The process counts as started when this is built (with the REST server,
  // before any SMPP traffic).
  explicit StatusJson(const StatusJsonDeps& deps);

  nlohmann::json build();
  // build(), serialised compactly.
  std::string render();

 private:
  nlohmann::json totals() const;
  nlohmann::json esmes();
  nlohmann::json targetSets();

  StatusJsonDeps deps_;
  uint64_t startedSteadyNs_;
  // Reused between requests.
  std::vector<BoundESMEStatus> esmeRows_;
  std::vector<UpstreamBindStatus> bindRows_;
};

// Names used in the document.
const char* bindCommandName(uint32_t bindCommandId);   // "transceiver", ...
const char* upstreamBindTypeName(uint32_t bindType);   // "receiver", ...
const char* upstreamStateName(UpstreamBindStatus::State state);  // "bound", ...
