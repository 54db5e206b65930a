/*
 * Implements the per-ESME deliver_sm queues, the in-flight set and the parked receipts, all
 * guarded by mutex_. An entry moves from a fifo deque into inFlight_ on take, then ack erases it
 * from the store, or requeue puts it back into the deque by id. Every durable change is recorded
 * while the lock is held. nextId_ only grows, so id order is arrival order; finishLoad relies on
 * this after applyStateChange replays the store. total_ and the gauge count waiting entries only,
 * never in-flight ones.
 */
#include "downstream/deliver_queue.h"

#include <cstdio>

#include "runtime/log.h"

// The shared counters are fetched once here; the per-ESME refusal counter is made lazily in
// roomLocked.
DeliverSMQueue::DeliverSMQueue(MetricsRegistry& metrics, Clock& clock)
    : metrics_(metrics),
      clock_(clock),
      queueSize_(metrics.gauge("sysDeliverSMQueue_fifo_queue_size")),
      refused_(metrics.counter("sysDeliverSMQueue_refused")),
      expired_(metrics.counter("sysDeliverSMQueue_expired")),
      parkedExpired_(metrics.counter("sysDeliverSMQueue_parked_expired")) {}

// Set under mutex_, because every record call reads store_ while holding it.
void DeliverSMQueue::setStateStore(StateStore& store) {
  std::lock_guard<std::mutex> lock(mutex_);
  store_ = &store;
}

// Only later pushes and expire passes see new limits. Lowering the cap trims nothing; it only
// refuses new entries.
void DeliverSMQueue::setLimits(size_t maxQueue, uint64_t ttlUs, uint64_t parkTTLUs) {
  std::lock_guard<std::mutex> lock(mutex_);
  maxQueue_ = maxQueue;
  ttlUs_ = ttlUs;
  parkTTLUs_ = parkTTLUs;
}

// A key's fifo is made on first mention, even by checkUnknown or setBacklog. No fifo is ever
// erased, so the map iterators held in InFlight stay valid.
DeliverSMQueue::FifoMap::iterator DeliverSMQueue::fifoLocked(std::string_view systemId) {
  auto it = fifos_.find(systemId);
  if (it == fifos_.end()) it = fifos_.emplace(std::string(systemId), Fifo()).first;
  return it;
}

// The body is passed as a view, not a copy, and is valid only for the record call. Answers the
// store's ticket.
uint64_t DeliverSMQueue::recordPutLocked(std::string_view esme, const Entry& entry) {
  StateChange change;
  change.op = StateOp::QueuePut;
  change.key = entry.id;
  change.timeUs = entry.timeUs;
  change.esme = esme;
  change.body = std::string_view(reinterpret_cast<const char*>(entry.body.data()),
                                 entry.body.size());
  return store_->record(change);
}

void DeliverSMQueue::recordEraseLocked(uint64_t id) {
  StateChange change;
  change.op = StateOp::QueueErase;
  change.key = id;
  store_->record(change);
}

void DeliverSMQueue::recordParkedEraseLocked(const std::pair<uint64_t, std::string>& parked) {
  StateChange change;
  change.op = StateOp::ParkedErase;
  change.key = parked.first;
  change.id = parked.second;
  store_->record(change);
}

bool DeliverSMQueue::push(std::string_view systemId, const uint8_t* body, size_t length,
                          uint64_t* ticket) {
  // The arrival time is now, so the entry's lifetime starts at the push.
  return pushArrived(systemId, body, length, clock_.nowUs(), ticket);
}

bool DeliverSMQueue::pushArrived(std::string_view systemId, const uint8_t* body, size_t length,
                                 uint64_t arrivalUs, uint64_t* ticket) {
  Entry entry;
  entry.timeUs = arrivalUs;
  entry.body.assign(body, body + length);
  std::lock_guard<std::mutex> lock(mutex_);
  auto fifo = fifoLocked(systemId);
  // A refusal returns before an id is taken or anything is recorded.
  if (!roomLocked(fifo)) return false;
  entry.id = nextId_++;
  // The body is recorded under the fifo's own key string before it is queued.
  const uint64_t t = recordPutLocked(fifo->first, entry);
  if (ticket != nullptr) *ticket = t;
  fifo->second.entries.push_back(std::move(entry));
  ++total_;
  queueSize_.increment();
  if (waker_) waker_->wake();
  return true;
}

