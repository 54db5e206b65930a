/*
 * Keeps the outbound SMPP client connections to the configured SMSC targets on one dedicated
 * thread. After initUpstream, each pass of upstreamRun does five things in order: it re-reads the
 * configuration when its generation rises, opens non-blocking (optionally TLS) connections for
 * entries that are due, polls connects and sends binds, supervises each session for admin-down,
 * lease loss and deadlines, and then waits in the event loop and reads PDUs, handing deliver_sm
 * and submit_sm_resp to the handler. mutex_ guards entries_, sessions_, sessionsById_, the pools,
 * the lease view and the bound counts shared with other threads. The descriptor slots, ready_ and
 * backlog_ drive the reading. Every removal path goes through removeSessionLocked, which balances
 * the session gauges and releases the entry for a reconnect, and unanswered submissions are then
 * answered back to their ESMEs.
 */
#include "upstream/smpp_upstream.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "runtime/log.h"
#include "smpp/smpp_socket_tls.h"
#include "smpp/pdu_codec.h"

using namespace SMPP;

namespace {

// Bind state of a bound session -> bind type code of its type label.
int boundTypeCode(uint32_t bindState) {
  // Any state other than the three bound ones gives -1. Callers either skip counting or fall back
  // to the configured bind type.
  switch (bindState) {
    case kBoundTransceiver: return SMPPSessionClient::kTransceiver;
    case kBoundTransmitter: return SMPPSessionClient::kTransmitter;
    case kBoundReceiver: return SMPPSessionClient::kReceiver;
    default: return -1;
  }
}

std::string smscSeries(const char* base, const std::string& name) {
  return metricSeries(base, {{"smsc", name}});
}

std::string smscTypeSeries(const char* base, const std::string& name, int type) {
  return metricSeries(base, {{"smsc", name}, {"type", bindTypeLabel(type)}});
}

// A target host as configured, an IPv6 literal possibly in brackets.
std::string withoutBrackets(const std::string& host) {
  // Strips one pair of brackets, and only when both are present and enclose something: "[::1]"
  // becomes "::1", while "[]" and "::1" are returned as they are.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// The address to connect to for host:port: an IPv4 or IPv6 literal (an IPv6
// one with or without brackets), or a name, whose first address in the
// resolver's order (A or AAAA records) is taken.
bool resolveTarget(const std::string& host, int port, sockaddr_storage& out, socklen_t& length) {
  std::string name = withoutBrackets(host);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The service is the port written in decimal, so AI_NUMERICSERV stops any service-name lookup.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* result = nullptr;
  std::string service = std::to_string(port);
  // A resolver error or an empty result fails the call. The caller reports this as EHOSTUNREACH.
  if (getaddrinfo(name.c_str(), service.c_str(), &hints, &result) != 0 || result == nullptr) {
    return false;
  }
  // Only the first address is copied. Later addresses of the same name are never tried by this
  // connection attempt.
  std::memcpy(&out, result->ai_addr, result->ai_addrlen);
  length = result->ai_addrlen;
  freeaddrinfo(result);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// The handler used until the relay is wired in.

void AcknowledgingPDUHandler::processSubmitSMResp(UpstreamSession& session, uint32_t sequence,
                                                  uint32_t /*status*/, const uint8_t* /*body*/,
                                                  uint32_t /*bodyLength*/) {
  // Only removes the submission recorded under this sequence. The response status and body are
  // ignored.
  UpstreamSession::InFlight dropped;
  session.takeSubmission(sequence, dropped);
}

void AcknowledgingPDUHandler::processDeliverSM(UpstreamSession& session, uint32_t sequence,
                                               const uint8_t* /*body*/, uint32_t /*bodyLength*/) {
  // The deliver_sm_resp body is one NUL octet, which is an empty message_id C-octet string. It is
  // static so the pointer stays valid past the call.
  static const uint8_t emptyMessageId = 0;
  session.sendPDU(sequence, DELIVER_SM_RESP, ESME_ROK, &emptyMessageId, 1);
}

// ---------------------------------------------------------------------------
// Construction, thread

SMPPUpstream::SMPPUpstream(Clock& clock, ZorbelConfiguration& config, MetricsRegistry& metrics,
                           Tracker& tracker)
    : clock_(clock),
      config_(config),
      metrics_(metrics),
      tracker_(tracker),
      inFlightGauge_(metrics.gauge("sysTracker_submitSMMap_size")),
      concatenatedReset_(metrics.counter("smppSubmitSMConcatenatedReset")) {
  // Runs sweepSticky once every 60 s (the period is in microseconds). Returning true keeps the
  // timer armed.
  loop_.addPeriodic(60ULL * 1000000, [this] {
    sweepSticky();
    return true;
  });
  // The waker is registered only when the loop exists and the waker has a descriptor. Its
  // readiness just drains it, because the point of a wake-up is to end the wait.
  if (!loop_.ok()) {
    logApplication(SEVERE, this, component_, "SMPPUpstream", "epoll_create1 failed errno=%d",
                   errno);
  } else if (waker_->fd() != -1 &&
             !loop_.addFile(waker_->fd(), EPOLLIN, [this](uint32_t) { waker_->consume(); })) {
    logApplication(WARNING, this, component_, "SMPPUpstream", "epoll_ctl(waker) failed errno=%d",
                   errno);
  }
  bindAttemptTotal_ = metrics_.counter("smppUpstreamBindAttemptTotal");
  bindAttemptSuccess_ = metrics_.counter(metricSeries("smppUpstreamBindAttempt", {{"result", "success"}}));
  bindAttemptFail_ = metrics_.counter(metricSeries("smppUpstreamBindAttempt", {{"result", "fail"}}));
  sessionsGauge_ = metrics_.gauge("upstreamSMPPSessions");
  boundGauge_ = metrics_.gauge("upstreamSMPPSessionsBound");
  unboundGauge_ = metrics_.gauge("upstreamSMPPSessionsUnbound");
}

SMPPUpstream::~SMPPUpstream() {
  // Both are detached before the thread is stopped and the sessions are dropped.
  ownAnswers_->detach();
  orders_->detach();
  // stop_ ends the pass loop, and loop_.stop() makes a wait in progress return, so the join does
  // not hang for a full wait.
  if (thread_.joinable()) {
    stop_ = true;
    loop_.stop();
    thread_.join();
  }
  {
    // The sessions are cleared under the lock only after the thread is joined, so no pass can
    // still be using them.
    std::lock_guard<std::mutex> lock(mutex_);
    sessionsById_.clear();
    sessions_.clear();
  }
  slots_.clear();
  backlog_.clear();
}

bool SMPPUpstream::startUpstream() {
  // Cleared so the loop also runs after an earlier stop.
  stop_ = false;
  try {
    thread_ = std::thread([this] {
      // The first initialisation runs on the upstream thread itself, before the first pass.
      initUpstream();
      // Each pass waits in epoll until its next deadline or a wake-up.
      deadlineWaits_ = true;
      while (!stop_.load(std::memory_order_relaxed)) {
        bool activity = false;
        upstreamRun(activity);
      }
    });
  } catch (const std::system_error& e) {
    logApplication(SEVERE, this, component_, "startUpstream", "Unable to start thread: %s",
                   e.what());
    return false;
  }
  return true;
}

void SMPPUpstream::stopUpstream() {
  stop_ = true;
  loop_.stop();
  printf("Waiting on upstream connections closing\n");
  fflush(stdout);
  if (thread_.joinable()) thread_.join();
  // The flushes run after the join, so output queued by the last pass still leaves.
  refusals_.flush();
  handler_->flushAnswers();
}

// ---------------------------------------------------------------------------
// Configuration

SMPPUpstream::ConfigCopy SMPPUpstream::copyConfig() {
  // A copy taken under configLock, so the rest of the work never holds the configuration lock.
  ConfigCopy snapshot;
  std::lock_guard<std::mutex> lock(config_.configLock);
  snapshot.targetSets.reserve(config_.confSharedTargetSets.size());
  for (const auto& [id, set] : config_.confSharedTargetSets) snapshot.targetSets.push_back(set);
  for (const auto& [systemId, esme] : config_.confESME) {
    snapshot.esmes.emplace_back(systemId, esme.sharedTargetSetId);
  }
  snapshot.trace = config_.getBaseBool("smpp.trace", false);
  return snapshot;
}

// Each ESME is matched with the sets carrying its sharedTargetSetId, and each target of those sets
// is registered in the tracker under that ESME.
void SMPPUpstream::fillTargetESMEMap(const ConfigCopy& snapshot) {
  // Later ESMEs overwrite earlier ones: a shared target falls back to the
  // last ESME in table order.
  for (const auto& [systemId, setId] : snapshot.esmes) {
    for (const SharedTargetSet& set : snapshot.targetSets) {
      if (set.id != setId) continue;
      for (const TargetEntry& target : set.targets) {
        tracker_.setTargetESME(systemId, Tracker::targetKeyOfName(target.name));
      }
    }
  }
}

// Each set's pool is rebuilt from scratch. An entry that already exists is refreshed in place
// rather than replaced, so a session's pointer to it stays valid. Only bind types that carry
// submissions join the pool, each with its target's weight. Leases and the unbound gauges are then
// recomputed for the new set of entries.
void SMPPUpstream::applyConfigLocked(const ConfigCopy& snapshot) {
  for (const SharedTargetSet& set : snapshot.targetSets) {
    pools_.clear(set.id);
    for (const TargetEntry& target : set.targets) {
      for (uint32_t i = 0; i < target.bindQty; ++i) {
        for (SMSCEntry& e :
             upstream::entriesForBind(target, set.id, i, defaultBindType_, interfaceVersion_)) {
          auto it = entries_.find(e.smscid);
          if (it == entries_.end()) {
            it = entries_.emplace(e.smscid, std::move(e)).first;
          } else {
            upstream::refreshEntry(it->second, e);
          }
          if (upstream::carriesSubmissions(it->second.bindType)) {
            pools_.add(set.id, target.name, it->first, static_cast<int32_t>(target.weight));
          }
        }
      }
    }
  }
  applyLeasesLocked();
  std::set<std::string> names;
  for (const auto& [id, e] : entries_) names.insert(e.name);
  for (const std::string& name : names) refreshUnboundGaugesLocked(name);
}

// Without shared binds every entry is held. With them, an entry is held only when the lease list
// for its target name contains its bindIndex. Only changes are applied: a lost lease stamps
// leaseLostUs, which starts the drain period checked in upstreamRun.
void SMPPUpstream::applyLeasesLocked() {
  const uint64_t now = clock_.nowUs();
  for (auto& [id, e] : entries_) {
    bool held = !sharedBinds_;
    if (!held) {
      auto it = leases_.find(e.name);
      held = it != leases_.end() &&
             std::find(it->second.begin(), it->second.end(), e.bindIndex) != it->second.end();
    }
    if (held == e.leaseHeld) continue;
    e.leaseHeld = held;
    e.leaseLostUs = held ? 0 : now;
    if (held) e.nextAttemptUs = 0;  // a bind just leased connects at once
  }
}

// Posted, so leases_ is written on the upstream thread. The entries are still updated under mutex_
// because other threads read them.
void SMPPUpstream::setBindLeases(BindLeases held) {
  loop_.post([this, held = std::move(held)]() mutable {
    leases_ = std::move(held);
    std::lock_guard<std::mutex> lock(mutex_);
    applyLeasesLocked();
  });
}

// There is one record per target name that is not admin-down, and the first set naming a target
// wins. open lists each bindIndex with an active session once, even when two entries of a bind
// (for example a transmitter and a receiver) are both active.
std::vector<SMPPUpstream::TargetBinds> SMPPUpstream::targetBinds() {
  ConfigCopy snapshot = copyConfig();
  std::vector<TargetBinds> out;
  std::map<std::string, size_t> byName;
  for (const SharedTargetSet& set : snapshot.targetSets) {
    for (const TargetEntry& target : set.targets) {
      if (target.adminDown || !byName.emplace(target.name, out.size()).second) continue;
      out.push_back({target.name, target.bindQty, {}});
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [id, e] : entries_) {
    auto it = byName.find(e.name);
    if (it == byName.end() || !e.sessionActive) continue;
    std::vector<uint32_t>& open = out[it->second].open;
    if (std::find(open.begin(), open.end(), e.bindIndex) == open.end()) open.push_back(e.bindIndex);
  }
  return out;
}

void SMPPUpstream::resetTargetSeries(const std::string& name) {
  // These series are keyed by the smsc label. They are zeroed for every configured target name at
  // start-up.
  static const char* const kCounters[] = {
      "smppDLRMessageIDUnknown_SMSC",  "smppDeliverSMDLR_SMSC",
      "smppDeliverSMMOUnknownESME_SMSC", "smppDeliverSMMO_SMSC",
      "smppDeliverSM_SMSC",            "smppSubmitSMResp_SMSC",
      "smppSubmitSMSendFail_SMSC",     "smppSubmitSM_SMSC",
      "sockets_smpp_UP_DeliverSMResp_sendFail_SMSC", "sockets_smpp_UP_SubmitSM_sendFail_SMSC"};
  static const char* const kRates[] = {"smppDeliverSMDLRRate_SMSC", "smppDeliverSMMORate_SMSC",
                                       "smppDeliverSMRate_SMSC", "smppSubmitSMRate_SMSC",
                                       "smppSubmitSMRespRate_SMSC"};
  for (const char* base : kCounters) metrics_.resetCounter(smscSeries(base, name));
  for (const char* base : kRates) metrics_.resetRate(smscSeries(base, name));
}

void SMPPUpstream::initUpstream(uint32_t defaultBindType, uint8_t interfaceVersion) {
  defaultBindType_ = defaultBindType;
  interfaceVersion_ = interfaceVersion;
  // The generation is read before the snapshot, so a change that lands in
  // between is picked up again by the next pass instead of being lost.
  lastGeneration_ = config_.configGeneration.load();
  ConfigCopy snapshot = copyConfig();
  trace_ = snapshot.trace;
  fillTargetESMEMap(snapshot);
  std::set<std::string> names;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Entries are created and pooled under the lock. The metric resets afterwards need only the
    // collected names.
    applyConfigLocked(snapshot);
    for (const auto& [id, e] : entries_) names.insert(e.name);
  }
  for (const std::string& name : names) resetTargetSeries(name);
  fputs(pools_.dumpText().c_str(), stdout);
  fflush(stdout);
  // The gate opens now, so the first connection attempts can start on the first pass.
  connectGateUs_ = clock_.nowUs();
  initialised_ = true;
}

// The wanted ids are smscidBase for each bind, plus base + 1 for the second entry when useTxRx is
// set. Entries not wanted are not erased but set admin-down. upstreamRun then unbinds their
// sessions, and makeConnections and computeWaitMs skip them.
void SMPPUpstream::identifyUnusedLocked(const ConfigCopy& snapshot) {
  std::set<uint64_t> wanted;
  for (const SharedTargetSet& set : snapshot.targetSets) {
    for (const TargetEntry& target : set.targets) {
      for (uint32_t i = 0; i < target.bindQty; ++i) {
        uint64_t base = upstream::smscidBase(target.name, i, target.useTxRx);
        wanted.insert(base);
        if (target.useTxRx) wanted.insert(base + 1);
      }
    }
  }
  for (auto& [id, e] : entries_) {
    if (wanted.count(id) != 0) continue;
    logApplication(INFO, this, component_, "identifyUnusedSMSCEntries",
                   "Unused target set to admindown: smscname=%s smscid=0x%llx", e.name.c_str(),
                   (unsigned long long)id);
    e.adminDown = true;
  }
}

void SMPPUpstream::identifyUnusedSMSCEntries() {
  ConfigCopy snapshot = copyConfig();
  std::lock_guard<std::mutex> lock(mutex_);
  identifyUnusedLocked(snapshot);
}

// Unused entries are marked before the new configuration is applied, and the tracker is refilled
// between the two locked steps, since it needs no upstream lock.
void SMPPUpstream::reinitUpstreamBinds() {
  logApplication(INFO, this, component_, "reinitUpstreamBinds", "%s", "");
  ConfigCopy snapshot = copyConfig();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    identifyUnusedLocked(snapshot);
  }
  fillTargetESMEMap(snapshot);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    applyConfigLocked(snapshot);
  }
  fputs(pools_.dumpText().c_str(), stdout);
  fflush(stdout);
  connectGateUs_ = clock_.nowUs();
  initialised_ = true;
}

// ---------------------------------------------------------------------------
// The pass

void SMPPUpstream::speedCheck() {
  // Counts passes in windows of about 1 s. When more than 999999 µs have passed, it logs the count
  // and starts the next window at 1, which counts the current pass.
  uint64_t now = clock_.nowUs();
  if (speedStartUs_ == 0) speedStartUs_ = now;
  if (now - speedStartUs_ > 999999) {
    logApplication(INFO, this, component_, "upstreamRun", "Speed Check = Count:%u Interval:%llu",
                   speedCount_, (unsigned long long)(now - speedStartUs_));
    speedStartUs_ = now;
    speedCount_ = 1;
  } else {
    ++speedCount_;
  }
}

void SMPPUpstream::upstreamRun(bool& activity) {
  speedCheck();
  uint64_t generation = config_.configGeneration.load();
  // Only a rise in the generation triggers a re-read. Equal or lower values leave the bindings as
  // they are.
  if (generation > lastGeneration_) {
    lastGeneration_ = generation;
    reinitUpstreamBinds();
  }
  makeConnections();

  std::vector<SessionPtr> copy;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The pass works on a copy, so supervision runs without the lock, and removals during the pass
    // do not disturb the iteration.
    copy = sessions_;
  }
  std::vector<SessionPtr> collected;
  for (const SessionPtr& s : copy) {
    if (s->connectState != SMPPSessionClient::kConnected) {
      // -1 means the connect failed and the session is removed, 0 means it is still pending, and 1
      // means it is connected: the bind is sent at once and supervision continues in this pass.
      int outcome = pollConnectOutcome(*s);
      if (outcome < 0) {
        handleAsyncConnectOutcome(s, false);
        continue;
      }
      if (outcome == 0) continue;
      handleAsyncConnectOutcome(s, true);
    }
    bool close = false;
    // Checked in order: admin-down, then a lost lease, then the session's timed check. A lost
    // lease closes the bind once no submissions remain, or after kLeaseDrainUs, whichever comes
    // first.
    if (s->entry->adminDown) {
      logApplication(INFO, this, component_, "upstreamRun",
                     "set to administratively down - disconnect %s 0x%llx", s->entry->name.c_str(),
                     (unsigned long long)s->smscid);
      s->sendPDU(s->nextSequence(), UNBIND, ESME_ROK, nullptr, 0);
      close = true;
    } else if (!s->entry->leaseHeld &&
               (s->submissionCount() == 0 || clock_.nowUs() - s->entry->leaseLostUs > kLeaseDrainUs)) {
      // Another instance takes this bind over once the connection is gone.
      logApplication(INFO, this, component_, "upstreamRun",
                     "Bind lease given to another instance - disconnect %s 0x%llx",
                     s->entry->name.c_str(), (unsigned long long)s->smscid);
      s->sendPDU(s->nextSequence(), UNBIND, ESME_ROK, nullptr, 0);
      close = true;
    } else if (s->timedCheck()) {
      // A TLS session still not up when its timed check fires has run out its handshake deadline.
      // Marking it dead lets noteTlsProgress log and count the failure.
      if (s->encrypted() && !s->tlsUp) s->markDead();  // the handshake deadline
      close = true;
    }
    // noteTlsProgress runs before the socket is closed, so it still sees the handshake state.
    if (close) noteTlsProgress(*s);
    if (close) {
      closeSession(*s);
      s->markDead();
      s->setConnectState(SMPPSessionClient::kNotConnected);
      collected.push_back(s);
    } else {
      updateInterest(*s);
    }
  }
  // Collected sessions are removed under one lock. Their unanswered submissions are answered
  // afterwards, outside it.
  if (!collected.empty()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const SessionPtr& s : collected) removeSessionLocked(s);
    }
    for (const SessionPtr& s : collected) answerUnanswered(*s);
  }
  processSessionActivity(activity);
  // What the pass learned for other loops leaves in one post each.
  refusals_.flush();
  handler_->flushAnswers();
  // Computed after the reads, so the next pass's wait reflects what this pass changed.
  waitMs_ = computeWaitMs();
}

