#include "cluster/redis_state_store.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "runtime/log.h"
#include "state/journal_codec.h"

namespace {

const char* kComponent = "RedisStateStore";

// v in lower-case hexadecimal: all 16 digits, or without leading zeros.
void appendHex(std::string& out, uint64_t v, bool padded = true) {
  static constexpr char kHex[] = "0123456789abcdef";
  char text[16];
  int n = 0;
  do {
    text[15 - n++] = kHex[v & 0xF];
    v >>= 4;
  } while (v != 0 || (padded && n < 16));
  out.append(text + 16 - n, size_t(n));
}

bool isPut(StateOp op) {
  return op == StateOp::MessageIDPut || op == StateOp::QueuePut || op == StateOp::ParkedPut;
}

}  // namespace

RedisStateStore::RedisStateStore(RedisStoreSettings settings, Clock& clock, MetricsRegistry& metrics)
    : settings_(std::move(settings)),
      clock_(clock),
      keyPrefix_(settings_.prefix + "i:" + settings_.instanceId + ":"),
      writes_(metrics.counter("stateRedisWriteTotal")),
      sharedIn_(metrics.counter("clusterQueueTakenTotal")),
      sharedOut_(metrics.counter("clusterQueueHandedOverTotal")),
      adopted_(metrics.counter("clusterAdoptedTotal")),
      errors_(metrics.counter("stateRedisErrorTotal")),
      outagesBegun_(metrics.counter("stateRedisOutageTotal")),
      outageSeconds_(metrics.gauge("stateRedisOutageSeconds")),
      latency_(metrics.gauge("stateRedisWriteLatencyUs")),
      pendingGauge_(metrics.gauge("stateRedisPending")),
      thread_(std::make_unique<LoopThread>(clock)) {
  for (const uint64_t us : {settings_.messageIdTtlUs, settings_.queueTtlUs, settings_.parkedTtlUs}) {
    ttlText_.push_back(std::to_string(std::max<uint64_t>(us / 1000, 1)));
  }
  thread_->loop().post([this] {
    thread_->loop().addPeriodic(1000000, [this] { return updateGauges(); });
    client_ = std::make_unique<RedisClient>(thread_->loop(), settings_.redis);
    listen();
    client_->start();
  });
}

RedisStateStore::~RedisStateStore() {
  if (!thread_) return;
  // The client belongs to the loop: it goes there, before the loop ends.
  thread_->loop().post([this] { client_.reset(); });
  thread_.reset();
}

// What the store does when the connection comes and goes: when it comes,
// a load's scan (if one is wanted) and the writes owed.
void RedisStateStore::listen() {
  client_->setListeners(
      [this] {
        unavailableSinceUs_.store(0, std::memory_order_release);
        beginScan();
        restoreOwners([this] { resend(); });
      },
      [this] {
        uint64_t none = 0;
        if (unavailableSinceUs_.compare_exchange_strong(none, clock_.nowUs())) outagesBegun_.increment();
        sent_ = 0;  // the client failed what was in flight
      });
}

std::string RedisStateStore::messageIDKey(uint64_t targetKey, std::string_view id) const {
  std::string key;
  appendKey(key, messageIDErase(targetKey, id));  // (a put's key is the same)
  return key;
}

void RedisStateStore::appendKey(std::string& out, const StateChange& c) const {
  if (c.op == StateOp::MessageIDPut || c.op == StateOp::MessageIDErase) {
    // Shared by every instance: whichever receives the receipt finds it.
    out.append(settings_.prefix).append("m:");
    appendHex(out, c.key, false);
    out.push_back(':');
    out.append(c.id);
    return;
  }
  out.append(keyPrefix_);
  switch (c.op) {
    case StateOp::MessageIDPut:
    case StateOp::MessageIDErase:
      return;
    case StateOp::QueuePut:
    case StateOp::QueueErase:
      out.append("q:");
      appendHex(out, c.key);
      return;
    case StateOp::ParkedPut:
    case StateOp::ParkedErase:
      out.append("p:");
      appendHex(out, c.key);
      out.push_back(':');
      out.append(c.id);
      return;
  }
}