uint64_t DeliverSMQueue::pushInFlight(std::string_view key, const uint8_t* body, size_t length) {
  Entry entry;
  entry.timeUs = clock_.nowUs();
  entry.body.assign(body, body + length);
  // A later requeue and take will report it as resent, because take tests attempts != 0.
  entry.attempts = 1;  // as a take leaves it
  std::lock_guard<std::mutex> lock(mutex_);
  auto fifo = fifoLocked(key);
  // nextId_ starts at 1, so 0 is never a real id and can mean refused.
  if (!roomLocked(fifo)) return 0;
  entry.id = nextId_++;
  recordPutLocked(fifo->first, entry);
  const uint64_t id = entry.id;
  // Not queued and not added to total_: it shows in inFlight() but not in size() or the gauge.
  inFlight_.emplace(id, InFlight{fifo, std::move(entry)});
  return id;
}

bool DeliverSMQueue::roomLocked(FifoMap::iterator fifo) {
  // The cap counts local waiting entries plus the backlog elsewhere; in-flight entries are not
  // counted. Example: cap 100 with 60 waiting and 40 elsewhere gives 100 < 100, which is false, so
  // the entry is refused.
  if (fifo->second.entries.size() + fifo->second.elsewhere < maxQueue_) {
    // Success clears full, so the next refusal logs again: one warning per episode.
    fifo->second.full = false;
    return true;
  }
  refused_.increment();
  if (!fifo->second.refused) {
    // The per-ESME counter, labelled with the queue key, is made on the first refusal only.
    fifo->second.refused =
        metrics_.counter(metricSeries("sysDeliverSMQueue_refused_ESME", {{"esme", fifo->first}}));
  }
  fifo->second.refused.increment();
  if (!fifo->second.full) {
    fifo->second.full = true;
    logApplication(WARNING, this, component_, "push",
                   "Queue of ESME %s is full (%zu entries); refusing deliver_sm until it drains",
                   fifo->first.c_str(), fifo->second.entries.size());
  }
  return false;
}

bool DeliverSMQueue::take(std::string_view systemId, Body& out, uint64_t& id, bool& resent) {
  uint64_t arrivalUs = 0;
  return take(systemId, out, id, resent, arrivalUs);
}

bool DeliverSMQueue::take(std::string_view systemId, Body& out, uint64_t& id, bool& resent,
                          uint64_t& arrivalUs) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = fifos_.find(systemId);
  if (it == fifos_.end() || it->second.entries.empty()) return false;
  Entry& front = it->second.entries.front();
  out.assign(front.body.begin(), front.body.end());
  id = front.id;
  arrivalUs = front.timeUs;
  // resent is read before the increment. The first take of a pushed entry gives false and later
  // takes give true. Loaded entries start at 1, so they always report true.
  resent = front.attempts != 0;
  ++front.attempts;
  // The body was already copied to out; the entry itself is moved into inFlight_, so a requeue has
  // the original to put back.
  inFlight_.emplace(id, InFlight{it, std::move(front)});
  it->second.entries.pop_front();
  --total_;
  queueSize_.decrement();
  return true;
}

void DeliverSMQueue::ack(uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = inFlight_.find(id);
  // Unknown or already-acked ids do nothing, so a duplicate deliver_sm_resp has no effect.
  if (it == inFlight_.end()) return;
  // The erase is recorded before the entry is dropped from memory.
  recordEraseLocked(id);
  inFlight_.erase(it);
}

void DeliverSMQueue::requeue(uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = inFlight_.find(id);
  if (it == inFlight_.end()) return;
  // Still recorded in the store as it was: nothing to write. It goes back
  // among the other requeued entries in id (arrival) order; they all sit at
  // the front, so the walk is short.
  auto& entries = it->second.fifo->second.entries;
  auto pos = entries.begin();
  while (pos != entries.end() && pos->id < id) ++pos;
  entries.insert(pos, std::move(it->second.entry));
  inFlight_.erase(it);
  // The entry is waiting again, so total_ and the gauge rise back.
  ++total_;
  queueSize_.increment();
  if (waker_) waker_->wake();
}

bool DeliverSMQueue::pop(std::string_view systemId, Body& out) {
  uint64_t id;
  bool resent;
  if (!take(systemId, out, id, resent)) return false;
  // The ack erases the store record, so the body is gone for good once pop returns.
  ack(id);
  return true;
}

