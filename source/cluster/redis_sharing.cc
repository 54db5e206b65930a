// The part of the Redis store that makes several instances one router:
// message ids found whichever instance holds them, queues that follow their
// ESME, and what a dead instance left adopted by a live one. Everything
// here runs on the store's loop.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <unordered_set>

#include "cluster/redis_state_store.h"
#include "runtime/log.h"
#include "state/journal_codec.h"

namespace {

const char* kComponent = "RedisStateStore";
const char* kGroup = "tandrel";
constexpr uint64_t kAliveTtlMs = 10000;
// Passes between heartbeats, and between the slower checks (claims, dead
// instances, backlogs).
constexpr uint64_t kHeartbeatPasses = 5;
constexpr uint64_t kSlowPasses = 25;
constexpr const char* kEntriesPerRead = "256";

// Moves one entry of this instance into its ESME's stream: added there and
// its own key deleted in one step. Answers the stream's length. The stream
// lives as long as its newest entry may.
const char* kHandOver =
    "redis.call('XADD', KEYS[1], '*', 'e', ARGV[1]) redis.call('DEL', KEYS[2]) "
    "redis.call('PEXPIRE', KEYS[1], ARGV[2]) return redis.call('XLEN', KEYS[1])";
// The same for a dead instance's entry, read in the same step, so that of
// two instances adopting at once only one moves it.
const char* kAdopt =
    "local v = redis.call('GET', KEYS[2]) if not v then return 0 end "
    "redis.call('XADD', KEYS[1], '*', 'e', v) redis.call('DEL', KEYS[2]) "
    "redis.call('PEXPIRE', KEYS[1], ARGV[1]) return 1";
// An entry taken from a stream: acknowledged and deleted.
const char* kTaken = "redis.call('XACK', KEYS[1], ARGV[1], ARGV[2]) return redis.call('XDEL', KEYS[1], ARGV[2])";

std::string number(uint64_t v) { return std::to_string(v); }

bool decodeRecord(const std::string& value, StateChange& c) {
  size_t consumed = 0;
  return decodeJournalRecord(reinterpret_cast<const uint8_t*>(value.data()), value.size(), c,
                             consumed) == JournalDecode::Ok &&
         consumed == value.size();
}

}  // namespace

std::string RedisStateStore::streamKey(std::string_view esme) const {
  std::string key;
  key.reserve(settings_.prefix.size() + 2 + esme.size());
  key.append(settings_.prefix).append("s:").append(esme);
  return key;
}

void RedisStateStore::findMessageID(uint64_t targetKey, std::string id, std::string otherId,
                                    FoundMessageID done) {
  thread_->loop().post([this, targetKey, id = std::move(id), otherId = std::move(otherId),
                        done = std::move(done)]() mutable {
    if (!client_ || !client_->ready()) {
      done(false, {}, {});
      return;
    }
    std::vector<std::string> mget = {"MGET", messageIDKey(targetKey, id)};
    if (!otherId.empty()) mget.push_back(messageIDKey(targetKey, otherId));
    client_->command(std::move(mget), [id = std::move(id), otherId = std::move(otherId),
                                       done = std::move(done)](const resp::Reply& reply) {
      if (reply.type != resp::Reply::Type::Array) {
        done(false, {}, {});
        return;
      }
      for (size_t i = 0; i < reply.elements.size(); ++i) {
        if (reply.elements[i].type == resp::Reply::Type::Bulk) {
          done(true, reply.elements[i].text, i == 0 ? id : otherId);
          return;
        }
      }
      done(true, {}, {});
    });
  });
}

void RedisStateStore::share(ClusterHooks hooks) {
  thread_->loop().post([this, hooks = std::move(hooks)]() mutable {
    hooks_ = std::move(hooks);
    thread_->loop().addPeriodic(settings_.clusterPassUs, [this] { return clusterPass(); });
  });
}

