// The part of the Redis store that makes several instances one router:
// message ids found whichever instance holds them, queues that follow their
// ESME, and what a dead instance left adopted by a live one. Everything
// here runs on the store's loop.
#include <algorithm>
#include <charconv>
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
// The code of an owner (ESME "\n" instance): the one it has, or the next.
const char* kRegister =
    "local n = redis.call('HGET', KEYS[1], ARGV[1]) if n then return tonumber(n) end "
    "n = redis.call('HINCRBY', KEYS[1], '#next', 1) redis.call('HSET', KEYS[1], ARGV[1], n) "
    "redis.call('HSET', KEYS[2], n, ARGV[1]) return n";
// An owner's code written back after Redis lost it: 1 when the code is
// the owner's (again), 0 when another owner has it.
const char* kRestore =
    "local have = redis.call('HGET', KEYS[2], ARGV[2]) if have == ARGV[1] then return 1 end "
    "if have then return 0 end "
    "redis.call('HSET', KEYS[2], ARGV[2], ARGV[1]) redis.call('HSET', KEYS[1], ARGV[1], ARGV[2]) "
    "if tonumber(redis.call('HGET', KEYS[1], '#next') or '0') < tonumber(ARGV[2]) then "
    "redis.call('HSET', KEYS[1], '#next', ARGV[2]) end return 1";
// A receipt's charge for another instance; its stream lives as long as an
// id may wait for its receipt.
const char* kCharge =
    "redis.call('XADD', KEYS[1], '*', 'r', ARGV[1]) redis.call('PEXPIRE', KEYS[1], ARGV[2]) return 1";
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

// ---------------------------------------------------------------------------
// Owners of message ids

uint64_t RedisStateStore::ownerValueLocked(std::string& out, std::string_view esme) {
  auto it = ownCodes_.find(esme);
  if (it != ownCodes_.end()) {
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, it->second).ptr);
    return it->second;
  }
  out.append("=").append(esme).append("\n").append(settings_.instanceId);
  if (codesAsked_.emplace(esme).second) {
    thread_->loop().post([this, name = std::string(esme)] { registerOwner(name); });
  }
  return 0;
}

void RedisStateStore::registerOwner(const std::string& esme) {
  auto retry = [this, esme] {
    std::lock_guard<std::mutex> lock(mutex_);
    codesAsked_.erase(esme);  // asked again by the next id of that ESME
  };
  if (!client_ || !client_->ready()) {
    retry();
    return;
  }
  const std::string name = esme + "\n" + settings_.instanceId;
  client_->command({"EVAL", kRegister, "2", settings_.prefix + "owners", settings_.prefix + "owner-names", name},
                   [this, esme, retry](const resp::Reply& reply) {
    if (reply.type != resp::Reply::Type::Integer || reply.integer <= 0) {
      retry();
      return;
    }
    const uint64_t code = static_cast<uint64_t>(reply.integer);
    owners_[code] = Owner{esme, settings_.instanceId};
    std::lock_guard<std::mutex> lock(mutex_);
    ownCodes_[esme] = code;
  });
}

void RedisStateStore::restoreOwners(std::function<void()> then) {
  std::vector<std::pair<std::string, uint64_t>> codes;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    codes.assign(ownCodes_.begin(), ownCodes_.end());
  }
  if (codes.empty()) {
    then();
    return;
  }
  restoring_ = true;
  auto left = std::make_shared<size_t>(codes.size());
  auto done = [this, left, then] {
    if (--*left != 0) return;
    restoring_ = false;
    then();
  };
  for (const auto& owned : codes) {
    const std::string esme = owned.first;
    const uint64_t code = owned.second;
    client_->command({"EVAL", kRestore, "2", settings_.prefix + "owners", settings_.prefix + "owner-names",
                      esme + "\n" + settings_.instanceId, number(code)},
                     [this, esme, code, done](const resp::Reply& reply) {
      // 0: another owner has the code now. (A lost connection fails the
      // reply: the next connect restores again.)
      if (reply.type == resp::Reply::Type::Integer && reply.integer == 0) spellOut(code, esme);
      done();
    });
  }
}