void SMPPUpstream::deliverOwnAnswers(std::vector<OwedAnswer>& batch) {
  std::lock_guard<std::mutex> lock(mutex_);
  deliverOwedAnswers(
      batch,
      [this](uint64_t id) -> SMPPSession* {
        for (const SessionPtr& s : sessions_) {
          if (s->id() == id) return s.get();
        }
        return nullptr;
      },
      &answerCounters_);
}

// Mirrors what the next pass would act on: makeConnections (the connect
// gate and each entry's next attempt), connection set-up (polled), and each
// session's supervision deadline. Submissions other threads add only move
// deadlines later, and output they leave wakes the loop (onLoopAttention).
int SMPPUpstream::computeWaitMs() {
  // Buffered input in the backlog must be served at once, so there is no wait.
  if (!backlog_.empty()) return 0;
  const uint64_t now = clock_.nowUs();
  uint64_t next = now + uint64_t(kMaxWaitMs) * 1000;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [id, e] : entries_) {
    if (e.adminDown || !e.leaseHeld || e.sessionActive) continue;
    // A waiting entry becomes due at the later of the connect gate and its own next attempt.
    next = std::min(next, std::max(connectGateUs_, e.nextAttemptUs));
  }
  for (const SessionPtr& s : sessions_) {
    uint64_t deadline = 0;
    // A connect in progress is polled every 1 ms. A session needing an unbind is due now. A
    // draining one is checked every 100 ms. A nextDeadlineUs of 0 is treated as due in 1 ms.
    if (s->connectState != SMPPSessionClient::kConnected) {
      deadline = now + 1000;
    } else if (s->entry->adminDown) {
      deadline = now;
    } else if (!s->entry->leaseHeld) {
      deadline = now + 100000;  // draining: checked until its answers are in
    } else {
      deadline = s->nextDeadlineUs();
      if (deadline == 0) deadline = now + 1000;
    }
    next = std::min(next, deadline);
  }
  if (next <= now) return 0;
  // Timers of the loop (work other services keep on this thread) and
  // posted functions shorten it.
  return loop_.waitMs(static_cast<int>((next - now + 999) / 1000));
}