bool RedisStateStore::clusterPass() {
  if (!client_ || !client_->ready()) return true;
  const uint64_t pass = passes_++;
  if (pass % kHeartbeatPasses == 0) heartbeat();
  const std::vector<std::string> receivers = hooks_.receivers();
  handOverUnbound(receivers);
  readStreams(receivers);
  unparkKnown();
  countBacklogs();
  if (pass % kSlowPasses == kSlowPasses / 2) {
    claimStreams(receivers);
    findDeadInstances();
  }
  return true;
}

void RedisStateStore::heartbeat() {
  client_->command({"SET", settings_.prefix + "alive:" + settings_.instanceId, number(clock_.nowUs()),
                    "PX", number(kAliveTtlMs)},
                   [](const resp::Reply&) {});
  client_->command({"SADD", settings_.prefix + "instances", settings_.instanceId},
                   [](const resp::Reply&) {});
}

// Entries of ESMEs that cannot take them here go where an instance that
// can will read them. Each move is queued behind the entry's own write.
void RedisStateStore::handOverUnbound(const std::vector<std::string>& receivers) {
  const std::unordered_set<std::string_view> here(receivers.begin(), receivers.end());
  std::string record;
  const std::string ttl = number(std::max<uint64_t>(settings_.queueTtlUs / 1000, 1));
  hooks_.handOver(
      [&](std::string_view esme) { return here.count(esme) != 0; },
      [&](std::string_view esme, uint64_t id, uint64_t arrivalUs, std::string_view body) {
        StateChange c;
        c.op = StateOp::QueuePut;
        c.key = id;
        c.timeUs = arrivalUs;
        c.esme = esme;
        c.body = body;
        record.clear();
        if (!encodeJournalRecord(record, c)) return;
        StateChange own;
        own.op = StateOp::QueueErase;
        own.key = id;
        std::string key;
        appendKey(key, own);
        Write w;
        w.state = false;
        resp::appendCommand(w.command, {"EVAL", kHandOver, "2", streamKey(esme), key, record, ttl});
        enqueue(std::move(w));
        sharedOut_.increment();
        backlog_.try_emplace(std::string(esme), 0);
      });
}

void RedisStateStore::readStreams(const std::vector<std::string>& receivers) {
  if (receivers.empty() || reading_) return;
  std::vector<std::string> read = {"XREADGROUP", "GROUP", kGroup, settings_.instanceId,
                                   "COUNT", kEntriesPerRead, "STREAMS"};
  std::unordered_set<std::string_view> seen;
  for (const std::string& esme : receivers) {
    if (!seen.insert(esme).second) continue;
    const std::string stream = streamKey(esme);
    if (!groups_.count(stream)) {
      // From the start of the stream: what waits there is what this
      // instance has come for. BUSYGROUP (it exists) is as good as OK.
      client_->command({"XGROUP", "CREATE", stream, kGroup, "0", "MKSTREAM"},
                       [this, stream](const resp::Reply& reply) {
        if (reply.ok() || reply.text.starts_with("BUSYGROUP")) groups_.insert(stream);
      });
      continue;
    }
    read.push_back(stream);
  }
  const size_t streams = read.size() - 7;
  if (streams == 0) return;
  for (size_t i = 0; i < streams; ++i) read.push_back(">");
  reading_ = true;
  client_->command(std::move(read), [this](const resp::Reply& reply) {
    reading_ = false;
    if (reply.isError()) {
      // A stream or group gone (Redis restarted empty): made again next pass.
      if (reply.text.starts_with("NOGROUP")) groups_.clear();
      return;
    }
    if (reply.type != resp::Reply::Type::Array) return;  // nothing new
    for (const resp::Reply& stream : reply.elements) {
      if (stream.elements.size() == 2) takeEntries(stream.elements[0].text, stream.elements[1]);
    }
  });
}