void RedisStateStore::spellOut(uint64_t code, const std::string& esme) {
  logApplication(SEVERE, this, kComponent, "restoreOwners",
                 "Redis lost the owner code %llu of ESME %s and gave it to another owner; "
                 "the ids still owed are written with the owner spelled out",
                 static_cast<unsigned long long>(code), esme.c_str());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ownCodes_.erase(esme);
    codesAsked_.erase(esme);
  }
  owners_.erase(code);
  const std::string spelled = "=" + esme + "\n" + settings_.instanceId;
  for (Write& w : unanswered_) {
    if (w.ownerCode != code) continue;
    // The command is a RESP array like a reply: SET key value [PX ttl].
    resp::Reader reader;
    reader.feed(w.command.data(), w.command.size());
    resp::Reply args;
    if (reader.next(args) != resp::Reader::Result::Reply || args.elements.size() < 3) continue;
    std::vector<std::string> rebuilt;
    for (const resp::Reply& a : args.elements) rebuilt.push_back(a.text);
    rebuilt[2] = spelled;
    w.command.clear();
    resp::appendCommand(w.command, rebuilt);
    w.ownerCode = 0;
  }
}

void RedisStateStore::withOwner(const std::string& value,
                                std::function<void(bool known, const Owner& owner)> done) {
  auto spelled = [](std::string_view text, Owner& owner) {
    const size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return false;
    owner.esme.assign(text.substr(0, nl));
    owner.instance.assign(text.substr(nl + 1));
    return true;
  };
  Owner owner;
  if (!value.empty() && value[0] == '=') {
    done(spelled(std::string_view(value).substr(1), owner), owner);
    return;
  }
  uint64_t code = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), code);
  if (ec != std::errc() || end != value.data() + value.size()) {
    done(false, owner);
    return;
  }
  auto it = owners_.find(code);
  if (it != owners_.end()) {
    done(true, it->second);
    return;
  }
  client_->command({"HGET", settings_.prefix + "owner-names", value},
                   [this, code, spelled, done = std::move(done)](const resp::Reply& reply) {
    Owner read;
    if (reply.type != resp::Reply::Type::Bulk || !spelled(reply.text, read)) {
      done(false, read);
      return;
    }
    done(true, owners_.emplace(code, std::move(read)).first->second);
  });
}

void RedisStateStore::findMessageID(uint64_t targetKey, std::string id, std::string otherId,
                                    FoundMessageID done) {
  thread_->loop().post([this, targetKey, id = std::move(id), otherId = std::move(otherId),
                        done = std::move(done)]() mutable {
    if (!client_ || !client_->ready()) {
      done(false, {}, {}, {});
      return;
    }
    std::vector<std::string> mget = {"MGET", messageIDKey(targetKey, id)};
    if (!otherId.empty()) mget.push_back(messageIDKey(targetKey, otherId));
    client_->command(std::move(mget), [this, id = std::move(id), otherId = std::move(otherId),
                                       done = std::move(done)](const resp::Reply& reply) {
      if (reply.type != resp::Reply::Type::Array) {
        done(false, {}, {}, {});
        return;
      }
      for (size_t i = 0; i < reply.elements.size(); ++i) {
        if (reply.elements[i].type != resp::Reply::Type::Bulk) continue;
        std::string matched = i == 0 ? id : otherId;
        withOwner(reply.elements[i].text, [this, done, matched](bool known, const Owner& owner) {
          if (!known) {
            // A value no instance wrote: as if nobody owned the id.
            done(true, {}, {}, {});
            return;
          }
          done(true, owner.esme, matched,
               owner.instance == settings_.instanceId ? std::string() : owner.instance);
        });
        return;
      }
      done(true, {}, {}, {});
    });
  });
}

// ---------------------------------------------------------------------------
// Charging records of receipts received elsewhere

void RedisStateStore::chargeElsewhere(const std::string& instance, const ReceiptCharge& charge) {
  std::string text = std::to_string(charge.smscid);
  text.append("\t").append(charge.smscName).append("\t").append(charge.messageId);
  text.append("\t").append(std::to_string(charge.state)).append("\t").append(std::to_string(charge.error));
  text.append("\t").append(charge.doneDate);
  Write w;
  w.state = false;
  resp::appendCommand(w.command, {"EVAL", kCharge, "1", settings_.prefix + "c:" + instance, text,
                                  number(std::max<uint64_t>(settings_.messageIdTtlUs / 1000, 1))});
  enqueue(std::move(w));
}

