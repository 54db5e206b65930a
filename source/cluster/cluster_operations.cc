/*
 * Makes a group of instances sharing one Redis act as one router. summary() turns this instance's
 * running totals into per-second rates and keeps the JSON it publishes. second() reads every
 * instance's summary (SMEMBERS, then MGET of the "alive:" keys), stores the view under the mutex,
 * splits each ESME's limit with fairShares and leases binds with a Lua script. pass() keeps the
 * shared configuration in step through a version number held in a Redis hash. The flags
 * readingInstances_, leasing_ and configBusy_ keep one request chain of each kind in flight, and
 * each chain clears its flag in its reply callback. configDirty_ and view_ are the only state
 * shared with other threads.
 */
#include "cluster/cluster_operations.h"

#include <algorithm>
#include <numeric>

#include "runtime/log.h"

using nlohmann::json;

namespace {

const char* kComponent = "ClusterOperations";
// Sent as the PX lifetime each time a lease is taken or renewed.
constexpr uint64_t kLeaseTtlMs = 10000;
// A lease not renewed for this long may have lapsed in Redis and been
// taken by another instance: its bind is closed here.
constexpr uint64_t kLeaseTrustUs = 8000000;

// Per bind of a target (KEYS), ARGV[1] the instance, ARGV[2] the lifetime,
// then one mode per key: "1" take or renew, "2" renew only (a bind being
// given up stays leased until its connection has closed), "0" let go.
// Answers, per key, 1 when this instance holds it for use.
const char* kLease =
    "local out = {} for i, k in ipairs(KEYS) do "
    "local v = redis.call('GET', k) local m = ARGV[i + 2] out[i] = 0 "
    "if v == ARGV[1] and m == '0' then redis.call('DEL', k) "
    "elseif (m == '1' and not v) or (v == ARGV[1] and m ~= '0') then "
    "redis.call('SET', k, ARGV[1], 'PX', ARGV[2]) if m == '1' then out[i] = 1 end end end return out";
// A new version of the shared configuration: answers {version, previous}.
const char* kPublishConfig =
    "local before = tonumber(redis.call('HGET', KEYS[1], 'version') or '0') "
    "redis.call('HSET', KEYS[1], 'doc', ARGV[1], 'by', ARGV[2], 'version', before + 1) "
    "return {before + 1, before}";

uint64_t wallMs(Clock& clock) { return clock.nowUs() / 1000; }

// Takes a Redis integer or a bulk string of digits. Any other reply, including an error or Nil,
// gives 0, as does text with no leading digits.
uint64_t replyNumber(const resp::Reply& r) {
  if (r.type == resp::Reply::Type::Integer) return static_cast<uint64_t>(r.integer);
  if (r.type == resp::Reply::Type::Bulk) return std::strtoull(r.text.c_str(), nullptr, 10);
  return 0;
}

}  // namespace

// The smallest demand is served first. Each one gets at most an equal part of what is still left,
// so what small demands leave unused passes to larger ones. For limit 7 and demands {100, 1, 100},
// the order is 1, 0, 2. Index 1 gets min(1, 7/3 = 2) = 1, leaving 6. Index 0 gets min(100, 6/2) =
// 3, leaving 3. Index 2 gets min(100, 3/1) = 3, leaving 0, which gives {3, 1, 3}.
std::vector<uint64_t> fairShares(uint64_t limit, const std::vector<uint64_t>& demands) {
  const size_t n = demands.size();
  std::vector<uint64_t> shares(n, 0);
  if (n == 0) return shares;
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  // A stable sort keeps equal demands in index order. Every instance builds demands in the same
  // instance-name order, so ties resolve the same way everywhere.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return demands[a] < demands[b]; });
  uint64_t remaining = limit;
  for (size_t j = 0; j < n; ++j) {
    const uint64_t fair = remaining / (n - j);
    const uint64_t give = std::min(demands[order[j]], fair);
    shares[order[j]] = give;
    remaining -= give;
  }
  // What nobody asked for: evenly, so a demand that grows finds room.
  const uint64_t each = remaining / n;
  for (size_t i = 0; i < n; ++i) shares[i] += each;
  remaining -= each * n;
  // The rest, less than n, goes one unit at a time from the largest demand down. For limit 100 and
  // demands {0, 0, 0}, each gets 33, and index 2, last in order, gets the final 1.
  for (size_t j = n; j-- > 0 && remaining > 0; --remaining) ++shares[order[j]];
  return shares;
}

ClusterOperations::ClusterOperations(std::string prefix, std::string instanceId, Clock& clock,
                                     ClusterOperationsHooks hooks)
    : prefix_(std::move(prefix)),
      instance_(std::move(instanceId)),
      clock_(clock),
      hooks_(std::move(hooks)),
      startedMs_(wallMs(clock)) {}