void DeliverSMQueue::pushFront(std::string_view systemId, Body&& body) {
  Entry entry;
  entry.timeUs = clock_.nowUs();
  entry.body = std::move(body);
  std::lock_guard<std::mutex> lock(mutex_);
  auto fifo = fifoLocked(systemId);
  // It gets a fresh id and arrival time: it sits at the front with the largest id, and its
  // lifetime starts now.
  entry.id = nextId_++;
  recordPutLocked(fifo->first, entry);
  fifo->second.entries.push_front(std::move(entry));
  ++total_;
  queueSize_.increment();
}

std::vector<std::string> DeliverSMQueue::keysWithPrefix(std::string_view prefix, bool waitingOnly) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> keys;
  // A key's fifo stays once made (entries in flight point at it), so the
  // walk is over the keys, never over the entries.
  for (auto it = fifos_.lower_bound(prefix); it != fifos_.end() && it->first.compare(0, prefix.size(), prefix) == 0;
       ++it) {
    // With waitingOnly, a key whose entries are all in flight is left out.
    if (!waitingOnly || !it->second.entries.empty()) keys.push_back(it->first);
  }
  return keys;
}

void DeliverSMQueue::visit(std::string_view key,
                           const std::function<void(uint64_t, uint64_t, const Body&)>& fn) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = fifos_.find(key);
  if (it == fifos_.end()) return;
  // In-flight entries are not visited.
  for (const Entry& entry : it->second.entries) fn(entry.id, entry.timeUs, entry.body);
}

size_t DeliverSMQueue::move(std::string_view from, std::string_view to) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto source = fifos_.find(from);
  // An unknown or empty source answers 0 without creating the target fifo.
  if (source == fifos_.end() || source->second.entries.empty()) return 0;
  auto target = fifoLocked(to);
  const uint64_t now = clock_.nowUs();
  size_t moved = 0;
  // Each entry is written under its new key before the old one is erased:
  // a crash in between leaves it twice, never nowhere.
  while (!source->second.entries.empty()) {
    Entry entry = std::move(source->second.entries.front());
    source->second.entries.pop_front();
    const uint64_t old = entry.id;
    entry.id = nextId_++;
    entry.timeUs = now;
    // The arrival time and attempts are reset, so the lifetime restarts and the next take reports
    // not resent.
    entry.attempts = 0;
    recordPutLocked(target->first, entry);
    recordEraseLocked(old);
    target->second.entries.push_back(std::move(entry));
    ++moved;
  }
  // total_ and the gauge stay as they are: every entry still waits, only under another key.
  if (waker_) waker_->wake();
  return moved;
}

size_t DeliverSMQueue::size(std::string_view systemId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = fifos_.find(systemId);
  // Uses find, so asking about an unknown key creates no fifo. In-flight entries are not counted.
  return it == fifos_.end() ? 0 : it->second.entries.size();
}

size_t DeliverSMQueue::totalSize() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return total_;
}

size_t DeliverSMQueue::inFlight() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return inFlight_.size();
}

// ---------------------------------------------------------------------------
// Parked receipts

uint64_t DeliverSMQueue::addUnknown(uint64_t smscid, const std::string& messageId,
                                    const uint8_t* body, size_t length, uint64_t nowUs) {
  // The body is copied before the lock is taken, so the copy runs outside it.
  Parked parked{Body(body, body + length), nowUs};
  size_t count;
  uint64_t ticket;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    StateChange change;
    change.op = StateOp::ParkedPut;
    change.key = parkingKey(smscid);
    change.timeUs = nowUs;
    change.id = messageId;
    change.body = std::string_view(reinterpret_cast<const char*>(body), length);
    ticket = store_->record(change);
    // A receipt with the same target and message id overwrites the earlier one. The key drops the
    // low byte: smscid 0x1203 and 0x1207 both park under 0x12.
    parked_[{parkingKey(smscid), messageId}] = std::move(parked);
    count = parked_.size();
    // This release store pairs with the acquire loads in checkUnknown and parkedKeys.
    parkedCount_.store(count, std::memory_order_release);
  }
  // Logged after the lock is released; count is cast to int for %d.
  logApplication(INFO, this, component_, "addUnknown", "size=%d smscid 0x%llx message_id %s",
                 static_cast<int>(count), static_cast<unsigned long long>(smscid),
                 messageId.c_str());
  return ticket;
}