void RedisStateStore::chargeWhenKnown(uint64_t targetKey, const ReceiptCharge& charge) {
  thread_->loop().post([this, targetKey, charge] {
    lateCharges_.push_back(LateCharge{targetKey, clock_.nowUs() + settings_.parkedTtlUs, charge});
  });
}

// The ids of receipts charged late, looked up again: the owner's charging
// record gets each one found (here or on its instance); the rest wait
// until their lifetime ends.
void RedisStateStore::chargeLate() {
  const uint64_t now = clock_.nowUs();
  std::erase_if(lateCharges_, [now](const LateCharge& c) { return now >= c.untilUs; });
  if (lateCharges_.empty() || lateBusy_) return;
  std::vector<LateCharge> asked;
  asked.swap(lateCharges_);
  std::vector<std::string> mget = {"MGET"};
  for (const LateCharge& c : asked) mget.push_back(messageIDKey(c.targetKey, c.charge.messageId));
  lateBusy_ = true;
  client_->command(std::move(mget), [this, asked = std::move(asked)](const resp::Reply& reply) mutable {
    lateBusy_ = false;
    const bool read = reply.type == resp::Reply::Type::Array && reply.elements.size() == asked.size();
    for (size_t i = 0; i < asked.size(); ++i) {
      if (!read || reply.elements[i].type != resp::Reply::Type::Bulk) {
        lateCharges_.push_back(std::move(asked[i]));
        continue;
      }
      withOwner(reply.elements[i].text, [this, late = asked[i]](bool known, const Owner& owner) {
        if (!known) return;
        if (owner.instance != settings_.instanceId) {
          chargeElsewhere(owner.instance, late.charge);
        } else if (hooks_.charge) {
          hooks_.charge(late.charge);
        }
        // Its receipt has come: the id is done with.
        record(messageIDErase(late.targetKey, late.charge.messageId));
      });
    }
  });
}

// What other instances passed on for this one's charging records: applied,
// then deleted.
void RedisStateStore::readCharges() {
  if (!hooks_.charge || charging_) return;
  charging_ = true;
  const std::string stream = settings_.prefix + "c:" + settings_.instanceId;
  client_->command({"XREAD", "COUNT", kEntriesPerRead, "STREAMS", stream, chargesFrom_},
                   [this, stream](const resp::Reply& reply) {
    charging_ = false;
    if (reply.type != resp::Reply::Type::Array || reply.elements.empty() ||
        reply.elements[0].elements.size() != 2) {
      return;
    }
    std::vector<std::string> del = {"XDEL", stream};
    for (const resp::Reply& entry : reply.elements[0].elements[1].elements) {
      if (entry.type != resp::Reply::Type::Array || entry.elements.size() != 2) continue;
      chargesFrom_ = entry.elements[0].text;
      del.push_back(chargesFrom_);
      const resp::Reply& fields = entry.elements[1];
      if (fields.elements.size() != 2) continue;
      std::vector<std::string_view> parts;
      std::string_view text = fields.elements[1].text;
      for (size_t at = 0;;) {
        const size_t tab = text.find('\t', at);
        parts.push_back(text.substr(at, tab == std::string_view::npos ? std::string_view::npos : tab - at));
        if (tab == std::string_view::npos) break;
        at = tab + 1;
      }
      ReceiptCharge c;
      if (parts.size() != 6 ||
          std::from_chars(parts[0].data(), parts[0].data() + parts[0].size(), c.smscid).ec != std::errc() ||
          std::from_chars(parts[3].data(), parts[3].data() + parts[3].size(), c.state).ec != std::errc() ||
          std::from_chars(parts[4].data(), parts[4].data() + parts[4].size(), c.error).ec != std::errc()) {
        continue;
      }
      c.smscName.assign(parts[1]);
      c.messageId.assign(parts[2]);
      c.doneDate.assign(parts[5]);
      hooks_.charge(c);
    }
    if (del.size() > 2) client_->command(std::move(del), [](const resp::Reply&) {});
  });
}

void RedisStateStore::share(ClusterHooks hooks) {
  thread_->loop().post([this, hooks = std::move(hooks)]() mutable {
    hooks_ = std::move(hooks);
    thread_->loop().addPeriodic(settings_.clusterPassUs, [this] { return clusterPass(); });
  });
}