uint64_t RedisStateStore::record(const StateChange& change) {
  // The key and the record are built in this thread's scratch strings, the
  // command straight into the write: one allocation per change.
  thread_local std::string key;
  thread_local std::string value;
  key.clear();
  appendKey(key, change);
  Write w;
  if (!isPut(change.op)) {
    resp::appendCommand(w.command, {"DEL", key});
    return enqueue(std::move(w));
  }
  const uint64_t ttlUs = change.op == StateOp::MessageIDPut ? settings_.messageIdTtlUs
                         : change.op == StateOp::QueuePut  ? settings_.queueTtlUs
                                                            : settings_.parkedTtlUs;
  const std::string& ttl = ttlText_[change.op == StateOp::MessageIDPut ? 0 : change.op == StateOp::QueuePut ? 1 : 2];
  auto build = [&] {
    w.command.reserve(key.size() + value.size() + 64);
    if (ttlUs != 0) {
      resp::appendCommand(w.command, {"SET", key, value, "PX", ttl});
    } else {
      resp::appendCommand(w.command, {"SET", key, value});
    }
  };
  value.clear();
  if (change.op == StateOp::MessageIDPut) {
    // The owner's code is this instance's to look up: under the one lock
    // the write takes anyway.
    std::lock_guard<std::mutex> lock(mutex_);
    w.ownerCode = ownerValueLocked(value, change.esme);
    build();
    return enqueueLocked(std::move(w));
  }
  if (!encodeJournalRecord(value, change)) {
    logApplication(WARNING, this, kComponent, "record", "A state change too large to keep was dropped");
    return 0;
  }
  build();
  return enqueue(std::move(w));
}

uint64_t RedisStateStore::enqueue(Write w) {
  // Under the lock, so that a stop cannot take the loop away in between.
  std::lock_guard<std::mutex> lock(mutex_);
  return enqueueLocked(std::move(w));
}

uint64_t RedisStateStore::enqueueLocked(Write w) {
  if (stopped_) return 0;  // shutdown: nothing waits for it any more
  const uint64_t ticket = ++lastTicket_;
  w.ticket = ticket;
  incoming_.push_back(std::move(w));
  if (!drainPosted_) {
    drainPosted_ = true;
    thread_->loop().post([this] { drain(); });
  }
  return ticket;
}

void RedisStateStore::setDurableListener(std::function<void()> listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  listener_ = std::move(listener);
}

// One batch per pass: what was recorded since the last drain goes out in
// one write, after everything still unanswered.
void RedisStateStore::drain() {
  std::vector<Write> batch;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    batch.swap(incoming_);
    drainPosted_ = false;
  }
  if (batch.empty()) return;
  const bool inOrder = client_ && client_->ready() && !restoring_ && sent_ == unanswered_.size();
  for (Write& w : batch) unanswered_.push_back(std::move(w));
  unansweredCount_.store(unanswered_.size(), std::memory_order_release);
  if (!inOrder) return;  // resend sends everything, in order, once Redis is back
  for (size_t i = unanswered_.size() - batch.size(); i < unanswered_.size(); ++i) send(unanswered_[i]);
  if (settings_.waitReplicas > 0) sendWait(unanswered_.back().ticket);
}

// The callback captures only what fits std::function's own storage; the
// send time is the write's, at the front of the unanswered ones when its
// answer comes (answers come in order; with WAIT, only the first is timed).
void RedisStateStore::send(Write& w) {
  ++sent_;
  w.sentUs = clock_.nowUs();
  // Ticket and kind in one word: with `this` the capture fits the
  // function's own storage, so no allocation per command.
  const uint64_t tagged = w.ticket << 1 | (w.state ? 1 : 0);
  client_->commandEncoded(w.command, [this, tagged](const resp::Reply& reply) {
    const uint64_t ticket = tagged >> 1;
    const bool state = (tagged & 1) != 0;
    if (reply.ok() || (!state && reply.type == resp::Reply::Type::Nil)) {
      writes_.increment();
      const uint64_t now = clock_.nowUs();
      if (!unanswered_.empty() && unanswered_.front().ticket == ticket) {
        const uint64_t sentUs = unanswered_.front().sentUs;
        if (now > sentUs && now - sentUs > slowestUs_) slowestUs_ = now - sentUs;
      }
      if (settings_.waitReplicas == 0) acknowledge(ticket);
      return;
    }
    errors_.increment();
    if (reply.text.starts_with(RedisClient::kUnavailable)) return;  // sent again when back
    if (!state) {
      logApplication(WARNING, this, kComponent, "send", "Redis refused a cluster write: %s",
                     reply.text.c_str());
      if (settings_.waitReplicas == 0) acknowledge(ticket);
      return;
    }
    logApplication(SEVERE, this, kComponent, "send", "Redis refused a state write: %s",
                   reply.text.c_str());
    client_->disconnect("a state write was refused");
  });
}

