// The message tracker: what the router needs to send answers back downstream.
//
//  - submitSMMap: {upstream bind, upstream sequence} -> {downstream session,
//    downstream sequence, time}, so a submit_sm_resp reaches the ESME that
//    sent the submission;
//  - messageIDMap: {target key, SMSC message id} -> ESME system id, so a
//    delivery receipt reaches the ESME that owns the message;
//  - the target-esme map: per target, the ESME that takes receipts whose id is
//    unknown;
//  - the session registry: downstream session id -> ESME system id and ->
//    a non-owning handle of the session.
//
// messageIDMap survives restarts in the file "msgtrack" (loaded at
// construction, saved at destruction) and, with a durable state store, in
// the store: every mapping is recorded there as it is made and erased as its
// receipt takes it. Mappings expire after the message-id lifetime (expire,
// called every second). A submitSMMap record has no lifetime of its own: it
// lives exactly as long as its bind waits for the answer, and leaves with
// the answer or when the bind closes (forgetSubmitSM), so the map follows
// the submissions in flight, not the uptime.
//
// Threads: submitting threads, the upstream thread and the reload all call in.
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
#include "relay/session_registry.h"
#include "runtime/clock.h"
#include "state/state_store.h"
#include "upstream/message_id_table.h"

class SMPPSessionServer;

// ---------------------------------------------------------------------------
// "msgtrack" record codec. Host byte order, no header: an 8-octet count, then
// per record an 8-octet target key, an 8-octet id length and the id, an
// 8-octet ESME length and the ESME system id.

// Lengths above this are not something the tracker could have written (a
// message id is at most one PDU body; a system id is far shorter), so a file
// that claims more is corrupt.
constexpr uint64_t kMsgTrackMaxFieldLength = 66560;
constexpr size_t kMsgTrackCountLength = 8;
// A record with two empty strings.
constexpr size_t kMsgTrackMinRecordLength = 24;

enum class MsgTrackDecode { NeedMore, Ok, Invalid };

// One decoded record; the views point into the decoded bytes.
struct MsgTrackRecord {
  uint64_t targetKey = 0;
  std::string_view messageId;
  std::string_view esmeSystemID;
};

// Decodes the record at the front of data. Ok: out and consumed are set.
// NeedMore: the record runs past size. Invalid: a length above
// kMsgTrackMaxFieldLength. Never reads past size.
MsgTrackDecode decodeMsgTrackRecord(const uint8_t* data, size_t size, MsgTrackRecord& out,
                                    size_t& consumed);

// Appends the encoding of one record to out.
void encodeMsgTrackRecord(std::string& out, uint64_t targetKey, std::string_view messageId,
                          std::string_view esmeSystemID);

// What a whole "msgtrack" image holds: the count, then the records handed to
// sink one by one until count records are read or the bytes give out.
// complete is false when the image stopped early (short or invalid).
struct MsgTrackImage {
  uint64_t count = 0;
  uint64_t recordsRead = 0;
  bool complete = false;
};
template <typename Sink>
MsgTrackImage decodeMsgTrackImage(const uint8_t* data, size_t size, Sink&& sink);

// ---------------------------------------------------------------------------

class Tracker final : public SessionRegistry {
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

  // Records a submission before it is sent upstream. The record stays until
  // its answer takes it or forgetSubmitSM drops it: however late the SMSC
  // answers within its bind's response time-out, the ESME is answered.
  void addSubmitSM(uint64_t sessionid, uint64_t seqno, uint64_t nextSMSC, uint64_t seqno_out);
  // Finds and removes the record of a submit_sm_resp. False (and a
  // diagnosis on standard error) when there is none.
  bool getSessionForSubmitSMResp(uint64_t& sessionid, uint64_t& seqno, uint64_t nextSMSC,
                                 uint64_t seqno_out);
  // The path of every submit_sm_resp, under one lock: the record as
  // getSessionForSubmitSMResp finds and removes it (false, with the same
  // diagnosis, when there is none), then the session as getSession gives it
  // (null when gone) and, when there is one, its system id as
  // getSessionSystemID gives it (systemIdKnown: systemId was set).
  bool takeSubmitSMResp(uint64_t nextSMSC, uint64_t seqno_out, uint64_t& sessionid,
                        uint64_t& seqno, std::shared_ptr<SMPPSessionServer>& session,
                        std::string& systemId, bool& systemIdKnown);
  // Drops the record of a submission that will get no submit_sm_resp (its
  // bind closed and the ESME was answered otherwise, or it was never sent);
  // quiet when there is none.
  bool forgetSubmitSM(uint64_t nextSMSC, uint64_t seqno_out);