// ---------------------------------------------------------------------------
// Connections

void SMPPUpstream::makeConnections() {
  uint64_t now = clock_.nowUs();
  // At most one round of attempts runs per kConnectGateStepUs. Each attempt pushes the gate
  // further by kConnectGateAttemptUs, which spaces out bursts of connects.
  if (now < connectGateUs_) return;
  connectGateUs_ += kConnectGateStepUs;

  std::vector<SMSCEntry*> due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [id, e] : entries_) {
      // Each due entry is claimed under the lock. Its next attempt is set from the back-off of its
      // current attempt count, and sessionActive stops later passes from claiming it again.
      if (e.adminDown || !e.leaseHeld || e.sessionActive || e.nextAttemptUs > now) continue;
      e.nextAttemptUs = now + upstream::backoffDelayUs(e.attemptCount);
      ++e.attemptCount;
      e.sessionActive = true;
      due.push_back(&e);
    }
  }

  // Entry fields other than the connection state change only on this
  // thread, so they are read here without the lock.
  for (SMSCEntry* e : due) {
    // The session keeps a pointer to its entry. entries_ is an ordered map, so the pointer stays
    // valid while that element exists.
    auto s = std::make_shared<UpstreamSession>(clock_, trace_);
    s->host = e->host;
    s->port = e->port;
    s->setSystemId(e->systemId);
    s->password = e->password;
    s->systemType = e->systemType;
    s->bindType = e->bindType;
    s->smscid = e->smscid;
    s->entry = e;
    s->waker = waker_;
    s->inFlightGauge = inFlightGauge_;
    s->setEnquireLinkIntervalS(e->enquireLinkIntervalS);
    s->setResponseTimeoutS(e->responseTimeoutS);
    s->setPeer(e->host, e->port);
    logApplication(INFO, this, component_, "makeConnections", "Pre-connecting to %s 0x%llx (%s:%d/%s)",
                   e->name.c_str(), (unsigned long long)e->smscid, e->host.c_str(), e->port,
                   e->systemId.c_str());
    connectGateUs_ += kConnectGateAttemptUs;

    int err = 0;
    // A failure is counted as a failed attempt, but not in bindAttemptTotal_. Clearing
    // sessionActive lets a later pass retry once nextAttemptUs has passed.
    if (!openConnection(s, *e, err)) {
      bindAttemptFail_.increment();
      logApplication(INFO, this, component_, "makeConnections",
                     "Unable to connect %s 0x%llx errno=%d (%s:%d/%s)", e->name.c_str(),
                     (unsigned long long)e->smscid, err, e->host.c_str(), e->port,
                     e->systemId.c_str());
      std::lock_guard<std::mutex> lock(mutex_);
      e->sessionActive = false;
      continue;
    }
    s->setConnectState(SMPPSessionClient::kConnecting);
    bindAttemptTotal_.increment();
    logApplication(INFO, this, component_, "makeConnections", "Connecting to %s 0x%llx (%s:%d/%s)",
                   e->name.c_str(), (unsigned long long)e->smscid, e->host.c_str(), e->port,
                   e->systemId.c_str());
    std::lock_guard<std::mutex> lock(mutex_);
    // Registered and listed under the lock, so other threads see the session and its descriptor
    // together.
    registerDescriptor(s);
    sessions_.push_back(s);
    sessionsById_[s->smscid] = s;
    // Raised when the session joins the list, so that removal (the only way
    // out of the list) always balances it.
    sessionsGauge_.increment();
    metrics_.incrementGauge(smscSeries("upstreamSMPPSessions_SMSC", e->name));
    metrics_.incrementGauge(smscTypeSeries("upstreamSMPPSessions_SMSC_Type", e->name,
                                           static_cast<int>(e->bindType)));
    refreshUnboundGaugesLocked(e->name);
  }
}