// The writes up to ticket count once enough replicas have them.
void RedisStateStore::sendWait(uint64_t ticket) {
  const std::string replicas = std::to_string(settings_.waitReplicas);
  const std::string timeoutMs = std::to_string(settings_.redis.timeoutUs / 2000);
  client_->command({"WAIT", replicas, timeoutMs}, [this, ticket](const resp::Reply& reply) {
    if (reply.type == resp::Reply::Type::Integer && reply.integer >= settings_.waitReplicas) {
      acknowledge(ticket);
      return;
    }
    if (reply.text.starts_with(RedisClient::kUnavailable)) return;
    logApplication(WARNING, this, kComponent, "sendWait",
                   "Redis replicas: %lld of %d took the state writes; asking again",
                   static_cast<long long>(reply.integer), settings_.waitReplicas);
    if (client_->ready()) sendWait(ticket);
  });
}

void RedisStateStore::acknowledge(uint64_t ticket) {
  size_t answered = 0;
  while (!unanswered_.empty() && unanswered_.front().ticket <= ticket) {
    unanswered_.pop_front();
    ++answered;
  }
  sent_ = sent_ > answered ? sent_ - answered : 0;
  unansweredCount_.store(unanswered_.size(), std::memory_order_release);
  if (ticket > durable_.load(std::memory_order_relaxed)) durable_.store(ticket, std::memory_order_release);
  // Answers come in bursts: the listener and the waiters hear of them once,
  // after the loop has read the burst.
  if (announcePosted_) return;
  announcePosted_ = true;
  thread_->loop().post([this] {
    announcePosted_ = false;
    announce();
  });
}

void RedisStateStore::resend() {
  sent_ = 0;
  for (Write& w : unanswered_) send(w);
  if (settings_.waitReplicas > 0 && !unanswered_.empty()) sendWait(unanswered_.back().ticket);
}

void RedisStateStore::announce() {
  std::function<void()> listener;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    listener = listener_;
    progress_.notify_all();
  }
  if (listener) listener();
}

bool RedisStateStore::updateGauges() {
  const uint64_t since = unavailableSinceUs_.load(std::memory_order_acquire);
  const uint64_t now = clock_.nowUs();
  outageSeconds_.set(since == 0 || now < since ? 0 : (now - since) / 1000000);
  latency_.set(slowestUs_);
  slowestUs_ = 0;
  pendingGauge_.set(unansweredCount_.load(std::memory_order_acquire));
  return true;
}

bool RedisStateStore::waitDurable(uint64_t ticket, std::chrono::microseconds limit) {
  std::unique_lock<std::mutex> lock(mutex_);
  return progress_.wait_for(lock, limit, [&] { return durableTicket() >= ticket; });
}

bool RedisStateStore::accepting() const {
  const uint64_t since = unavailableSinceUs_.load(std::memory_order_acquire);
  return since == 0 || clock_.nowUs() - since < settings_.redis.timeoutUs;
}

size_t RedisStateStore::pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return incoming_.size() + unansweredCount_.load(std::memory_order_acquire);
}

void RedisStateStore::stop() {
  if (!thread_) return;
  const auto limit = std::chrono::microseconds(2 * settings_.redis.timeoutUs);
  std::unique_lock<std::mutex> lock(mutex_);
  progress_.wait_for(lock, limit, [this] {
    return incoming_.empty() && unansweredCount_.load(std::memory_order_acquire) == 0;
  });
  const size_t left = incoming_.size() + unansweredCount_.load();
  stopped_ = true;
  lock.unlock();
  if (left != 0) {
    logApplication(SEVERE, this, kComponent, "stop",
                   "%zu state writes not confirmed by Redis at shutdown", left);
  }
  thread_->loop().post([this] { client_.reset(); });
  thread_.reset();
}