bool DeliverSMQueue::checkUnknown(uint64_t smscid, const std::string& messageId,
                                  std::string_view esmeSystemId, Body* copy) {
  // Every submit_sm_resp asks; almost always nothing is parked, and then no
  // lock is taken. A receipt parked meanwhile is one that came after.
  if (parkedCount_.load(std::memory_order_acquire) == 0) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked again under the lock: the atomic may have been read before a concurrent change.
    if (parked_.empty()) return false;
    auto it = parked_.find({parkingKey(smscid), messageId});
    if (it == parked_.end()) return false;
    auto fifo = fifoLocked(esmeSystemId);
    Entry entry;
    entry.id = nextId_++;
    // The receipt keeps its parking time, so its queue lifetime counts from when it was parked.
    entry.timeUs = it->second.arrivalUs;
    // The copy is taken before the body is moved into the entry.
    if (copy != nullptr) *copy = it->second.body;
    entry.body = std::move(it->second.body);
    // The entry is recorded before the parked copy is erased, so a crash in
    // between leaves a duplicate at worst, never nothing.
    recordPutLocked(fifo->first, entry);
    recordParkedEraseLocked(it->first);
    fifo->second.entries.push_back(std::move(entry));
    ++total_;
    queueSize_.increment();
    parked_.erase(it);
    parkedCount_.store(parked_.size(), std::memory_order_release);
  }
  // Woken after the lock is released.
  if (waker_) waker_->wake();
  printf("FOUND %llu %s\n", static_cast<unsigned long long>(smscid), messageId.c_str());
  logApplication(INFO, this, component_, "checkUnknown", "submit_sm_resp smscid 0x%llx message_id %s",
                 static_cast<unsigned long long>(smscid), messageId.c_str());
  return true;
}

void DeliverSMQueue::setBacklog(std::string_view systemId, uint64_t waiting) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Creates the fifo if needed, so a backlog can be set before any entry exists; only roomLocked
  // reads it.
  fifoLocked(systemId)->second.elsewhere = waiting;
}

std::vector<std::pair<uint64_t, std::string>> DeliverSMQueue::parkedKeys() const {
  std::vector<std::pair<uint64_t, std::string>> keys;
  // With nothing parked it answers empty without taking the lock.
  if (parkedCount_.load(std::memory_order_acquire) == 0) return keys;
  std::lock_guard<std::mutex> lock(mutex_);
  keys.reserve(parked_.size());
  for (const auto& [key, parked] : parked_) keys.push_back(key);
  return keys;
}

size_t DeliverSMQueue::parkedCount() const {
  // Unlike the atomic used elsewhere, this reads the map under the lock.
  std::lock_guard<std::mutex> lock(mutex_);
  return parked_.size();
}

size_t DeliverSMQueue::handOver(const std::function<bool(std::string_view esme)>& here,
                                const HandOver& give) {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t moved = 0;
  for (auto& [esme, fifo] : fifos_) {
    // Keys that `here` accepts are skipped. give runs under the queue's lock, so it must not call
    // the queue.
    if (fifo.entries.empty() || here(esme)) continue;
    for (const Entry& entry : fifo.entries) give(esme, entry.id, entry.timeUs, entry.body);
    // The size is counted before clear empties the deque.
    moved += fifo.entries.size();
    total_ -= fifo.entries.size();
    queueSize_.add(-static_cast<int64_t>(fifo.entries.size()));
    fifo.entries.clear();
    // full is cleared, so a later refusal logs again. elsewhere is left as it was.
    fifo.full = false;
  }
  return moved;
}

// ---------------------------------------------------------------------------
// Lifetimes