bool SMPPUpstream::openConnection(const SessionPtr& session, const SMSCEntry& entry, int& err) {
  sockaddr_storage peer{};
  socklen_t peerLength = 0;
  if (!resolveTarget(entry.host, entry.port, peer, peerLength)) {
    err = EHOSTUNREACH;
    return false;
  }
  // The socket is non-blocking. connect returning EINPROGRESS is the normal case, and the outcome
  // is polled in a later pass.
  int fd = socket(peer.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd == -1) {
    err = errno;
    return false;
  }
  int one = 1;
  // Small PDUs must not wait for Nagle; failure only costs latency.
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, reinterpret_cast<sockaddr*>(&peer), peerLength) == -1 && errno != EINPROGRESS) {
    err = errno;
    close(fd);
    return false;
  }
  if (!entry.tls) {
    session->attach(std::make_unique<SMPPSocketUnencrypted>(fd), true);
    return true;
  }
  // A TLS context is needed before the socket is wrapped. Without one the descriptor is closed and
  // the attempt fails with EPROTO.
  std::string error;
  tls::ContextPtr context = clientContextFor(entry, error);
  if (!context) {
    logApplication(WARNING, this, component_, "openConnection", "TLS for %s 0x%llx: %s",
                   entry.name.c_str(), (unsigned long long)entry.smscid, error.c_str());
    close(fd);
    err = EPROTO;
    return false;
  }
  // The name the certificate must carry: the configured one, else the host
  // as written (an address is checked against the certificate's IP entries).
  std::string name = entry.tlsServerName.empty() ? withoutBrackets(entry.host) : entry.tlsServerName;
  session->attach(std::make_unique<SMPPSocketTLS>(fd, std::move(context),
                                                  tls::TlsStream::Role::kClient, name),
                  true);
  return true;
}