// Rates come from the change in running totals over the time since the previous call. For example,
// offered rising by 500 over 2,000,000 µs gives 250/s. On the first call the elapsed time is 0, so
// the rates stay at their starting 0.
std::string ClusterOperations::summary() {
  const uint64_t now = clock_.nowUs();
  const uint64_t elapsed = lastSecondUs_ == 0 ? 0 : now - lastSecondUs_;
  lastSecondUs_ = now;
  json esmes = json::object();
  if (hooks_.esmes) {
    for (const auto& f : hooks_.esmes()) {
      Rate& r = rates_[f.esme];
      if (elapsed > 0) {
        r.offeredPerS = (f.offered - r.offered) * 1000000 / elapsed;
        r.admittedPerS = (f.admitted - r.admitted) * 1000000 / elapsed;
      }
      r.offered = f.offered;
      r.admitted = f.admitted;
      // An ESME with no session here is left out of the summary, so other instances leave this
      // instance out of that ESME's split. Its totals are still recorded so the next rate starts
      // from them.
      if (f.sessions == 0) {
        r.offeredPerS = r.admittedPerS = 0;
        continue;
      }
      esmes[f.esme] = {{"sessions", f.sessions}, {"offered", r.offeredPerS}, {"rate", r.admittedPerS}};
    }
  }
  json binds = json::object();
  if (hooks_.targets) {
    // Kept so the leases asked for in this second match the binds this summary reports.
    targets_ = hooks_.targets();
    for (const auto& t : targets_) binds[t.name] = {{"bindqty", t.bindQty}, {"open", t.open}};
  }
  lastSummary_ = {{"startedAt", startedMs_}, {"heartbeatAt", now / 1000}, {"esmes", esmes}, {"binds", binds}};
  return lastSummary_.dump();
}

void ClusterOperations::second(RedisClient& client) { readInstances(client); }

// Each of the two request chains clears readingInstances_ on every return path, including error
// replies, so the next second can read again.
void ClusterOperations::readInstances(RedisClient& client) {
  if (readingInstances_) return;
  readingInstances_ = true;
  client.command({"SMEMBERS", prefix_ + "instances"}, [this, &client](const resp::Reply& members) {
    if (members.type != resp::Reply::Type::Array) {
      readingInstances_ = false;
      return;
    }
    std::vector<std::string> args = {"MGET"};
    std::vector<std::string> ids;
    for (const resp::Reply& m : members.elements) {
      ids.push_back(m.text);
      // MGET answers in key order, so element i of the reply belongs to ids[i].
      args.push_back(prefix_ + "alive:" + m.text);
    }
    if (ids.empty()) {
      readingInstances_ = false;
      return;
    }
    client.command(std::move(args), [this, &client, ids](const resp::Reply& values) {
      readingInstances_ = false;
      if (values.type != resp::Reply::Type::Array || values.elements.size() != ids.size()) return;
      std::map<std::string, json> live;
      for (size_t i = 0; i < ids.size(); ++i) {
        // An "alive:" key that has expired comes back as Nil, so that instance does not count as
        // live.
        if (values.elements[i].type != resp::Reply::Type::Bulk) continue;
        json summary = json::parse(values.elements[i].text, nullptr, false);
        // An instance of an older build says only that it lives.
        if (!summary.is_object()) summary = json::object();
        live[ids[i]] = std::move(summary);
      }
      // This instance always counts, even before its own heartbeat is readable. As a result, n is
      // never 0 here, and names always holds its own id for the lease position.
      if (!live.count(instance_)) live[instance_] = lastSummary_;
      std::vector<std::string> names;
      json view = json::array();
      const uint64_t nowMs = wallMs(clock_);
      // std::map iterates in id order. That sorted list of names is the "i mod n" order, the same
      // on every instance that reads the same set.
      for (const auto& [id, s] : live) {
        names.push_back(id);
        json entry = s;
        entry["instance"] = id;
        entry["self"] = id == instance_;
        if (s.contains("heartbeatAt") && s["heartbeatAt"].is_number_unsigned()) {
          const uint64_t at = s["heartbeatAt"].get<uint64_t>();
          // Clamped at 0 when this clock is behind the heartbeat's writer.
          entry["heartbeatAgeMs"] = nowMs > at ? nowMs - at : 0;
        }
        view.push_back(std::move(entry));
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        view_ = std::move(view);
      }
      if (hooks_.setInstances) hooks_.setInstances(static_cast<uint32_t>(live.size()));
      shareLimits(live);
      leaseBinds(client, names);
    });
  });
}

