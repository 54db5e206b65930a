#include "downstream/deliver_queue.h"

#include <cstdio>

#include "runtime/log.h"

DeliverSMQueue::DeliverSMQueue(MetricsRegistry& metrics)
    : queueSize_(metrics.gauge("sysDeliverSMQueue_fifo_queue_size")) {}

void DeliverSMQueue::push(std::string_view systemId, const uint8_t* body, size_t length) {
  Body copy(body, body + length);
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = fifos_.find(systemId);
  if (it == fifos_.end()) it = fifos_.emplace(std::string(systemId), std::deque<Body>()).first;
  it->second.push_back(std::move(copy));
  ++total_;
  queueSize_.increment();
}

void DeliverSMQueue::pushFront(std::string_view systemId, Body&& body) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = fifos_.find(systemId);
  if (it == fifos_.end()) it = fifos_.emplace(std::string(systemId), std::deque<Body>()).first;
  it->second.push_front(std::move(body));
  ++total_;
  queueSize_.increment();
}

bool DeliverSMQueue::pop(std::string_view systemId, Body& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = fifos_.find(systemId);
  if (it == fifos_.end() || it->second.empty()) return false;
  out = std::move(it->second.front());
  it->second.pop_front();
  --total_;
  queueSize_.decrement();
  return true;
}

size_t DeliverSMQueue::size(std::string_view systemId) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = fifos_.find(systemId);
  return it == fifos_.end() ? 0 : it->second.size();
}

size_t DeliverSMQueue::totalSize() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return total_;
}

void DeliverSMQueue::addUnknown(uint64_t smscid, const std::string& messageId,
                                const uint8_t* body, size_t length, uint64_t nowUs) {
  Parked parked{Body(body, body + length), nowUs};
  size_t count;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    parked_[{parkingKey(smscid), messageId}] = std::move(parked);
    count = parked_.size();
  }
  logApplication(INFO, this, component_, "addUnknown", "size=%d smscid 0x%llx message_id %s",
                 static_cast<int>(count), static_cast<unsigned long long>(smscid),
                 messageId.c_str());
}

bool DeliverSMQueue::checkUnknown(uint64_t smscid, const std::string& messageId,
                                  std::string_view esmeSystemId) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Every submit_sm_resp asks; almost always nothing is parked.
    if (parked_.empty()) return false;
    auto it = parked_.find({parkingKey(smscid), messageId});
    if (it == parked_.end()) return false;
    auto fifo = fifos_.find(esmeSystemId);
    if (fifo == fifos_.end()) {
      fifo = fifos_.emplace(std::string(esmeSystemId), std::deque<Body>()).first;
    }
    fifo->second.push_back(std::move(it->second.body));
    ++total_;
    queueSize_.increment();
    parked_.erase(it);
  }
  printf("FOUND %llu %s\n", static_cast<unsigned long long>(smscid), messageId.c_str());
  logApplication(INFO, this, component_, "checkUnknown", "submit_sm_resp smscid 0x%llx message_id %s",
                 static_cast<unsigned long long>(smscid), messageId.c_str());
  return true;
}

size_t DeliverSMQueue::parkedCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return parked_.size();
}