tls::ContextPtr SMPPUpstream::clientContextFor(const SMSCEntry& entry, std::string& error) {
  // Contexts are cached per verify flag and CA file. A failed creation is not cached, so the next
  // attempt tries again.
  std::string key = (entry.tlsVerify ? "verify:" : "noverify:") + entry.tlsCAFile;
  auto found = tlsContexts_.find(key);
  if (found != tlsContexts_.end()) return found->second;
  tls::ContextPtr context = tls::makeClientContext({entry.tlsVerify, entry.tlsCAFile}, error);
  if (context) tlsContexts_.emplace(key, context);
  return context;
}

void SMPPUpstream::noteTlsProgress(UpstreamSession& session) {
  // Acts only on an encrypted session whose handshake has not yet been seen to finish.
  if (!session.encrypted() || session.tlsUp) return;
  if (!session.handshaking()) {
    // Logged once, when the handshake first stops running. The back-off resets only here for TLS
    // sessions.
    session.tlsUp = true;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      session.entry->attemptCount = 0;
    }
    logApplication(INFO, this, component_, "makeConnections", "TLS established %s 0x%llx (%s:%d) %s",
                   session.entry->name.c_str(), (unsigned long long)session.smscid,
                   session.host.c_str(), session.port, session.transportSecurity().c_str());
    return;
  }
  // A handshake still running on a live socket is left alone. A dead session or a closed socket
  // during the handshake counts as a failed attempt.
  if (!session.isDead() && session.fd() != -1) return;
  std::string reason = session.transportFailure();
  logApplication(WARNING, this, component_, "makeConnections",
                 "Unable to connect %s 0x%llx (%s:%d/%s): TLS handshake failed: %s",
                 session.entry->name.c_str(), (unsigned long long)session.smscid,
                 session.host.c_str(), session.port, session.systemId(),
                 reason.empty() ? "connection closed" : reason.c_str());
  bindAttemptFail_.increment();
}

