// The upstream manager's views for the REST thread and the tests: the status
// document, the bind states and the entry lists, read under the upstream
// mutex.
#include "upstream/smpp_upstream.h"

using namespace SMPP;

// ---------------------------------------------------------------------------
// Status

void SMPPUpstream::statusReport(nlohmann::json& out) {
  // The target-set count is taken under the configuration lock in its own scope, which is released
  // before mutex_ is locked, so this report never holds both at once.
  size_t targetSets = 0;
  {
    std::lock_guard<std::mutex> lock(config_.configLock);
    targetSets = config_.confSharedTargetSets.size();
  }
  nlohmann::json list = nlohmann::json::array();
  int adminDown = 0, bindTX = 0, bindRX = 0, bindTRX = 0, unbound = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // One row per entry: when a session exists for the id, its live fields fill the row, otherwise
    // the configured entry's, so host, port or system_id may differ from the configuration while a
    // session is up.
    for (const auto& [id, e] : entries_) {
      nlohmann::json o;
      o["smsc_id"] = id;
      o["smsc_name"] = e.name;
      uint32_t bindState = kUnbound;
      auto found = sessionsById_.find(id);
      if (found != sessionsById_.end()) {
        const UpstreamSession& s = *found->second;
        bindState = s.bindState();
        o["connected"] = s.sharedConnectState.load() == SMPPSessionClient::kConnected;
        o["bind_type"] = s.bindType;
        o["host"] = s.host;
        o["port"] = s.port;
        o["system_id"] = std::string(s.systemId());
        // Only entries without a session can report admin_down true and count toward the admindown
        // summary.
        o["admin_down"] = false;
      } else {
        o["connected"] = false;
        o["bind_type"] = e.bindType;
        o["host"] = e.host;
        o["port"] = e.port;
        o["system_id"] = e.systemId;
        o["admin_down"] = e.adminDown;
        if (e.adminDown) ++adminDown;
      }
      o["bind_state"] = bindState;
      o["target_set"] = e.targetSet;
      // States other than the four listed, such as kBindSent, count nowhere: with three entries,
      // one bound transmitter, one unbound and one with its bind sent, targets is 3 but the four
      // counts sum to 2.
      switch (bindState) {
        case kBoundTransmitter: ++bindTX; break;
        case kBoundReceiver: ++bindRX; break;
        case kBoundTransceiver: ++bindTRX; break;
        case kUnbound: ++unbound; break;
        default: break;
      }
      list.push_back(std::move(o));
    }
  }
  size_t targets = list.size();
  out = nlohmann::json::object();
  out["statusReport"] = std::move(list);
  out["summary"] = {{"admindown", adminDown}, {"targets", targets},  {"targetsets", targetSets},
                    {"bindTX", bindTX},       {"bindRX", bindRX},    {"bindTRX", bindTRX},
                    {"bindUnbound", unbound}};
}

// Admin down wins over a session still being closed; a bind with a session
// is bound or on its way there; one without waits for its next attempt.
void SMPPUpstream::bindStatus(std::vector<UpstreamBindStatus>& out) {
  // Cleared first, so a caller's reused vector holds only this call's rows.
  out.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  out.reserve(entries_.size());
  for (const auto& [id, e] : entries_) {
    UpstreamBindStatus b;
    b.targetSet = e.targetSet;
    b.target = e.name;
    b.smscid = id;
    b.bindIndex = e.bindIndex;
    b.bindType = e.bindType;
    b.host = e.host;
    b.port = e.port;
    auto found = sessionsById_.find(id);
    if (e.adminDown) {
      b.state = UpstreamBindStatus::State::AdminDown;
    } else if (found != sessionsById_.end()) {
      // Connecting, connected, or the bind sent and not yet answered.
      const uint32_t state = found->second->bindState();
      // A session in kUnbound or kBindSent reports Connecting; any other bind state, including a
      // receiver bind, reports Bound.
      b.state = state != kUnbound && state != kBindSent ? UpstreamBindStatus::State::Bound
                                                        : UpstreamBindStatus::State::Connecting;
    } else if (!e.leaseHeld) {
      b.state = UpstreamBindStatus::State::Elsewhere;
    } else {
      b.state = UpstreamBindStatus::State::BackOff;
      // nextTryUs is filled only in this case; other states leave it as constructed.
      b.nextTryUs = e.nextAttemptUs;
    }
    out.push_back(std::move(b));
  }
}

// ---------------------------------------------------------------------------
// Views

std::vector<uint64_t> SMPPUpstream::entryIds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<uint64_t> ids;
  // Ids come out in entries_ order, copied under the lock so the caller can use them after it is
  // released.
  for (const auto& [id, e] : entries_) ids.push_back(id);
  return ids;
}

bool SMPPUpstream::entry(uint64_t smscid, SMSCEntry& out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(smscid);
  if (it == entries_.end()) return false;
  // The entry is copied out, so the caller's copy stays readable after the lock is released.
  out = it->second;
  return true;
}

size_t SMPPUpstream::sessionCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sessions_.size();
}

int SMPPUpstream::sessionBindState(uint64_t smscid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sessionsById_.find(smscid);
  // -1 when no session exists for the id.
  return it == sessionsById_.end() ? -1 : static_cast<int>(it->second->bindState());
}

int SMPPUpstream::sessionConnectState(uint64_t smscid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = sessionsById_.find(smscid);
  return it == sessionsById_.end() ? -1 : it->second->sharedConnectState.load();
}