// Entries another instance read and never acknowledged: it died (or lost
// Redis) after reading them. Claimed once they have been idle long enough.
void RedisStateStore::claimStreams(const std::vector<std::string>& receivers) {
  if (receivers.empty() || claiming_) return;
  const std::string idle = number(settings_.claimIdleUs / 1000);
  std::unordered_set<std::string_view> seen;
  auto left = std::make_shared<size_t>(0);
  for (const std::string& esme : receivers) {
    const std::string stream = streamKey(esme);
    if (!seen.insert(esme).second || !groups_.count(stream)) continue;
    ++*left;
    claiming_ = true;
    client_->command({"XAUTOCLAIM", stream, kGroup, settings_.instanceId, idle, "0-0", "COUNT",
                      kEntriesPerRead},
                     [this, stream, left](const resp::Reply& reply) {
      if (--*left == 0) claiming_ = false;
      if (reply.type == resp::Reply::Type::Array && reply.elements.size() >= 2) {
        takeEntries(stream, reply.elements[1]);
      }
    });
  }
}

void RedisStateStore::takeEntries(const std::string& stream, const resp::Reply& entries) {
  const uint64_t now = clock_.nowUs();
  size_t expired = 0, bad = 0;
  for (const resp::Reply& entry : entries.elements) {
    if (entry.type != resp::Reply::Type::Array || entry.elements.size() != 2) continue;
    const std::string& id = entry.elements[0].text;
    const resp::Reply& fields = entry.elements[1];
    StateChange c;
    const bool readable = fields.elements.size() == 2 && decodeRecord(fields.elements[1].text, c) &&
                          c.op == StateOp::QueuePut;
    if (!readable) {
      ++bad;
    } else if (settings_.queueTtlUs != 0 && now >= c.timeUs && now - c.timeUs >= settings_.queueTtlUs) {
      ++expired;
    } else if (!hooks_.accept(c.esme, c.body, c.timeUs)) {
      continue;  // the ESME's queue is full here: left pending, claimed later
    } else {
      sharedIn_.increment();
    }
    // Behind the entry's own write here: acknowledged once it is kept.
    Write w;
    w.state = false;
    resp::appendCommand(w.command, {"EVAL", kTaken, "1", stream, kGroup, id});
    enqueue(std::move(w));
  }
  if (expired != 0) {
    logApplication(WARNING, this, kComponent, "takeEntries",
                   "%zu deliver_sm dropped from %s: older than the queue lifetime", expired,
                   stream.c_str());
  }
  if (bad != 0) {
    logApplication(SEVERE, this, kComponent, "takeEntries",
                   "%zu entries of %s are not queue records; dropped", bad, stream.c_str());
  }
}

// A receipt parked here may belong to a message another instance sent:
// its id is looked up among the shared ones on every pass.
void RedisStateStore::unparkKnown() {
  if (unparking_) return;
  std::vector<std::pair<uint64_t, std::string>> parked = hooks_.parked();
  if (parked.empty()) return;
  std::vector<std::string> mget = {"MGET"};
  for (const auto& [target, id] : parked) mget.push_back(messageIDKey(target, id));
  unparking_ = true;
  client_->command(std::move(mget), [this, parked = std::move(parked)](const resp::Reply& reply) {
    unparking_ = false;
    if (reply.type != resp::Reply::Type::Array || reply.elements.size() != parked.size()) return;
    for (size_t i = 0; i < parked.size(); ++i) {
      if (reply.elements[i].type != resp::Reply::Type::Bulk) continue;
      hooks_.unpark(parked[i].first, parked[i].second, reply.elements[i].text);
      StateChange erase;
      erase.op = StateOp::MessageIDErase;
      erase.key = parked[i].first;
      erase.id = parked[i].second;
      record(erase);
    }
  });
}