int SMPPUpstream::pollConnectOutcome(UpstreamSession& session) {
  int fd = session.fd();
  int err = 0;
  if (fd == -1) {
    err = EBADF;
  } else {
    socklen_t length = sizeof err;
    // SO_ERROR holds the result of the non-blocking connect. Any error closes the session.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &length) == -1) err = errno;
  }
  if (err != 0) {
    closeSession(session);
    session.markDead();
    session.setConnectState(SMPPSessionClient::kNotConnected);
    return -1;
  }
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  // getpeername fails while the socket is not yet connected, so the connect is reported as still
  // pending.
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == -1) return 0;
  session.setConnectState(SMPPSessionClient::kConnected);
  // Now connected, so the interest drops EPOLLOUT unless output is waiting.
  updateInterest(session);
  return 1;
}

void SMPPUpstream::handleAsyncConnectOutcome(const SessionPtr& session, bool success) {
  if (!success) {
    bindAttemptFail_.increment();
    logConnectionDetails(*session, "Unable to connect");
    // removeSession also answers any submissions the session had taken.
    removeSession(session);
    return;
  }
  if (!session->encrypted()) {
    // Over TLS the back-off restarts only once the handshake succeeds.
    std::lock_guard<std::mutex> lock(mutex_);
    session->entry->attemptCount = 0;
  }
  logConnectionDetails(*session, "Connected");
  initiateBind(*session);
}

void SMPPUpstream::logConnectionDetails(const UpstreamSession& session, const char* what) {
  logApplication(INFO, this, component_, "logConnectionDetails", "%s %s 0x%llx (%s:%d/%s)", what,
                 session.entry->name.c_str(), (unsigned long long)session.smscid,
                 session.host.c_str(), session.port, session.systemId());
}

void SMPPUpstream::initiateBind(UpstreamSession& session) {
  const char* word = upstream::bindLogWord(session.bindType);
  logApplication(INFO, this, component_, "initiateBind", "%s %s 0x%llx (%s:%d/%s)",
                 word ? word : "Bind", session.entry->name.c_str(),
                 (unsigned long long)session.smscid, session.host.c_str(), session.port,
                 session.systemId());
  // The bind deadline is armed even when no bind is sent below, so a session that never binds is
  // still retired.
  session.setClosingTimeUs(clock_.nowUs() + kBindResponseDeadlineUs);
  if (session.bindState() != kUnbound) return;
  uint32_t command = upstream::bindCommandOf(session.bindType);
  if (command == 0) return;

  const std::string& systemId = session.entry->systemId;
  // Each field needs its NUL terminator within its maximum, hence the >= comparison: the string
  // plus its NUL must fit.
  if (systemId.size() >= kMaxSystemId || session.password.size() >= kMaxPassword ||
      session.systemType.size() >= kMaxSystemType) {
    // The loader refuses such targets; a value that still got here is not cut
    // silently into a different identity. The bind deadline retires the session.
    logApplication(WARNING, this, component_, "initiateBind",
                   "Bind fields too long for %s 0x%llx - not binding", session.entry->name.c_str(),
                   (unsigned long long)session.smscid);
    return;
  }
  // Room for the three fields with their NULs, plus four octets: interface_version, addr_ton,
  // addr_npi and the empty address_range.
  uint8_t body[kMaxSystemId + kMaxPassword + kMaxSystemType + 4];
  size_t n = 0;
  auto put = [&](const std::string& s) {
    std::memcpy(body + n, s.data(), s.size());
    n += s.size();
    body[n++] = 0;
  };
  put(systemId);
  put(session.password);
  put(session.systemType);
  // Example: system_id "abc", an empty password and an empty system_type take 4 + 1 + 1 octets,
  // and the last four make n = 10.
  body[n++] = session.entry->interfaceVersion;
  body[n++] = 0;  // addr_ton
  body[n++] = 0;  // addr_npi
  body[n++] = 0;  // empty address_range
  // The bind counts as sent only if sendPDU accepted it.
  if (session.sendPDU(session.nextSequence(), command, ESME_ROK, body, static_cast<uint32_t>(n))) {
    session.setClientBindState(kBindSent);
  }
}

// ---------------------------------------------------------------------------
// Reading

void SMPPUpstream::processSessionActivity(bool& activity) {
  // With a backlog the wait is only a poll. Before deadlineWaits_ is set, the fixed kWaitMs
  // applies.
  int timeout = !backlog_.empty() ? 0 : deadlineWaits_ ? waitMs_ : kWaitMs;
  loop_.wait(timeout);
  // The submissions and answers of this pass (submit_sm forwarded, deliver_sm_resp
  // to the SMSCs) leave in one write per bind when the pass ends.
  SMPP::SendBatch batch;
  // The waker is consumed, posted work (orders) and due timers run, and the
  // ready sessions are collected into ready_ (kept across passes: a pass
  // allocates nothing once it has seen its largest number of them).
  std::vector<Ready>& ready = ready_;
  ready.clear();
  // Descriptor callbacks run inside dispatch and append to ready_. The backlog sessions are then
  // added as readable.
  loop_.dispatch();
  for (SessionPtr& s : backlog_) {
    if (s->slotFd >= 0) ready.push_back({s->slotFd, EPOLLIN, std::move(s)});
  }
  backlog_.clear();
  // Sorting by descriptor puts a session listed both by epoll and by the backlog next to itself,
  // so the check below serves it once.
  std::sort(ready.begin(), ready.end(), [](const Ready& a, const Ready& b) { return a.fd < b.fd; });

  int previousFd = -1;
  for (Ready& r : ready) {
    if (r.fd == previousFd) continue;  // listed by epoll and by the backlog
    previousFd = r.fd;
    const SessionPtr& s = r.session;
    // slotFd is -1 after removal, or points elsewhere if the number now belongs to a newer
    // session.
    if (s->slotFd != r.fd) continue;  // removed earlier in this pass
    if ((r.events & EPOLLOUT) != 0 && s->connectState == SMPPSessionClient::kConnected) {
      s->flushOutput();
    }
    if (s->connectState != SMPPSessionClient::kConnected) {
      // The outcome is read by the next pass's poll.
      activity = true;
      continue;
    }
    bool moreBuffered = false;
    // False means a bind refusal already removed the session.
    if (!serveSession(s, activity, moreBuffered)) continue;
    noteTlsProgress(*s);
    if (s->isDead() || s->fd() == -1) {
      logConnectionDetails(*s, "Session dead");
      closeSession(*s);
      s->setConnectState(SMPPSessionClient::kNotConnected);
      removeSession(s);
      continue;
    }
    // Input left unread because of the per-session cap, or still buffered, is served next pass
    // without waiting in epoll.
    if (moreBuffered) backlog_.push_back(s);
  }
  ready.clear();  // the sessions removed in this pass go now
}