bool RedisStateStore::clusterPass() {
  if (!client_ || !client_->ready()) {
    if (operations_) operations_->offline();
    return true;
  }
  const uint64_t pass = passes_++;
  if (pass % kHeartbeatPasses == 0) heartbeat();
  if (operations_) operations_->pass(*client_);
  const std::vector<std::string> receivers = hooks_.receivers();
  handOverUnbound(receivers);
  readStreams(receivers);
  unparkKnown();
  readCharges();
  chargeLate();
  countBacklogs();
  if (pass % kSlowPasses == kSlowPasses / 2) {
    claimStreams(receivers);
    findDeadInstances();
  }
  return true;
}

void RedisStateStore::heartbeat() {
  client_->command({"SET", settings_.prefix + "alive:" + settings_.instanceId,
                    operations_ ? operations_->summary() : number(clock_.nowUs()), "PX",
                    number(kAliveTtlMs)},
                   [](const resp::Reply&) {});
  client_->command({"SADD", settings_.prefix + "instances", settings_.instanceId},
                   [](const resp::Reply&) {});
  if (operations_) operations_->second(*client_);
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

std::vector<std::string> RedisStateStore::groupStreams(const std::vector<std::string>& receivers) {
  std::vector<std::string> ready;
  std::unordered_set<std::string_view> seen;
  for (const std::string& esme : receivers) {
    if (!seen.insert(esme).second) continue;
    std::string stream = streamKey(esme);
    if (groups_.count(stream)) {
      ready.push_back(std::move(stream));
      continue;
    }
    // From the start of the stream: what waits there is what this instance
    // has come for. BUSYGROUP (it exists) is as good as OK.
    client_->command({"XGROUP", "CREATE", stream, kGroup, "0", "MKSTREAM"},
                     [this, stream](const resp::Reply& reply) {
      if (reply.ok() || reply.text.starts_with("BUSYGROUP")) groups_.insert(stream);
    });
  }
  return ready;
}

void RedisStateStore::readStreams(const std::vector<std::string>& receivers) {
  if (receivers.empty() || reading_) return;
  const std::vector<std::string> streams = groupStreams(receivers);
  if (streams.empty()) return;
  std::vector<std::string> read = {"XREADGROUP", "GROUP", kGroup, settings_.instanceId,
                                   "COUNT", kEntriesPerRead, "STREAMS"};
  read.insert(read.end(), streams.begin(), streams.end());
  read.insert(read.end(), streams.size(), ">");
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
  auto left = std::make_shared<size_t>(0);
  for (const std::string& stream : groupStreams(receivers)) {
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
      withOwner(reply.elements[i].text, [this, key = parked[i]](bool known, const Owner& owner) {
        if (!known) return;
        hooks_.unpark(key.first, key.second, owner.esme,
                      owner.instance == settings_.instanceId ? std::string() : owner.instance);
        record(messageIDErase(key.first, key.second));
      });
    }
  });
}

// The producers' cap counts what waits in the streams of the ESMEs this
// instance has handed entries to, until those streams are empty.
void RedisStateStore::countBacklogs() {
  for (auto& counted : backlog_) {
    if (counted.second == UINT64_MAX) continue;  // asked already
    counted.second = UINT64_MAX;
    const std::string esme = counted.first;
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
        claimFrom(instance);
      });
    }
  });
}

// What a dead instance had read from the streams of ESMEs bound here and
// not yet queued: taken at once, not after the claim time-out, since its
// reader is known to be gone.
void RedisStateStore::claimFrom(const std::string& instance) {
  for (const std::string& stream : groupStreams(hooks_.receivers())) {
    client_->command({"XPENDING", stream, kGroup, "-", "+", kEntriesPerRead, instance},
                     [this, stream](const resp::Reply& pending) {
      if (pending.type != resp::Reply::Type::Array) return;
      std::vector<std::string> claim = {"XCLAIM", stream, kGroup, settings_.instanceId, "0"};
      for (const resp::Reply& p : pending.elements) {
        if (p.type == resp::Reply::Type::Array && !p.elements.empty()) claim.push_back(p.elements[0].text);
      }
      if (claim.size() == 5) return;
      client_->command(std::move(claim), [this, stream](const resp::Reply& claimed) {
        if (claimed.type == resp::Reply::Type::Array) takeEntries(stream, claimed);
      });
    });
  }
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