  // Remembers the owner of an SMSC message id; nothing when tracking is off.
  // Answers the state store's ticket of the mapping (0: nothing to wait for).
  uint64_t addMessageIDMapping(uint64_t smscid, const std::string& message_id,
                               const std::string& esmeSystemID);
  // Finds the owner of a receipt: the exact id, then the decimal id written
  // in hexadecimal (both remove the entry), then the target's fallback ESME,
  // then the default system id.
  bool getMessageIDMapping(uint64_t smscid, const std::string& message_id,
                           std::string& esmeSystemID);

  // Replaces the fallback ESME of a target key.
  void setTargetESME(const std::string& esmeSystemID, uint64_t targetKey);

  // Start-up settings ("dlr.default_system_id", "dlr.disable_msgid_tracking").
  void setDefaultSystemID(const std::string& systemId);
  void setDisableMessageIDTracking(bool disabled);

  // Session registry. The handle does not keep the session alive; a lookup
  // gives the session only while it still exists.
  void registerSessionSystemID(uint64_t sessionid, const std::string& systemId) override;
  bool getSessionSystemID(uint64_t sessionid, std::string& systemId) const;
  void registerSession(uint64_t sessionid,
                       const std::weak_ptr<SMPPSessionServer>& session) override;
  std::shared_ptr<SMPPSessionServer> getSession(uint64_t sessionid);
  // Forgets both registry entries of a session that has closed, so the
  // registry does not grow with every connection ever made.
  void removeSession(uint64_t sessionid) override;

  // Writes messageIDMap crash-safely: a temporary file beside the target,
  // flushed to disk, then renamed over it; mode 0600. False (and the old
  // file untouched) when any step fails.
  bool save();

  // Sets both gauges to the current sizes, for after the metrics catalogue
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

  // Current sizes (tests, status).
  size_t submitSMMapSize() const;
  size_t messageIDMapSize() const;

 private:
  struct SubmitSMKey {
    uint64_t nextSMSC;
    uint64_t seqno_out;
    bool operator==(const SubmitSMKey&) const = default;
  };
  struct SubmitSMKeyHash {
    size_t operator()(const SubmitSMKey& k) const noexcept {
      uint64_t seed = k.nextSMSC;
      return seed ^ (k.seqno_out + 0x9e3779b9ULL + (seed << 6) + (seed >> 2));
    }
  };
  struct SubmitSMValue {
    uint64_t sessionid;
    uint64_t seqno;
    uint64_t timestamp;
  };

  void load();
  void dumpMissingSubmitSMLocked(uint64_t nextSMSC, uint64_t seqno_out) const;
  bool takeSubmitSMLocked(uint64_t& sessionid, uint64_t& seqno, uint64_t nextSMSC,
                          uint64_t seqno_out, uint64_t now);
  std::shared_ptr<SMPPSessionServer> sessionLocked(uint64_t sessionid);
  bool systemIDLocked(uint64_t sessionid, std::string& systemId) const;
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
  GaugeHandle submitSMGauge_;
  GaugeHandle messageIDGauge_;
  std::atomic<bool> trackingDisabled_{false};
  std::atomic<bool> saveOnExit_{true};
  CounterHandle expiredCounter_;
  // Set once at start-up, read by every thread that records.
  std::atomic<StateStore*> store_{&nullStateStore()};

  // Everything below is guarded by mutex_.
  mutable std::mutex mutex_;
  std::unordered_map<SubmitSMKey, SubmitSMValue, SubmitSMKeyHash> submitSMMap;
  // The ESME is a pointer into esmeNames_: a few ESMEs own millions of ids.
  MessageIdTable messageIDMap;
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_set<std::string, NameHash, std::equal_to<>> esmeNames_;
  uint64_t messageIDTTLUs_ = kDefaultMessageIDTTLUs;
  std::map<uint64_t, std::string> targetESMEMap_;
  std::map<uint64_t, std::string> sessionSystemIDs_;
  std::map<uint64_t, std::weak_ptr<SMPPSessionServer>> sessionHandles_;
  std::string defaultSystemID_;
};

// The tracker of the running process, on the system clock and the process
// metrics. The first call loads "msgtrack" from the working directory, so
// start-up calls it before anything else uses the tracker; the file is saved
// when the process exits.
Tracker& processTracker();

// ---------------------------------------------------------------------------

template <typename Sink>
MsgTrackImage decodeMsgTrackImage(const uint8_t* data, size_t size, Sink&& sink) {
  MsgTrackImage image;
  if (size < kMsgTrackCountLength) return image;
  __builtin_memcpy(&image.count, data, sizeof image.count);
  size_t offset = kMsgTrackCountLength;
  while (image.recordsRead < image.count) {
    MsgTrackRecord record;
    size_t consumed = 0;
    if (decodeMsgTrackRecord(data + offset, size - offset, record, consumed) != MsgTrackDecode::Ok) {
      return image;
    }
    offset += consumed;
    ++image.recordsRead;
    sink(record);
  }
  image.complete = true;
  return image;
}