// ---------------------------------------------------------------------------
// Loading

// SCAN a page of this instance's keys, MGET their values, on to the next
// page. A reply lost with the connection ends this run; the scan starts over
// when Redis is back (listen).
void RedisStateStore::beginScan() {
  if (!scan_.wanted || scan_.running) return;
  scan_.running = true;
  scan_.cursor.clear();
  scan_.cursor.push_back('0');  // (assigning "0" trips a false -Wrestrict in GCC 12)
  scan_.values.clear();
  scanPage();
}

void RedisStateStore::scanPage() {
  client_->command({"SCAN", scan_.cursor, "MATCH", keyPrefix_ + "*", "COUNT", "1000"},
                   [this](const resp::Reply& page) {
    if (page.type != resp::Reply::Type::Array || page.elements.size() != 2) {
      scan_.running = false;
      return;
    }
    scan_.cursor = page.elements[0].text;
    std::vector<std::string> mget = {"MGET"};
    for (const resp::Reply& key : page.elements[1].elements) mget.push_back(key.text);
    if (mget.size() == 1) {
      scanNext();
      return;
    }
    client_->command(std::move(mget), [this](const resp::Reply& values) {
      if (values.type != resp::Reply::Type::Array) {
        scan_.running = false;
        return;
      }
      for (const resp::Reply& v : values.elements) {
        if (v.type == resp::Reply::Type::Bulk) scan_.values.push_back(v.text);
      }
      scanNext();
    });
  });
}

void RedisStateStore::scanNext() {
  if (scan_.cursor != "0") {
    scanPage();
    return;
  }
  scan_.wanted = scan_.running = false;
  std::lock_guard<std::mutex> lock(mutex_);
  scanned_ = true;
  progress_.notify_all();
}

void RedisStateStore::load(const StateSink& sink) {
  thread_->loop().post([this] {
    scan_.wanted = true;
    if (client_->ready()) beginScan();
  });
  {
    // The state is in Redis, so the daemon cannot serve before it has read
    // it; an operator watching the log must see why nothing listens yet.
    std::unique_lock<std::mutex> lock(mutex_);
    for (int waited = 0; !progress_.wait_for(lock, std::chrono::seconds(5), [this] { return scanned_; });) {
      waited += 5;
      if (waited == 5 || waited % 60 == 0) {
        logApplication(WARNING, this, kComponent, "load",
                       "Waiting for Redis at %s for %d s: the state is kept there, so the daemon "
                       "serves once it can read it",
                       settings_.redis.sentinels.empty() ? settings_.redis.address.c_str()
                                                         : settings_.redis.masterName.c_str(),
                       waited);
      }
    }
  }
  // The loop is done with the scan: its values are this thread's now.
  const std::vector<std::string> values = std::move(scan_.values);

  // Puts in the order the services rebuild them: ids and parked receipts
  // oldest first, queue entries by entry id.
  std::vector<StateChange> changes;
  changes.reserve(values.size());
  size_t bad = 0;
  for (const std::string& v : values) {
    StateChange c;
    size_t consumed = 0;
    if (decodeJournalRecord(reinterpret_cast<const uint8_t*>(v.data()), v.size(), c, consumed) ==
            JournalDecode::Ok &&
        consumed == v.size() && isPut(c.op)) {
      changes.push_back(c);
    } else {
      ++bad;
    }
  }
  std::sort(changes.begin(), changes.end(), [](const StateChange& a, const StateChange& b) {
    if (a.op != b.op) return a.op < b.op;
    return a.op == StateOp::QueuePut ? a.key < b.key : a.timeUs < b.timeUs;
  });
  for (const StateChange& c : changes) sink(c);
  if (bad != 0) {
    logApplication(SEVERE, this, kComponent, "load", "%zu keys under %s* are not state records; ignored",
                   bad, keyPrefix_.c_str());
  }
}
