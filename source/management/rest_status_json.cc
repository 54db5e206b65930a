#include "management/rest_status_json.h"

#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "config/configuration.h"
#include "metrics/metrics_registry.h"
#include "runtime/build_info.h"
#include "runtime/net_address.h"
#include "smpp/pdu_header.h"

using nlohmann::json;

namespace {

uint64_t msOf(uint64_t us) { return us / 1000; }

// The configured target sets in id order, each with its target names in
// configured order; copied so that configLock is held only for the copy.
std::vector<std::pair<SharedTargetSet, std::vector<std::string>>> configuredSets(
    ZorbelConfiguration& config) {
  std::vector<std::pair<SharedTargetSet, std::vector<std::string>>> sets;
  std::lock_guard<std::mutex> lock(config.configLock);
  for (const auto& [id, set] : config.confSharedTargetSets) {
    SharedTargetSet head;
    head.id = set.id;
    head.name = set.name;
    head.submitsEnabled = set.submitsEnabled;
    std::vector<std::string> names;
    for (const TargetEntry& t : set.targets) names.push_back(t.name);
    sets.emplace_back(std::move(head), std::move(names));
  }
  return sets;
}

}  // namespace

const char* bindCommandName(uint32_t bindCommandId) {
  switch (bindCommandId) {
    case SMPP::BIND_RECEIVER: return "receiver";
    case SMPP::BIND_TRANSMITTER: return "transmitter";
    case SMPP::BIND_TRANSCEIVER: return "transceiver";
    default: return "unknown";
  }
}

const char* upstreamBindTypeName(uint32_t bindType) {
  switch (bindType) {
    case 0: return "receiver";
    case 1: return "transmitter";
    case 2: return "transceiver";
    default: return "unknown";
  }
}

const char* upstreamStateName(UpstreamBindStatus::State state) {
  switch (state) {
    case UpstreamBindStatus::State::Bound: return "bound";
    case UpstreamBindStatus::State::Connecting: return "connecting";
    case UpstreamBindStatus::State::AdminDown: return "admin-down";
    case UpstreamBindStatus::State::BackOff: return "back-off";
    case UpstreamBindStatus::State::Elsewhere: return "elsewhere";
  }
  return "unknown";
}

StatusJson::StatusJson(const StatusJsonDeps& deps)
    : deps_(deps), startedSteadyNs_(deps.clock.steadyNs()) {}

std::string StatusJson::render() {
  return build().dump(-1, ' ', false, json::error_handler_t::replace);
}

json StatusJson::build() {
  const uint64_t nowUs = deps_.clock.nowUs();
  const uint64_t uptimeUs = (deps_.clock.steadyNs() - startedSteadyNs_) / 1000;
  json doc = json::object();
  doc["version"] = kBuildRevision;
  doc["buildTime"] = std::string(kBuildDate) + " " + kBuildTime;
  doc["now"] = msOf(nowUs);
  doc["startedAt"] = msOf(nowUs - uptimeUs);
  doc["uptimeSeconds"] = uptimeUs / 1000000;
  const uint64_t generation = deps_.config.configGeneration.load();
  doc["configGeneration"] = generation;
  doc["totals"] = totals();
  doc["esmes"] = esmes();
  doc["targetSets"] = targetSets();
  if (deps_.cluster) doc["cluster"] = json{{"instances", deps_.cluster()}};
  return doc;
}

// Cumulative counts since start (the page takes differences) and the deliver
// queue depth now. "failed" are submissions Tandrel itself could not carry:
// no route or bind to take them (0x45), or their bind closed before the
// SMSC answered (0x08).
json StatusJson::totals() const {
  const MetricsRegistry& m = deps_.metrics;
  return json{
      {"submits", m.counterValue("smppSubmitSMTotal")},
      {"responses", m.counterValue("smppSubmitSMRespTotal")},
      {"receipts", m.counterValue("smppDeliverSMDLR")},
      {"throttled", m.counterValue("smppSubmitSMThrottle")},
      {"refused", m.counterValue("smppSubmitSMRespRefused")},
      {"failed", m.counterValue("smppSubmitSMNoRoute") + m.counterValue("smppSubmitSMUnanswered")},
      {"deliverQueue", m.gaugeValue("sysDeliverSMQueue_fifo_queue_size")},
  };
}