// For each ESME with rates here, demands collects one entry per live instance that has that ESME
// in its summary. Entries from other instances come from their published "offered". This
// instance's entry comes from its own rate, and mine records its position. Instances not bound to
// the ESME take no part of the limit. For example, with limit 100, own demand 10 and one other at
// 150, this instance's share is 10.
void ClusterOperations::shareLimits(const std::map<std::string, json>& live) {
  if (!hooks_.setShare || !hooks_.limit) return;
  for (const auto& [esme, rate] : rates_) {
    std::vector<uint64_t> demands;
    size_t mine = SIZE_MAX;
    for (const auto& [id, s] : live) {
      if (id == instance_) {
        mine = demands.size();
        demands.push_back(rate.offeredPerS);
        continue;
      }
      const json* e = nullptr;
      if (s.contains("esmes") && s["esmes"].is_object() && s["esmes"].contains(esme)) e = &s["esmes"][esme];
      if (e == nullptr || !e->is_object()) continue;  // not bound there
      const json& offered = (*e)["offered"];
      demands.push_back(offered.is_number_unsigned() ? offered.get<uint64_t>() : 0);
    }
    // Only when this instance is not among live.
    if (mine == SIZE_MAX) continue;
    const std::vector<uint64_t> shares = fairShares(hooks_.limit(esme), demands);
    // The sum of shares is at most the 32-bit limit, so the cast loses nothing.
    hooks_.setShare(esme, static_cast<uint32_t>(shares[mine]));
  }
}

void ClusterOperations::leaseBinds(RedisClient& client, const std::vector<std::string>& live) {
  // One lease round at a time. A second that comes while replies are outstanding skips leasing.
  if (!hooks_.targets || !hooks_.leases || leasing_) return;
  const auto me = std::find(live.begin(), live.end(), instance_);
  const size_t index = static_cast<size_t>(me - live.begin());
  // As the summary written just before read them.
  const std::vector<ClusterOperationsHooks::Target>& targets = targets_;
  // Shared by every target's reply callback. The last reply to arrive, counted down by waiting,
  // runs done once with all targets filled in.
  auto held = std::make_shared<ClusterOperationsHooks::Leases>();
  auto waiting = std::make_shared<size_t>(0);
  auto done = [this, held] {
    leasing_ = false;
    leaseRenewedUs_ = clock_.nowUs();
    held_ = *held;
    hooks_.leases(*held);
  };
  for (const auto& t : targets) {
    if (t.bindQty == 0) continue;
    // EVAL with bindQty keys. The keys are prefix "b:" target ":" i for i from 0 to bindQty - 1,
    // followed by the instance, the lifetime and one mode per bind in the same order.
    std::vector<std::string> args = {"EVAL", kLease, std::to_string(t.bindQty)};
    for (uint32_t i = 0; i < t.bindQty; ++i) args.push_back(prefix_ + "b:" + t.name + ":" + std::to_string(i));
    args.push_back(instance_);
    args.push_back(std::to_string(kLeaseTtlMs));
    for (uint32_t i = 0; i < t.bindQty; ++i) {
      const bool open = std::find(t.open.begin(), t.open.end(), i) != t.open.end();
      // With 2 live instances at index 1, binds 1 and 3 ask "1". A bind not assigned here but open
      // here asks "2", so it is renewed until its connection closes. Any other bind asks "0",
      // which releases it if this instance holds it.
      args.push_back(leasedTo(i, index, live.size()) ? "1" : open ? "2" : "0");
    }
    ++*waiting;
    (*held)[t.name];
    client.command(std::move(args), [this, name = t.name, held, waiting, done](const resp::Reply& r) {
      if (r.type == resp::Reply::Type::Array) {
        for (size_t i = 0; i < r.elements.size(); ++i) {
          // The script answers in KEYS order, so element i stands for bind i.
          if (r.elements[i].integer == 1) (*held)[name].push_back(static_cast<uint32_t>(i));
        }
      } else {
        // Unknown: what was held stays so until the next second.
        auto was = held_.find(name);
        if (was != held_.end()) (*held)[name] = was->second;
      }
      if (--*waiting == 0) done();
    });
  }
  // With no target having binds there is nothing to wait for. done still reports the empty leases
  // and stamps the renewal time.
  if (*waiting == 0) {
    done();
    return;
  }
  leasing_ = true;
}

// Acts only once a round has renewed leases and some are held. After 8 s without renewal, every
// bind is given up and the hook is told an empty map.
void ClusterOperations::offline() {
  if (!hooks_.leases || held_.empty() || leaseRenewedUs_ == 0) return;
  if (clock_.nowUs() - leaseRenewedUs_ < kLeaseTrustUs) return;
  logApplication(WARNING, this, kComponent, "offline",
                 "Bind leases not renewed for %llu s: the shared binds close until Redis answers again",
                 (unsigned long long)(kLeaseTrustUs / 1000000));
  held_.clear();
  hooks_.leases({});
}

void ClusterOperations::configChanged() {
  std::lock_guard<std::mutex> lock(mutex_);
  configDirty_ = true;
}