bool SMPPUpstream::serveSession(const SessionPtr& session, bool& activity, bool& moreBuffered) {
  // Counts bind responses accepted during this call.
  int bound = 0;
  int served = 0;
  // Caps the PDUs read per session per pass at kMaxPDUsPerWake, so one busy bind cannot starve the
  // others.
  while (served < kMaxPDUsPerWake && session->receivePDU()) {
    session->notePDUReceived(clock_.nowUs());
    activity = true;
    ++served;
    if (!dispatch(session, bound)) return false;
  }
  moreBuffered = served == kMaxPDUsPerWake || session->hasBufferedInput();
  return true;
}

bool SMPPUpstream::dispatch(const SessionPtr& session, int& bound) {
  UpstreamSession& s = *session;
  const PDUHeader& h = s.header();
  // Commands not listed are read and ignored.
  switch (h.commandId) {
    case ENQUIRE_LINK:
      s.sendPDU(h.sequenceNumber, ENQUIRE_LINK_RESP, ESME_ROK, nullptr, 0);
      break;
    case UNBIND:
      // Answered, but the session stays: the SMSC's close shows as a read of 0.
      s.sendPDU(h.sequenceNumber, UNBIND_RESP, ESME_ROK, nullptr, 0);
      break;
    case DELIVER_SM:
      handler_->processDeliverSM(s, h.sequenceNumber, s.body(), s.bodyLength());
      break;
    case SUBMIT_SM_RESP:
      handler_->processSubmitSMResp(s, h.sequenceNumber, h.commandStatus, s.body(),
                                    s.bodyLength());
      break;
    case BIND_RECEIVER_RESP:
    case BIND_TRANSMITTER_RESP:
    case BIND_TRANSCEIVER_RESP:
      return handleBindResponse(session, h.commandId, h.commandStatus, h.sequenceNumber, bound);
    default:
      break;
  }
  return true;
}

bool SMPPUpstream::handleBindResponse(const SessionPtr& session, uint32_t /*commandId*/,
                                      uint32_t status, uint32_t /*sequence*/, int& bound) {
  UpstreamSession& s = *session;
  // Any bind response ends the bind deadline.
  s.setClosingTimeUs(0);
  const std::string& name = s.entry->name;
  if (status == ESME_ROK) {
    bindAttemptSuccess_.increment();
    logApplication(INFO, this, component_, "handleBindResponse",
                   "Bind resp %s 0x%llx (%s:%d/%s) OK (%d)", name.c_str(),
                   (unsigned long long)s.smscid, s.host.c_str(), s.port, s.systemId(), 0);
    int type = boundTypeCode(s.bindState());
    // boundCounted makes each session count as bound once. removeSessionLocked takes the count
    // back.
    if (type >= 0 && !s.boundCounted) {
      std::lock_guard<std::mutex> lock(mutex_);
      s.boundCounted = true;
      boundGauge_.increment();
      metrics_.incrementGauge(smscSeries("upstreamSMPPSessionsBound_SMSC", name));
      metrics_.incrementGauge(smscTypeSeries("upstreamSMPPSessionsBound_SMSC_Type", name, type));
      boundByTarget_[name][static_cast<size_t>(type)] += 1;
      refreshUnboundGaugesLocked(name);
    }
    ++bound;
    return true;
  }
  bindAttemptFail_.increment();
  logApplication(INFO, this, component_, "handleBindResponse",
                 "Bind resp %s 0x%llx (%s:%d/%s) NAK (%d)", name.c_str(),
                 (unsigned long long)s.smscid, s.host.c_str(), s.port, s.systemId(), (int)status);
  // A refused bind closes and removes the session at once. Returning false stops further reads
  // from it.
  closeSession(s);
  s.markDead();
  s.setConnectState(SMPPSessionClient::kNotConnected);
  removeSession(session);
  return false;
}

// ---------------------------------------------------------------------------
// Descriptor table and removal (upstream thread)

void SMPPUpstream::registerDescriptor(const SessionPtr& session) {
  int fd = session->fd();
  if (fd < 0) return;
  // The table is indexed by descriptor and grows with 64 spare slots, so a run of new descriptors
  // does not resize it each time.
  if (static_cast<size_t>(fd) >= slots_.size()) slots_.resize(static_cast<size_t>(fd) + 64);
  slots_[fd] = session;
  session->slotFd = fd;
  ++registered_;
  // While connecting, writability reports the outcome.
  const uint32_t events = EPOLLIN | EPOLLOUT;
  // The slot is looked up when the event arrives, so a session already removed (its slot reset)
  // produces no ready entry.
  if (!loop_.addFile(fd, events, [this, fd](uint32_t events) {
        if (static_cast<size_t>(fd) < slots_.size() && slots_[fd]) {
          ready_.push_back({fd, events, slots_[fd]});
        }
      })) {
    logApplication(WARNING, this, component_, "registerDescriptor", "epoll_ctl ADD fd=%d errno=%d",
                   fd, errno);
    // epollEvents stays 0, so updateInterest and closeSession leave epoll alone for this session.
    session->markDead();
    return;
  }
  session->epollEvents = events;
}

