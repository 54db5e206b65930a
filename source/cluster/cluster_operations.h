// What makes the instances on one Redis one router for the operator, beyond
// the shared state: limits that hold for the cluster, binds to the SMSCs
// shared by the cluster, one configuration, and a view of every instance.
// Runs in the Redis store's cluster pass, on the store's loop.
//
//  - Heartbeat: every second an instance writes its summary (bound ESMEs
//    with their sessions and rates, binds per target) as the value of its
//    "alive:" key and reads every live instance's, which the status page
//    shows.
//  - An ESME's "tpslimit": each instance publishes how many submissions of
//    the ESME it was offered in the last second; from the same figures
//    every instance computes the same max-min fair split of the limit and
//    lets its own share through (esme_rate_shares.h).
//  - A target's "bindqty": bind i of a target is leased to live instance
//    i mod n (the live instances in name order) through the key prefix "b:"
//    target ":" i, taken with SET NX and renewed every second with a 10 s
//    lifetime. A lease another instance holds is taken only once that
//    instance has let go (its bind closed) or died (the lease lapsed).
//  - The configuration: every member of the document but "base" (each
//    instance's own listeners, files and identity) is kept in the hash
//    prefix "config" with a version; a change saved here is written there,
//    a newer version is applied here and written to tandrel.conf.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cluster/redis_client.h"
#include "runtime/clock.h"

// The shares of a limit: each asks demands[i] (per second); every one gets
// at most what it asks until the limit is spent, the smallest first, and
// what nobody asked for is split evenly so each may grow into it. Sums to
// at most limit.
std::vector<uint64_t> fairShares(uint64_t limit, const std::vector<uint64_t>& demands);

// Which of a target's binds (0 .. quantity-1) the instance at position
// `index` of `live` instances is to hold.
inline bool leasedTo(uint32_t bind, size_t index, size_t live) {
  return live != 0 && bind % live == index;
}

struct ClusterOperationsHooks {
  struct EsmeFigures {
    std::string esme;
    uint32_t sessions = 0;
    uint64_t offered = 0;   // since the start
    uint64_t admitted = 0;  // since the start
  };
  struct Target {
    std::string name;
    uint32_t bindQty = 0;
    std::vector<uint32_t> open;  // binds with a connection here, by index
  };
  using Leases = std::map<std::string, std::vector<uint32_t>>;  // target -> binds held

  std::function<std::vector<EsmeFigures>()> esmes;
  // The ESME's configured "tpslimit".
  std::function<uint32_t(const std::string& esme)> limit;
  std::function<void(const std::string& esme, uint32_t perSecond)> setShare;
  std::function<void(uint32_t live)> setInstances;
  // Null when binds are not shared ("cluster.shared_binds" false).
  std::function<std::vector<Target>()> targets;
  std::function<void(Leases held)> leases;
  // The shared part of the configuration (JSON text), and applying a newer
  // one (false when it does not load).
  std::function<std::string()> sharedConfig;
  std::function<bool(const std::string& text)> applyConfig;
  // The version of the shared configuration this instance has now.
  std::function<void(uint64_t version)> configVersion;
};

class ClusterOperations {
 public:
  ClusterOperations(std::string prefix, std::string instanceId, Clock& clock,
                    ClusterOperationsHooks hooks);

  // This instance's summary, the value of its "alive:" key.
  std::string summary();
  // Once a second, after the heartbeat is written.
  void second(RedisClient& client);
  // Every cluster pass: the configuration's version.
  void pass(RedisClient& client);
  // A pass while Redis does not answer: leases held beyond their
  // lifetime are given up (another instance may have them by now).
  void offline();

  // A change saved here (any thread): written to Redis on the next pass,
  // again after every failure.
  void configChanged();

  // The live instances as last read: instance id -> its summary.
  nlohmann::json view() const;

 private:
  void readInstances(RedisClient& client);
  void shareLimits(const std::map<std::string, nlohmann::json>& live);
  void leaseBinds(RedisClient& client, const std::vector<std::string>& live);
  void publishConfig(RedisClient& client);
  void readConfig(RedisClient& client, uint64_t version);
  void setConfigVersion(uint64_t version);

  std::string prefix_;
  std::string instance_;
  Clock& clock_;
  ClusterOperationsHooks hooks_;
  uint64_t startedMs_ = 0;

  // The loop's.
  struct Rate {
    uint64_t offered = 0, admitted = 0;  // totals at the last second
    uint64_t offeredPerS = 0, admittedPerS = 0;
  };
  std::map<std::string, Rate> rates_;
  nlohmann::json lastSummary_ = nlohmann::json::object();
  // The targets and their open binds as the last summary read them.
  std::vector<ClusterOperationsHooks::Target> targets_;
  uint64_t lastSecondUs_ = 0;
  bool readingInstances_ = false;
  bool leasing_ = false;
  ClusterOperationsHooks::Leases held_;
  uint64_t leaseRenewedUs_ = 0;
  bool configBusy_ = false;
  uint64_t configVersion_ = 0;  // the version this instance has

  mutable std::mutex mutex_;
  bool configDirty_ = false;  // under mutex_
  nlohmann::json view_ = nlohmann::json::array();  // under mutex_
};