void DeliverSMQueue::expire() {
  // One time is read for the whole pass.
  const uint64_t now = clock_.nowUs();
  size_t expired = 0, parkedExpired = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The now >= t guard treats an entry stamped ahead of now as young, instead of letting the
    // unsigned subtraction wrap. Example: t = now + 5 gives false.
    auto old = [now](uint64_t t, uint64_t ttl) { return now >= t && now - t >= ttl; };
    for (auto& [esme, fifo] : fifos_) {
      if (fifo.entries.empty() || (expiryOwner_ && expiryOwner_(esme))) continue;
      // Entries wait in arrival order (a requeued one is older still), so
      // the old ones are at the front.
      while (!fifo.entries.empty() && old(fifo.entries.front().timeUs, ttlUs_)) {
        recordEraseLocked(fifo.entries.front().id);
        fifo.entries.pop_front();
        --total_;
        queueSize_.decrement();
        ++expired;
      }
    }
    // Parked receipts are ordered by key, not by time, so the whole map is walked.
    for (auto it = parked_.begin(); it != parked_.end();) {
      if (old(it->second.arrivalUs, parkTTLUs_)) {
        recordParkedEraseLocked(it->first);
        it = parked_.erase(it);
        ++parkedExpired;
      } else {
        ++it;
      }
    }
    parkedCount_.store(parked_.size(), std::memory_order_release);
  }
  // Counters and logs are updated after the lock is released.
  if (expired != 0) {
    expired_.add(expired);
    logApplication(WARNING, this, component_, "expire",
                   "%zu deliver_sm dropped: older than the queue lifetime", expired);
  }
  if (parkedExpired != 0) {
    parkedExpired_.add(parkedExpired);
    logApplication(INFO, this, component_, "expire",
                   "%zu parked receipts dropped: their message id never became known",
                   parkedExpired);
  }
}

// ---------------------------------------------------------------------------
// Durable state

void DeliverSMQueue::applyStateChange(const StateChange& change) {
  std::lock_guard<std::mutex> lock(mutex_);
  switch (change.op) {
    case StateOp::QueuePut: {
      // operator[] makes a repeated put for the same id replace the earlier one. The ordered map
      // gives finishLoad its id order.
      Loaded& loaded = loading_[change.key];
      loaded.esme.assign(change.esme);
      loaded.entry.id = change.key;
      loaded.entry.timeUs = change.timeUs;
      loaded.entry.body.assign(change.body.begin(), change.body.end());
      // Whether it was sent before is not known: count it as sent.
      loaded.entry.attempts = 1;
      break;
    }
    case StateOp::QueueErase:
      // Replay order matters: an erase removes only a put that was already replayed.
      loading_.erase(change.key);
      break;
    case StateOp::ParkedPut: {
      // Parked receipts go straight into parked_, since they form no ordered queue.
      Parked& parked = parked_[{change.key, std::string(change.id)}];
      parked.body.assign(change.body.begin(), change.body.end());
      parked.arrivalUs = change.timeUs;
      parkedCount_.store(parked_.size(), std::memory_order_release);
      break;
    }
    case StateOp::ParkedErase:
      parked_.erase({change.key, std::string(change.id)});
      parkedCount_.store(parked_.size(), std::memory_order_release);
      break;
    // Other record kinds are ignored here.
    default:
      break;
  }
}

void DeliverSMQueue::finishLoad() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Ids grow with arrival, so id order is the order to deliver in.
  for (auto& [id, loaded] : loading_) {
    auto fifo = fifoLocked(loaded.esme);
    fifo->second.entries.push_back(std::move(loaded.entry));
    ++total_;
    queueSize_.increment();
    // nextId_ is raised past the largest loaded id so new entries never reuse one. Example: loaded
    // ids 4 and 9 set nextId_ to 10 if it was lower.
    if (id >= nextId_) nextId_ = id + 1;
  }
  // Loaded entries start out waiting, not in flight.
  loading_.clear();
}

void DeliverSMQueue::snapshot(const StateSink& sink) const {
  std::lock_guard<std::mutex> lock(mutex_);
  StateChange change;
  change.op = StateOp::QueuePut;
  // One change object is reused: esme and body are views that are valid only during the sink call.
  auto put = [&](const std::string& esme, const Entry& entry) {
    change.key = entry.id;
    change.timeUs = entry.timeUs;
    change.esme = esme;
    change.body = std::string_view(reinterpret_cast<const char*>(entry.body.data()),
                                   entry.body.size());
    sink(change);
  };
  for (const auto& [esme, fifo] : fifos_) {
    for (const Entry& entry : fifo.entries) put(esme, entry);
  }
  // In-flight entries are written as plain puts under their fifo's key, so after a reload they
  // wait again.
  for (const auto& [id, flight] : inFlight_) put(flight.fifo->first, flight.entry);
  // Reset so that fields from the last queue put do not carry into the parked records.
  change = StateChange();
  change.op = StateOp::ParkedPut;
  for (const auto& [key, parked] : parked_) {
    change.key = key.first;
    change.timeUs = parked.arrivalUs;
    change.id = key.second;
    change.body = std::string_view(reinterpret_cast<const char*>(parked.body.data()),
                                   parked.body.size());
    sink(change);
  }
}
