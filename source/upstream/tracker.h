// The message tracker: who owns the receipts.
//
//  - messageIDMap: {target key, SMSC message id} -> ESME system id, so a
//    delivery receipt reaches the ESME that owns the message;
//  - the target-esme map: per target, the ESME that takes receipts whose id is
//    unknown.
//
// A submission in flight is not here: its one entry lives in the bind that
// sent it (UpstreamSession::InFlight) and names its ESME session by id.
//
// messageIDMap survives restarts in the file "msgtrack" (loaded at
// construction, saved at destruction) and, with a durable state store, in
// the store: every mapping is recorded there as it is made and erased as its
// receipt takes it. Mappings expire after the message-id lifetime (expire,
// called every second).
//
// Threads: the upstream thread, the start-up and the reload call in.
// One mutex guards every map; each operation takes it exactly once and calls
// nothing outside the tracker while holding it except logging, the gauges and
// standard error.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "metrics/metrics_registry.h"
#include "runtime/clock.h"
#include "runtime/name_hash.h"
#include "state/state_store.h"
#include "upstream/message_id_table.h"
#include "upstream/msgtrack_codec.h"

class Tracker final {
 public:
  static constexpr uint64_t kDefaultMessageIDTTLUs = 259200ULL * 1000000;

  // Loads path (normally "msgtrack" in the working directory); a missing or
  // damaged file leaves the tracker with what could be read. The gauges go
  // to metrics; time comes from clock.
  Tracker(Clock& clock, MetricsRegistry& metrics, std::string path = "msgtrack");
  // Saves messageIDMap to the file, unless setSaveOnExit(false) (a durable
  // state store holds the map then).
  ~Tracker();
  void setSaveOnExit(bool save) { saveOnExit_.store(save); }
  const std::string& path() const { return path_; }
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // The key all binds of one target share: the smscid without its bind index.
  static uint64_t targetKeyOf(uint64_t smscid) { return smscid >> 8; }
  // The target key of a target's name (the low 32 bits of its string hash),
  // for filling the target-esme map from the configuration.
  static uint64_t targetKeyOfName(std::string_view targetName);

  // Remembers the owner of an SMSC message id; nothing when tracking is off.
  // Answers the state store's ticket of the mapping (0: nothing to wait for).
  uint64_t addMessageIDMapping(uint64_t smscid, const std::string& message_id,
                               const std::string& esmeSystemID);
  // Finds the owner of a receipt: the exact id, then the decimal id written
  // in hexadecimal (both remove the entry), then the target's fallback ESME,
  // then the default system id.
  bool getMessageIDMapping(uint64_t smscid, const std::string& message_id,
                           std::string& esmeSystemID);
  // The two halves of getMessageIDMapping, for a shared store that is asked
  // in between: the ids this instance holds (the entry is removed), then
  // the target's fallback ESME and the default system id (a WARNING line
  // when neither is set).
  bool takeMessageID(uint64_t smscid, const std::string& message_id, std::string& esmeSystemID);
  bool fallbackESME(uint64_t smscid, const std::string& message_id, std::string& esmeSystemID);
  // The receipt's decimal id written as the hexadecimal id an SMSC may have
  // handed out for it; empty when id does not read as a decimal number.
  static std::string hexSpelling(std::string_view message_id);

  // Replaces the fallback ESME of a target key.
  void setTargetESME(const std::string& esmeSystemID, uint64_t targetKey);

  // Start-up settings ("dlr.default_system_id", "dlr.disable_msgid_tracking").
  void setDefaultSystemID(const std::string& systemId);
  void setDisableMessageIDTracking(bool disabled);

  // Writes messageIDMap crash-safely: a temporary file beside the target,
  // flushed to disk, then renamed over it; mode 0600. False (and the old
  // file untouched) when any step fails.
  bool save();

  // Sets the gauge to the current size, for after the metrics catalogue
  // was (re)registered, which zeroes them.
  void refreshGauges();

  // Durable state. setStateStore: where changes of messageIDMap go from now
  // on (the tracker starts with none). applyStateChange replays a loaded
  // change (message-id records only); clearMessageIDs drops what "msgtrack"
  // brought when the store is the newer copy. snapshot writes every live
  // mapping as a put.
  void setStateStore(StateStore& store);
  StateStore& stateStore() const { return *store_.load(std::memory_order_acquire); }
  void applyStateChange(const StateChange& change);
  void clearMessageIDs();
  void snapshot(const StateSink& sink) const;

  // Lifetimes: message-id mappings ("dlr.msgid_ttl", default 72 h).
  void setMessageIDTTL(uint64_t ttlUs);
  // Drops mappings older than their lifetime (counted in
  // "sysTracker_messageIDMap_expired"). Answers how many it dropped.
  size_t expire();

  // Current size (tests, status).
  size_t messageIDMapSize() const;

 private:
  void load();
  // Removes the entry of key if present and hands its ESME out.
  bool takeMessageIDLocked(uint64_t targetKey, std::string_view id, std::string& esmeSystemID);
  // Inserts or replaces a mapping as the newest entry.
  void putMessageIDLocked(uint64_t targetKey, std::string_view id, std::string_view esme,
                          uint64_t timeUs);
  void clearMessageIDsLocked();
  const std::string* internLocked(std::string_view esme);

  const char* const component_ = "Tracker";
  Clock& clock_;
  const std::string path_;
  GaugeHandle messageIDGauge_;
  std::atomic<bool> trackingDisabled_{false};
  std::atomic<bool> saveOnExit_{true};
  CounterHandle expiredCounter_;
  // Set once at start-up, read by every thread that records.
  std::atomic<StateStore*> store_{&nullStateStore()};

  // Everything below is guarded by mutex_.
  mutable std::mutex mutex_;
  // The ESME is a pointer into esmeNames_: a few ESMEs own millions of ids.
  MessageIdTable messageIDMap;
  NameSet esmeNames_;
  uint64_t messageIDTTLUs_ = kDefaultMessageIDTTLUs;
  std::map<uint64_t, std::string> targetESMEMap_;
  std::string defaultSystemID_;
};

// The tracker of the running process, on the system clock and the process
// metrics. The first call loads "msgtrack" from the working directory, so
// start-up calls it before anything else uses the tracker; the file is saved
// when the process exits.
Tracker& processTracker();