// One row per bound session. Rate and throttled count are the ESME's (all
// its sessions together), as its metric series count them.
json StatusJson::esmes() {
  json rows = json::array();
  if (deps_.esmes == nullptr) return rows;
  deps_.esmes->boundESMEs(esmeRows_);
  const MetricsRegistry& m = deps_.metrics;
  for (const BoundESMEStatus& e : esmeRows_) {
    const std::pair<std::string_view, std::string_view> label{"esme", e.metricsLabel};
    rows.push_back(json{
        {"systemId", e.systemId},
        {"address", e.address},
        {"port", e.port},
        {"bindType", bindCommandName(e.bindCommandId)},
        {"boundSince", msOf(e.boundSinceUs)},
        {"submitRate", m.rateValue(metricSeries("smppSubmitSMRate_ESME", {label}))},
        {"throttled", m.counterValue(metricSeries("smppSubmitSMThrottle_ESME", {label}))},
        {"deliverQueue", e.deliverQueueDepth},
    });
  }
  return rows;
}

// Target sets as configured (id order), targets in configured order, each
// with its binds (smscid order). Rate, answers and refusals are the
// target's, over all its binds. Binds of targets no longer configured (kept
// admin down by the upstream manager) follow their set's configured targets.
json StatusJson::targetSets() {
  deps_.upstream.bindStatus(bindRows_);
  std::map<std::string, std::map<std::string, std::vector<const UpstreamBindStatus*>>> bySet;
  for (const UpstreamBindStatus& b : bindRows_) bySet[b.targetSet][b.target].push_back(&b);

  const MetricsRegistry& m = deps_.metrics;
  auto targetRow = [&](const std::string& name,
                       const std::vector<const UpstreamBindStatus*>* binds) {
    const std::pair<std::string_view, std::string_view> label{"smsc", name};
    json bindList = json::array();
    if (binds != nullptr) {
      for (const UpstreamBindStatus* b : *binds) {
        json row{{"smscid", b->smscid},
                 {"bindIndex", b->bindIndex},
                 {"bindType", upstreamBindTypeName(b->bindType)},
                 {"address", net::joinHostPort(b->host, b->port)},
                 {"state", upstreamStateName(b->state)}};
        if (b->state == UpstreamBindStatus::State::BackOff) row["nextTry"] = msOf(b->nextTryUs);
        bindList.push_back(std::move(row));
      }
    }
    return json{{"name", name},
                {"submitRate", m.rateValue(metricSeries("smppSubmitSMRate_SMSC", {label}))},
                {"answers", m.counterValue(metricSeries("smppSubmitSMResp_SMSC", {label}))},
                {"refusals", m.counterValue(metricSeries("smppSubmitSMRespRefused_SMSC", {label}))},
                {"binds", std::move(bindList)}};
  };

  json sets = json::array();
  std::set<std::string> shown;
  for (const auto& [set, names] : configuredSets(deps_.config)) {
    auto& targets = bySet[set.id];
    json targetList = json::array();
    std::set<std::string> listed;
    for (const std::string& name : names) {
      if (!listed.insert(name).second) continue;
      auto it = targets.find(name);
      targetList.push_back(targetRow(name, it == targets.end() ? nullptr : &it->second));
    }
    for (const auto& [name, binds] : targets) {
      if (listed.count(name) == 0) targetList.push_back(targetRow(name, &binds));
    }
    sets.push_back(json{{"id", set.id},
                        {"name", set.name},
                        {"submitsEnabled", set.submitsEnabled},
                        {"targets", std::move(targetList)}});
    shown.insert(set.id);
  }
  // Binds of a set removed from the configuration.
  for (const auto& [id, targets] : bySet) {
    if (shown.count(id) != 0 || targets.empty()) continue;
    json targetList = json::array();
    for (const auto& [name, binds] : targets) targetList.push_back(targetRow(name, &binds));
    sets.push_back(json{{"id", id}, {"name", ""}, {"submitsEnabled", false},
                        {"targets", std::move(targetList)}});
  }
  return sets;
}
