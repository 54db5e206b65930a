/*
 * Keeps the tracker's message ids and the deliver_sm queue in a store chosen by "state.backend": a
 * local journal file, memory only, or Redis. start reads the lifetimes and queue limits, then
 * either replays the journal or calls startRedis, which also carries over ids from "msgtrack" and
 * any journal left behind. share and operate do nothing unless startRedis has set redis_; in that
 * case they hand the Redis store hooks for moving receipts between instances, charging records,
 * rate shares, bind leases and the shared configuration. expireOn starts a once-a-second expiry on
 * an event loop, and stop ends it and stops the store.
 */
#include "daemon/durable_state.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>

#include <unistd.h>

#include "cluster/redis_state_store.h"
#include "smpp/session.h"
#include "upstream/deliver_processing.h"
#include "runtime/log.h"
#include "state/journal_store.h"

namespace {

// A relative name, so the journal sits in the daemon's working directory; after a move to Redis it
// is renamed "state.journal.migrated".
constexpr const char* kJournalFile = "state.journal";
constexpr uint64_t kUsPerSecond = 1000000;

// Returns the setting only when it is a positive number; zero, a negative value or a read that
// throws logs a warning and yields def. For example, "dlr.park_ttl": 0 gives 600.
int64_t setting(ZorbelConfiguration& config, const char* key, int64_t def) {
  try {
    int64_t v = config.getBaseInt(key, def);
    if (v > 0) return v;
  } catch (const std::exception&) {
  }
  logApplication(WARNING, nullptr, "Application", "main",
                 "Setting %s must be a positive number; using %lld", key,
                 static_cast<long long>(def));
  return def;
}

// Modification time in nanoseconds; -1 when the file does not exist.
int64_t modified(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  // Nanoseconds, so two files written within the same second still order correctly; -1 for a
  // missing file sorts older than any file that exists.
  return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Splits replayed changes: id puts and erases go to the tracker, everything else goes to the
// queue.
bool isMessageID(const StateChange& c) {
  return c.op == StateOp::MessageIDPut || c.op == StateOp::MessageIDErase;
}

}  // namespace

bool DurableState::start(ZorbelConfiguration& config) {
  // Settings are in seconds and are turned into microseconds here; the default 259200 s is 3 days.
  // They are set before anything loads, so the expire calls below use them.
  const uint64_t msgidTtlUs = uint64_t(setting(config, "dlr.msgid_ttl", 259200)) * kUsPerSecond;
  const uint64_t deliverTtlUs = uint64_t(setting(config, "deliver.ttl", 259200)) * kUsPerSecond;
  const uint64_t parkTtlUs = uint64_t(setting(config, "dlr.park_ttl", 600)) * kUsPerSecond;
  tracker_.setMessageIDTTL(msgidTtlUs);
  queue_.setLimits(static_cast<size_t>(setting(config, "deliver.max_queue", 100000)), deliverTtlUs,
                   parkTtlUs);
  const std::string backend = config.getBaseString("state.backend", "journal");
  // Any name other than "journal" goes to startRedis, where backendSettings rejects names other
  // than "redis".
  if (backend != "journal") return startRedis(config, msgidTtlUs, deliverTtlUs, parkTtlUs);
  const bool durable = config.getBaseBool("state.durable", true);

  const int64_t journalTime = modified(kJournalFile);
  const int64_t msgtrackTime = modified(tracker_.path());
  // The tracker has read "msgtrack" already; the journal's ids replace them
  // only when the journal is the newer file.
  const bool journalIDs = journalTime >= 0 && journalTime >= msgtrackTime;

  auto journal = std::make_unique<JournalStateStore>(
      kJournalFile, metrics_,
      uint64_t(setting(config, "state.rewrite_mb", 64)) << 20);
  // The journal is replayed when it is the live store, or when it holds newer ids even though
  // state.durable is false. In both cases its queue entries are applied as well.
  if (durable || journalIDs) {
    // Drops the ids read from "msgtrack" first, so an id the journal erased does not come back
    // from the older file.
    if (journalIDs) tracker_.clearMessageIDs();
    journal->load([&](const StateChange& c) {
      if (!isMessageID(c)) {
        queue_.applyStateChange(c);
      } else if (journalIDs) {
        tracker_.applyStateChange(c);
      }
    });
    // Called once, after the last replayed change and before expiry.
    queue_.finishLoad();
  }
  // What outlived its lifetime while the daemon was down goes now.
  tracker_.expire();
  queue_.expire();

  if (durable) {
    // When the journal rewrites itself, it takes the current state from here: tracker ids first,
    // then the queue.
    journal->setSnapshotSource([this](const StateSink& sink) {
      tracker_.snapshot(sink);
      queue_.snapshot(sink);
    });
    tracker_.setStateStore(*journal);
    queue_.setStateStore(*journal);
    tracker_.setSaveOnExit(false);
    store_ = std::move(journal);
    // If the journal cannot be written, start fails and the daemon does not start.
    if (!store_->start()) {
      logApplication(SEVERE, nullptr, "Application", "main",
                     "Cannot write the state journal %s; not starting", kJournalFile);
      return false;
    }
  } else {
    // With state.durable false, changes are kept only in memory and are lost on exit.
    store_ = std::make_unique<NullStateStore>();
  }
  logApplication(INFO, nullptr, "Application", "main",
                 "State %s: %zu message ids, %zu deliver_sm queued, %zu parked receipts",
                 durable ? kJournalFile : "in memory (state.durable false)",
                 tracker_.messageIDMapSize(), queue_.totalSize(), queue_.parkedCount());

  return true;
}

std::string DurableState::defaultInstanceId(ZorbelConfiguration& config) {
  char host[256] = {};
  // Reading at most size - 1 bytes keeps the zeroed last byte as a terminator if the name is
  // truncated. A failed call or an empty name becomes "localhost", giving for example
  // "localhost:2775".
  if (gethostname(host, sizeof host - 1) != 0 || host[0] == 0) std::snprintf(host, sizeof host, "localhost");
  return std::string(host) + ":" + std::to_string(config.getBaseInt("smpp.port", 2775));
}

// The state lives in Redis. What the services hold already (the "msgtrack"
// ids, a journal left by the journal backend) is written there too, so
// that switching the backend loses nothing; the journal is then renamed.
bool DurableState::backendSettings(ZorbelConfiguration& config, RedisStoreSettings* out) {
  // out may be null to validate only. The journal backend returns true without touching out. Each
  // problem is logged and ok is cleared, so every bad setting is reported in one run.
  const std::string backend = config.getBaseString("state.backend", "journal");
  if (backend == "journal") return true;
  if (backend != "redis") {
    logApplication(SEVERE, nullptr, "Application", "main",
                   "Setting state.backend must be \"journal\" or \"redis\"");
    return false;
  }
  RedisStoreSettings s;
  s.redis.address = config.getBaseString("state.redis.address", "127.0.0.1:6379");
  s.redis.password = config.getBaseString("state.redis.password", "");
  // Milliseconds to microseconds: 2000 becomes 2000000.
  s.redis.timeoutUs = uint64_t(setting(config, "state.redis.timeout_ms", 2000)) * 1000;
  s.redis.tls = config.getBaseBool("state.redis.tls", false);
  s.redis.tlsCA = config.getBaseString("state.redis.tls_ca", "");
  s.redis.sentinels = config.getBaseStringList("state.redis.sentinels", {});
  s.redis.masterName = config.getBaseString("state.redis.master_name", "");
  s.prefix = config.getBaseString("state.redis.prefix", "tandrel:");
  s.instanceId = config.getBaseString("cluster.instance_id", "");
  if (s.instanceId.empty()) s.instanceId = defaultInstanceId(config);
  int64_t replicas = 0;
  try {
    replicas = config.getBaseInt("state.redis.wait_replicas", 0);
  } catch (const std::exception&) {
    // A value that is not a number becomes -1, so the range check below reports it.
    replicas = -1;
  }
  bool ok = true;
  if (replicas < 0 || replicas > 1000) {
    logApplication(SEVERE, nullptr, "Application", "main",
                   "Setting state.redis.wait_replicas must be a number from 0 to 1000");
    ok = false;
  }
  s.waitReplicas = static_cast<int>(replicas);
  if (!s.redis.sentinels.empty() && s.redis.masterName.empty()) {
    logApplication(SEVERE, nullptr, "Application", "main",
                   "Setting state.redis.sentinels needs state.redis.master_name");
    ok = false;
  }
  RedisEndpoint probe;
  std::string reason;
  // Every Sentinel address is checked; when there are none, the single Redis address is checked
  // instead.
  for (const std::string& address :
       s.redis.sentinels.empty() ? std::vector<std::string>{s.redis.address} : s.redis.sentinels) {
    if (!parseRedisAddress(address, probe, reason)) {
      logApplication(SEVERE, nullptr, "Application", "main", "Redis address \"%s\": %s",
                     address.c_str(), reason.c_str());
      ok = false;
    }
  }
  // out is written only when every check passed.
  if (ok && out != nullptr) *out = std::move(s);
  return ok;
}

bool DurableState::startRedis(ZorbelConfiguration& config, uint64_t msgidTtlUs, uint64_t deliverTtlUs,
                              uint64_t parkTtlUs) {
  RedisStoreSettings s;
  if (!backendSettings(config, &s)) return false;
  s.messageIdTtlUs = msgidTtlUs;
  s.queueTtlUs = deliverTtlUs;
  s.parkedTtlUs = parkTtlUs;
  // A message is claimed from another consumer only after it has been idle as long as an SMPP
  // response may take.
  s.claimIdleUs = uint64_t(SMPP::kResponseTimeoutS) * 1000000;
  const std::string where = s.redis.sentinels.empty() ? s.redis.address : "Sentinel master " + s.redis.masterName;
  const std::string instance = s.instanceId;
  auto store = std::make_unique<RedisStateStore>(std::move(s), systemClock(), metrics_);

  // Left by the journal backend: its entries join what Redis holds. The ids
  // the tracker holds already came from "msgtrack".
  const bool journalLeft = modified(kJournalFile) >= 0;
  // Ids already in the tracker can only have come from "msgtrack", since the journal is read
  // later.
  const bool fromElsewhere = journalLeft || tracker_.messageIDMapSize() != 0;
  const StateSink apply = [&](const StateChange& c) {
    if (isMessageID(c)) tracker_.applyStateChange(c);
    else queue_.applyStateChange(c);
  };
  // The journal is replayed first and Redis's entries are applied on top, into the same tracker
  // and queue.
  if (journalLeft) {
    JournalStateStore journal(kJournalFile, metrics_);
    journal.load(apply);
  }
  store->load(apply);
  queue_.finishLoad();
  tracker_.expire();
  queue_.expire();
  tracker_.setStateStore(*store);
  queue_.setStateStore(*store);
  tracker_.setSaveOnExit(false);
  // What came from elsewhere goes to Redis: every live entry is written
  // once more (puts are idempotent). What Redis alone held is there already.
  uint64_t last = 0;
  if (fromElsewhere) {
    const StateSink put = [&](const StateChange& c) { last = store->record(c); };
    tracker_.snapshot(put);
    queue_.snapshot(put);
  }
  if (journalLeft && store->waitDurable(last, std::chrono::seconds(10))) {
    std::rename(kJournalFile, "state.journal.migrated");
  }
  // A non-owning pointer into store_, used by share and operate.
  redis_ = store.get();
  store_ = std::move(store);
  logApplication(INFO, nullptr, "Application", "main",
                 "State in Redis (%s, instance %s): %zu message ids, %zu deliver_sm queued, %zu parked receipts",
                 where.c_str(), instance.c_str(), tracker_.messageIDMapSize(), queue_.totalSize(),
                 queue_.parkedCount());
  return true;
}

namespace {

// The name of the target a target key stands for ("" when none has it).
std::string targetName(ZorbelConfiguration& config, uint64_t targetKey) {
  // Scans every target of every shared set under configLock and returns the first name whose key
  // matches.
  std::lock_guard<std::mutex> lock(config.configLock);
  for (const auto& [id, set] : config.confSharedTargetSets) {
    for (const TargetEntry& target : set.targets) {
      if (Tracker::targetKeyOfName(target.name) == targetKey) return target.name;
    }
  }
  return {};
}

}  // namespace

void DurableState::share(BoundESMEBoard& board, SMPPCDRManager* cdr, ZorbelConfiguration& config,
                         std::function<std::vector<std::string>()> alsoHere) {
  // Returns at once with the journal or memory backend.
  if (redis_ == nullptr) return;
  ClusterHooks h;
  h.receivers = [this, &board, alsoHere = std::move(alsoHere)] {
    // Offered to the cluster as the receivers this instance serves: ESMEs bound here, webhook
    // queues, and whatever alsoHere adds.
    std::vector<std::string> keys = board.receiverKeys();
    // Webhook calls are made by whichever instance holds them: their queues
    // (keys that start with 0x01) never wait for a receiver elsewhere.
    for (std::string& key : queue_.keysWithPrefix("\x01")) keys.push_back(std::move(key));
    if (alsoHere) {
      for (std::string& key : alsoHere()) keys.push_back(std::move(key));
    }
    return keys;
  };
  h.handOver = [this](const std::function<bool(std::string_view)>& here, const ClusterHooks::Give& give) {
    queue_.handOver(here, [&](std::string_view esme, uint64_t id, uint64_t arrivalUs,
                              const DeliverSMQueue::Body& body) {
      give(esme, id, arrivalUs,
           std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    });
  };
  h.accept = [this](std::string_view esme, std::string_view body, uint64_t arrivalUs) {
    return queue_.pushArrived(esme, reinterpret_cast<const uint8_t*>(body.data()), body.size(),
                              arrivalUs);
  };
  h.parked = [this] { return queue_.parkedKeys(); };
  // Parked receipts are keyed by target, the upper part of an smscid.
  h.unpark = [this, cdr, &config](uint64_t targetKey, const std::string& id, const std::string& esme,
                                  const std::string& instance) {
    DeliverSMQueue::Body body;
    // Shifting by 8 rebuilds the smscid with its low byte zero; target key 5 becomes 0x500. If
    // nothing parked matches, nothing more is done.
    if (!queue_.checkUnknown(targetKey << 8, id, esme, &body)) return;
    // A charge goes to the sending instance only when one is named and this instance is recording
    // charging records.
    if (instance.empty() || cdr == nullptr || !cdr->recording()) return;
    // The message was sent elsewhere: its charging record is there.
    SMPP::DeliverSMView pdu;
    if (!SMPP::decodeDeliverSM(body.data(), static_cast<uint32_t>(body.size()), pdu)) return;
    SMPP::Receipt receipt;
    SMPP::readReceipt(pdu, receipt);
    StateStore::ReceiptCharge charge = receiptCharge(targetKey << 8, targetName(config, targetKey), receipt);
    charge.messageId = id;  // the spelling its owner knows
    redis_->chargeElsewhere(instance, charge);
  };
  h.adoptParked = [this](uint64_t targetKey, const std::string& id, std::string_view body,
                         uint64_t arrivalUs) {
    queue_.addUnknown(targetKey << 8, id, reinterpret_cast<const uint8_t*>(body.data()), body.size(),
                      arrivalUs);
  };
  h.backlog = [this](std::string_view esme, uint64_t waiting) { queue_.setBacklog(esme, waiting); };
  if (cdr != nullptr) {
    // Without a charging-record manager this hook is left empty.
    h.charge = [cdr](const StateStore::ReceiptCharge& c) {
      cdr->updateCDRWithDeliveryReceipt(c.smscid, c.smscName, c.messageId, c.state, c.error, c.doneDate);
    };
  }
  redis_->share(std::move(h));
}

// Returns false without Redis. "cluster.shared_binds" defaults to true and is read under
// configLock.
bool DurableState::operate(SMPPUpstream& upstream, ESMERateShares& rates, ZorbelConfiguration& config) {
  if (redis_ == nullptr) return false;
  bool sharedBinds = true;
  {
    std::lock_guard<std::mutex> lock(config.configLock);
    sharedBinds = config.getBaseBool("cluster.shared_binds", true);
  }
  ClusterOperationsHooks h;
  h.esmes = [&rates] {
    std::vector<ClusterOperationsHooks::EsmeFigures> out;
    for (const ESMERateShares::Demand& d : rates.demands()) {
      out.push_back({d.esme, d.sessions, d.offered, d.admitted});
    }
    return out;
  };
  h.limit = [&config](const std::string& esme) -> uint32_t {
    const auto snapshot = config.snapshot();
    auto it = snapshot->esmes.find(esme);
    // An ESME missing from the configuration gets the default Esme's tpsLimit.
    return it != snapshot->esmes.end() ? it->second.tpsLimit : ConfigSnapshot::Esme().tpsLimit;
  };
  h.setShare = [&rates](const std::string& esme, uint32_t share) { rates.setShare(esme, share); };
  h.setInstances = [&rates, gauge = metrics_.gauge("clusterInstances")](uint32_t live) {
    rates.setInstances(live);
    gauge.set(live);
  };
  // With shared_binds false, the targets and leases hooks stay empty and the binds are not put
  // under cluster leases.
  if (sharedBinds) {
    upstream.shareBinds();
    h.targets = [&upstream] {
      std::vector<ClusterOperationsHooks::Target> out;
      for (SMPPUpstream::TargetBinds& t : upstream.targetBinds()) {
        out.push_back({std::move(t.name), t.bindQty, std::move(t.open)});
      }
      return out;
    };
    h.leases = [&upstream, gauge = metrics_.gauge("clusterBindLeases")](ClusterOperationsHooks::Leases held) {
      uint64_t binds = 0;
      // Counts the bind indexes held across all targets: {A: [0], B: [0, 1]} gives 3.
      for (const auto& [target, indexes] : held) binds += indexes.size();
      gauge.set(binds);
      upstream.setBindLeases(std::move(held));
    };
  }
  h.sharedConfig = [&config] { return config.sharedDocument(); };
  h.applyConfig = [&config](const std::string& text) { return config.adoptShared(text); };
  h.configVersion = [gauge = metrics_.gauge("clusterConfigVersion")](uint64_t v) { gauge.set(v); };
  operations_ = std::make_shared<ClusterOperations>(redis_->settings().prefix,
                                                    redis_->settings().instanceId, systemClock(),
                                                    std::move(h));
  // A weak pointer, so the config listener does not keep the operations alive; once they are gone,
  // the listener does nothing.
  std::weak_ptr<ClusterOperations> weak = operations_;
  config.setChangeListener([weak] {
    if (auto ops = weak.lock()) ops->configChanged();
  });
  redis_->operate(operations_);
  return true;
}

nlohmann::json DurableState::clusterView() const {
  return operations_ ? operations_->view() : nlohmann::json::array();
}

void DurableState::expireOn(EventLoop& loop) {
  constexpr uint64_t kExpiryIntervalUs = 1000000;
  expiring_->store(true);
  // Posting runs addPeriodic on the loop's own thread. The callback holds its own copy of
  // expiring_, and once stop clears it, the callback returns false without expiring anything.
  loop.post([this, &loop, expiring = expiring_] {
    loop.addPeriodic(kExpiryIntervalUs, [this, expiring] {
      if (!expiring->load()) return false;
      tracker_.expire();
      queue_.expire();
      return true;
    });
  });
}

void DurableState::stop() {
  // The flag is cleared before the store stops, so no later expiry pass writes through it.
  expiring_->store(false);
  if (store_) store_->stop();
}