// The producers' cap counts what waits in the streams of the ESMEs this
// instance has handed entries to, until those streams are empty.
void RedisStateStore::countBacklogs() {
  for (auto& [esme, waiting] : backlog_) {
    if (waiting == UINT64_MAX) continue;  // asked already
    waiting = UINT64_MAX;
    client_->command({"XLEN", streamKey(esme)}, [this, esme](const resp::Reply& reply) {
      auto it = backlog_.find(esme);
      if (it == backlog_.end()) return;
      if (reply.type != resp::Reply::Type::Integer) {
        it->second = 0;
        return;
      }
      const uint64_t n = static_cast<uint64_t>(std::max<int64_t>(reply.integer, 0));
      hooks_.backlog(esme, n);
      if (n == 0) backlog_.erase(it);
      else it->second = n;
    });
  }
}

// An instance whose heartbeat has lapsed is dead: its queue entries go to
// their ESMEs' streams and its parked receipts are parked here.
void RedisStateStore::findDeadInstances() {
  if (checking_) return;
  checking_ = true;
  client_->command({"SMEMBERS", settings_.prefix + "instances"}, [this](const resp::Reply& members) {
    checking_ = false;
    if (members.type != resp::Reply::Type::Array) return;
    for (const resp::Reply& m : members.elements) {
      const std::string instance = m.text;
      if (instance == settings_.instanceId || adopting_.count(instance)) continue;
      client_->command({"EXISTS", settings_.prefix + "alive:" + instance},
                       [this, instance](const resp::Reply& alive) {
        if (alive.type != resp::Reply::Type::Integer || alive.integer != 0) return;
        if (!adopting_.insert(instance).second) return;
        adoptPage(instance, "0", 0);
      });
    }
  });
}

void RedisStateStore::adoptPage(const std::string& instance, const std::string& cursor, size_t found) {
  const std::string pattern = settings_.prefix + "i:" + instance + ":*";
  client_->command({"SCAN", cursor, "MATCH", pattern, "COUNT", "500"},
                   [this, instance, found](const resp::Reply& page) {
    if (page.type != resp::Reply::Type::Array || page.elements.size() != 2) {
      adopting_.erase(instance);  // tried again on a later pass
      return;
    }
    const std::string next = page.elements[0].text;
    std::vector<std::string> keys;
    for (const resp::Reply& k : page.elements[1].elements) keys.push_back(k.text);
    auto finish = [this, instance, next](size_t total) {
      if (next != "0") {
        adoptPage(instance, next, total);
        return;
      }
      adopting_.erase(instance);
      if (total == 0) {
        // Nothing of it is left: it leaves the list (a restart adds it again).
        client_->command({"SREM", settings_.prefix + "instances", instance}, [](const resp::Reply&) {});
        return;
      }
      adopted_.add(total);
      logApplication(WARNING, this, kComponent, "adopt",
                     "Instance %s is gone: %zu queued deliver_sm and parked receipts taken over",
                     instance.c_str(), total);
    };
    if (keys.empty()) {
      finish(found);
      return;
    }
    std::vector<std::string> mget = {"MGET"};
    mget.insert(mget.end(), keys.begin(), keys.end());
    client_->command(std::move(mget), [this, keys, found, finish](const resp::Reply& values) {
      size_t total = found;
      if (values.type != resp::Reply::Type::Array || values.elements.size() != keys.size()) {
        finish(total);
        return;
      }
      const std::string ttl = number(std::max<uint64_t>(settings_.queueTtlUs / 1000, 1));
      for (size_t i = 0; i < keys.size(); ++i) {
        StateChange c;
        if (values.elements[i].type != resp::Reply::Type::Bulk || !decodeRecord(values.elements[i].text, c)) {
          continue;
        }
        Write w;
        w.state = false;
        if (c.op == StateOp::QueuePut) {
          resp::appendCommand(w.command, {"EVAL", kAdopt, "2", streamKey(c.esme), keys[i], ttl});
        } else if (c.op == StateOp::ParkedPut) {
          hooks_.adoptParked(c.key, std::string(c.id), c.body, c.timeUs);
          resp::appendCommand(w.command, {"DEL", keys[i]});
        } else {
          continue;
        }
        enqueue(std::move(w));
        ++total;
      }
      finish(total);
    });
  });
}