void SMPPUpstream::updateInterest(UpstreamSession& session) {
  if (session.slotFd < 0 || session.epollEvents == 0 || session.fd() == -1) return;
  uint32_t wanted = EPOLLIN;
  // EPOLLOUT is wanted only while connecting or while output waits. Otherwise a writable socket
  // would wake every wait.
  if (session.connectState != SMPPSessionClient::kConnected || session.wantsWrite()) {
    wanted |= EPOLLOUT;
  }
  if (wanted == session.epollEvents) return;
  // A failed change marks the session dead, and the next read check removes it.
  if (!loop_.modifyFile(session.slotFd, wanted)) {
    logApplication(WARNING, this, component_, "updateInterest", "epoll_ctl MOD fd=%d errno=%d",
                   session.slotFd, errno);
    session.markDead();
    return;
  }
  session.epollEvents = wanted;
}

void SMPPUpstream::closeSession(UpstreamSession& session) {
  // Out of the interest list before the number can be reused.
  if (session.slotFd >= 0 && session.epollEvents != 0) {
    loop_.removeFile(session.slotFd);
    session.epollEvents = 0;
  }
  session.closeSocket();
}

void SMPPUpstream::removeSession(const SessionPtr& session) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    removeSessionLocked(session);
  }
  answerUnanswered(*session);
}

// Out of sessionsById_, the session takes no more submissions; what it still
// holds will never be answered by the SMSC on this connection, so each ESME
// is answered now instead of waiting forever with its window slot taken.
void SMPPUpstream::answerUnanswered(UpstreamSession& session) {
  std::vector<UpstreamSession::Unanswered> unanswered = session.takeAllSubmissions();
  if (unanswered.empty()) return;
  handler_->processUnanswered(session, unanswered);
}

void SMPPUpstream::removeSessionLocked(const SessionPtr& session) {
  UpstreamSession& s = *session;
  if (s.epollEvents != 0) closeSession(s);
  if (s.slotFd >= 0) {
    // The slot is reset only if it still holds this session, since the descriptor number may
    // already belong to a newer one.
    if (static_cast<size_t>(s.slotFd) < slots_.size() && slots_[s.slotFd] == session) {
      slots_[s.slotFd].reset();
      --registered_;
    }
    s.slotFd = -1;
  }
  // A reconnect for this entry becomes possible in a later makeConnections.
  s.entry->sessionActive = false;
  // Pending charging records of the target stay: its other binds may still
  // carry their answers, and the stale cleanup bounds them.

  auto it = std::find(sessions_.begin(), sessions_.end(), session);
  // A session not in the list was already removed. Returning here keeps a second removal from
  // lowering the gauges again.
  if (it == sessions_.end()) return;
  const std::string& name = s.entry->name;
  sessionsGauge_.decrement();
  metrics_.decrementGauge(smscSeries("upstreamSMPPSessions_SMSC", name));
  metrics_.decrementGauge(
      smscTypeSeries("upstreamSMPPSessions_SMSC_Type", name, static_cast<int>(s.bindType)));
  if (s.boundCounted) {
    int type = boundTypeCode(s.bindState());
    // When the bind state is no longer a bound one, the configured bind type names the series that
    // was raised.
    if (type < 0) type = static_cast<int>(s.bindType);
    s.boundCounted = false;
    boundGauge_.decrement();
    metrics_.decrementGauge(smscSeries("upstreamSMPPSessionsBound_SMSC", name));
    metrics_.decrementGauge(smscTypeSeries("upstreamSMPPSessionsBound_SMSC_Type", name, type));
    auto b = boundByTarget_.find(name);
    if (b != boundByTarget_.end() && b->second[static_cast<size_t>(type)] > 0) {
      b->second[static_cast<size_t>(type)] -= 1;
    }
  }
  sessions_.erase(it);
  auto byId = sessionsById_.find(s.smscid);
  // Erased only if the id still maps to this session, not to a newer one with the same smscid.
  if (byId != sessionsById_.end() && byId->second == session) sessionsById_.erase(byId);
  refreshUnboundGaugesLocked(name);
}

void SMPPUpstream::refreshUnboundGaugesLocked(const std::string& name) {
  std::array<uint64_t, 3> entries{};
  uint64_t key = Tracker::targetKeyOfName(name);
  // Entry ids of a target share the bits above the low 8, so the scan starts at key << 8. The name
  // is compared as well, in case two names share a key.
  for (auto it = entries_.lower_bound(key << 8); it != entries_.end() && (it->first >> 8) == key;
       ++it) {
    if (it->second.name == name && it->second.bindType < 3) entries[it->second.bindType] += 1;
  }
  std::array<uint32_t, 3> bound{};
  auto b = boundByTarget_.find(name);
  if (b != boundByTarget_.end()) bound = b->second;
  uint64_t total = 0;
  for (int type = 0; type < 3; ++type) {
    // The count is floored at 0. Example: 2 transceiver entries with 1 bound give an unbound gauge
    // of 1.
    uint64_t unbound = entries[type] > bound[type] ? entries[type] - bound[type] : 0;
    total += unbound;
    metrics_.setGauge(smscTypeSeries("upstreamSMPPSessionsUnbound_SMSC_Type", name, type), unbound);
  }
  metrics_.setGauge(smscSeries("upstreamSMPPSessionsUnbound_SMSC", name), total);
  uint64_t boundTotal = boundGauge_.value();
  // The overall gauge is all entries minus all bound sessions, floored at 0.
  unboundGauge_.set(entries_.size() > boundTotal ? entries_.size() - boundTotal : 0);
}