// Only one configuration exchange is in flight at a time. configBusy_ is cleared in the reply of
// the HGET, the publish or the read that ends it. The swap takes the dirty flag and clears it in
// one step under the lock.
void ClusterOperations::pass(RedisClient& client) {
  if (configBusy_ || !hooks_.sharedConfig) return;
  bool dirty = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::swap(dirty, configDirty_);
  }
  configBusy_ = true;
  // A change made here is written without first reading Redis's version.
  if (dirty) {
    publishConfig(client);
    return;
  }
  client.command({"HGET", prefix_ + "config", "version"}, [this, &client](const resp::Reply& r) {
    // Nil means the hash has no version field.
    if (r.type == resp::Reply::Type::Nil) {
      // A new (or emptied) Redis: this instance's copy seeds it.
      publishConfig(client);
      return;
    }
    const uint64_t version = replyNumber(r);
    // An error reply, or the version this instance already has, needs nothing more.
    if (r.isError() || version == configVersion_) {
      configBusy_ = false;
      return;
    }
    // With version 3 in Redis and 5 here, this instance's copy is written back, and the script
    // numbers it from Redis's count.
    if (version < configVersion_) {
      // Redis came back older than what was saved: the newer copy is here.
      publishConfig(client);
      return;
    }
    readConfig(client, version);
  });
}

// The script reads and raises the version in one step on the Redis side. When the reply is not the
// two numbers, the dirty flag is set again so a later pass retries.
void ClusterOperations::publishConfig(RedisClient& client) {
  client.command({"EVAL", kPublishConfig, "1", prefix_ + "config", hooks_.sharedConfig(), instance_},
                 [this](const resp::Reply& r) {
    configBusy_ = false;
    if (r.type != resp::Reply::Type::Array || r.elements.size() != 2) {
      configChanged();  // again on a later pass
      return;
    }
    const uint64_t version = replyNumber(r.elements[0]);
    const uint64_t previous = replyNumber(r.elements[1]);
    // previous is the version that stood just before this write. A value other than the one this
    // instance had means someone else wrote in between. configVersion_ 0, nothing had yet, is not
    // such a case.
    if (configVersion_ != 0 && previous != configVersion_) {
      logApplication(WARNING, this, kComponent, "publishConfig",
                     "The configuration was changed on another instance at the same time; this "
                     "instance's change (version %llu) replaced it",
                     (unsigned long long)version);
    }
    setConfigVersion(version);
  });
}

// The document is needed as a bulk string. The version used is the higher of the one HGET saw and
// the one read with the document, since another write may have landed between the two requests.
void ClusterOperations::readConfig(RedisClient& client, uint64_t version) {
  client.command({"HMGET", prefix_ + "config", "version", "doc", "by"},
                 [this, version](const resp::Reply& r) {
    configBusy_ = false;
    if (r.type != resp::Reply::Type::Array || r.elements.size() != 3 ||
        r.elements[1].type != resp::Reply::Type::Bulk) {
      return;
    }
    const uint64_t now = std::max(version, replyNumber(r.elements[0]));
    const std::string& text = r.elements[1].text;
    const json incoming = json::parse(text, nullptr, false);
    const json current = json::parse(hooks_.sharedConfig(), nullptr, false);
    // The JSON values are compared, not the text. A document equal to this instance's own, such as
    // its own publish read back, only records the version.
    if (incoming == current) {
      setConfigVersion(now);
      return;
    }
    if (hooks_.applyConfig(text)) {
      logApplication(INFO, this, kComponent, "readConfig",
                     "Configuration version %llu of instance %s applied", (unsigned long long)now,
                     r.elements[2].text.c_str());
    } else {
      logApplication(SEVERE, this, kComponent, "readConfig",
                     "Configuration version %llu of instance %s does not load; this instance "
                     "keeps its own",
                     (unsigned long long)now, r.elements[2].text.c_str());
    }
    // The version is recorded even when the document does not load, so the same version is not
    // fetched and tried on every pass.
    setConfigVersion(now);
  });
}

void ClusterOperations::setConfigVersion(uint64_t version) {
  configVersion_ = version;
  if (hooks_.configVersion) hooks_.configVersion(version);
}

// The view is copied under the lock, so a reader on another thread never sees it half replaced.
json ClusterOperations::view() const {
  json out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    out = view_;
  }
  // Aged at the time of asking, not of the last read.
  const uint64_t nowMs = wallMs(clock_);
  for (json& entry : out) {
    if (!entry.contains("heartbeatAt") || !entry["heartbeatAt"].is_number_unsigned()) continue;
    const uint64_t at = entry["heartbeatAt"].get<uint64_t>();
    entry["heartbeatAgeMs"] = nowMs > at ? nowMs - at : 0;
  }
  return out;
}
