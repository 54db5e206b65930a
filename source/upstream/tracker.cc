#include "upstream/tracker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "runtime/log.h"
#include "runtime/file_sync.h"

namespace {

using ull = unsigned long long;

constexpr const char* kMessageIDGauge = "sysTracker_messageIDMap_size";

// Large enough for the longest valid record, so the loader never has to grow it.
constexpr size_t kLoadBufferSize = 256 * 1024;
static_assert(kLoadBufferSize >= kMsgTrackMinRecordLength + 2 * kMsgTrackMaxFieldLength);

constexpr size_t kSaveChunk = 64 * 1024;

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads id the way a receipt's decimal id is read: leading blanks, an
// optional sign and at least one digit; whatever follows the digits is
// ignored. Writes the signed 64-bit value as lower-case hexadecimal digits
// (two's complement for a negative value) into out and gives their count, or
// 0 when id does not begin with a number or the number leaves the signed
// 64-bit range.
size_t decimalToHex(std::string_view id, char (&out)[17]) {
  size_t i = 0;
  while (i < id.size() && isBlank(id[i])) ++i;
  bool negative = false;
  if (i < id.size() && (id[i] == '+' || id[i] == '-')) negative = id[i++] == '-';
  const uint64_t limit = negative ? (1ULL << 63) : (1ULL << 63) - 1;
  uint64_t magnitude = 0;
  size_t digits = 0;
  for (; i < id.size() && id[i] >= '0' && id[i] <= '9'; ++i, ++digits) {
    uint64_t d = static_cast<uint64_t>(id[i] - '0');
    if (magnitude > (limit - d) / 10) return 0;
    magnitude = magnitude * 10 + d;
  }
  if (digits == 0) return 0;
  uint64_t value = negative ? 0 - magnitude : magnitude;

  static constexpr char kHex[] = "0123456789abcdef";
  char reversed[16];
  size_t n = 0;
  do {
    reversed[n++] = kHex[value & 0xf];
    value >>= 4;
  } while (value != 0);
  for (size_t k = 0; k < n; ++k) out[k] = reversed[n - 1 - k];
  out[n] = '\0';
  return n;
}

// Writes all of data; retries short writes and interruptions.
bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n == -1) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reads into buf[have..cap); the number of octets read, 0 at end of file,
// -1 on error.
ssize_t readSome(int fd, uint8_t* buf, size_t have, size_t cap) {
  for (;;) {
    ssize_t n = ::read(fd, buf + have, cap - have);
    if (n == -1 && errno == EINTR) continue;
    return n;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Tracker

Tracker::Tracker(Clock& clock, MetricsRegistry& metrics, std::string path)
    : clock_(clock),
      path_(std::move(path)),
      messageIDGauge_(metrics.gauge(kMessageIDGauge)),
      expiredCounter_(metrics.counter("sysTracker_messageIDMap_expired")) {
  load();
}

Tracker::~Tracker() {
  if (saveOnExit_.load()) save();
}

uint64_t Tracker::targetKeyOfName(std::string_view targetName) {
  return std::hash<std::string_view>{}(targetName) & 0xFFFFFFFFULL;
}

uint64_t Tracker::addMessageIDMapping(uint64_t smscid, const std::string& message_id,
                                      const std::string& esmeSystemID) {
  if (trackingDisabled_.load(std::memory_order_relaxed)) return 0;
  const uint64_t now = clock_.nowUs();
  std::lock_guard<std::mutex> guard(mutex_);
  logApplication(FINE, this, component_, "addMessageIDMapping",
                 "smscid 0x%llx message_id %s esmeSystemID %s", ull(smscid), message_id.c_str(),
                 esmeSystemID.c_str());
  const uint64_t targetKey = targetKeyOf(smscid);
  putMessageIDLocked(targetKey, message_id, esmeSystemID, now);
  messageIDGauge_.set(messageIDMap.size());
  StateChange change;
  change.op = StateOp::MessageIDPut;
  change.key = targetKey;
  change.timeUs = now;
  change.id = message_id;
  change.esme = esmeSystemID;
  return stateStore().record(change);
}

// Looked up first: emplace would build a node (an allocation) for every
// mapping only to throw it away, the name being known nearly always.
const std::string* Tracker::internLocked(std::string_view esme) {
  auto it = esmeNames_.find(esme);
  if (it != esmeNames_.end()) return &*it;
  return &*esmeNames_.emplace(esme).first;
}

void Tracker::putMessageIDLocked(uint64_t targetKey, std::string_view id, std::string_view esme,
                                 uint64_t timeUs) {
  messageIDMap.put(targetKey, id, internLocked(esme), timeUs);
}

bool Tracker::takeMessageIDLocked(uint64_t targetKey, std::string_view id,
                                  std::string& esmeSystemID) {
  const MessageIdTable::Ref ref = messageIDMap.find(targetKey, id);
  if (ref == MessageIdTable::kNone) return false;
  esmeSystemID = messageIDMap.esme(ref);
  stateStore().record(messageIDErase(targetKey, id));
  messageIDMap.erase(ref);
  messageIDGauge_.set(messageIDMap.size());
  return true;
}

bool Tracker::getMessageIDMapping(uint64_t smscid, const std::string& message_id,
                                  std::string& esmeSystemID) {
  return takeMessageID(smscid, message_id, esmeSystemID) ||
         fallbackESME(smscid, message_id, esmeSystemID);
}

std::string Tracker::hexSpelling(std::string_view message_id) {
  char hex[17];
  return std::string(hex, decimalToHex(message_id, hex));
}

bool Tracker::takeMessageID(uint64_t smscid, const std::string& message_id,
                            std::string& esmeSystemID) {
  const uint64_t targetKey = targetKeyOf(smscid);
  char hex[17];
  const size_t hexLength = decimalToHex(message_id, hex);

  std::lock_guard<std::mutex> guard(mutex_);
  // An SMSC may hand out a hexadecimal id in submit_sm_resp and report the
  // same number in decimal in its receipt; the second way catches that.
  if (takeMessageIDLocked(targetKey, message_id, esmeSystemID) ||
      (hexLength != 0 &&
       takeMessageIDLocked(targetKey, std::string_view(hex, hexLength), esmeSystemID))) {
    logApplication(FINE, this, component_, "getMessageIDMapping",
                   "smscid 0x%llx message_id %s esmeSystemID %s", ull(smscid), message_id.c_str(),
                   esmeSystemID.c_str());
    return true;
  }
  return false;
}

bool Tracker::fallbackESME(uint64_t smscid, const std::string& message_id,
                           std::string& esmeSystemID) {
  const uint64_t targetKey = targetKeyOf(smscid);
  std::lock_guard<std::mutex> guard(mutex_);
  auto target = targetESMEMap_.find(targetKey);
  if (target != targetESMEMap_.end()) {
    esmeSystemID = target->second;
    logApplication(FINE, this, component_, "getMessageIDMapping",
                   "smscid 0x%llx message_id %s esmeSystemID %s [target-esme map]", ull(smscid),
                   message_id.c_str(), esmeSystemID.c_str());
    return true;
  }
  if (!defaultSystemID_.empty()) {
    esmeSystemID = defaultSystemID_;
    logApplication(FINE, this, component_, "getMessageIDMapping",
                   "smscid 0x%llx message_id %s esmeSystemID %s [fallback to default]",
                   ull(smscid), message_id.c_str(), esmeSystemID.c_str());
    return true;
  }
  logApplication(WARNING, this, component_, "getMessageIDMapping",
                 "Unable to find {esmeSystemID} for smscid 0x%llx message_id %s", ull(smscid),
                 message_id.c_str());
  return false;
}

void Tracker::setTargetESME(const std::string& esmeSystemID, uint64_t targetKey) {
  std::lock_guard<std::mutex> guard(mutex_);
  targetESMEMap_.insert_or_assign(targetKey, esmeSystemID);
}

void Tracker::setDefaultSystemID(const std::string& systemId) {
  std::lock_guard<std::mutex> guard(mutex_);
  defaultSystemID_ = systemId;
}

void Tracker::setDisableMessageIDTracking(bool disabled) {
  trackingDisabled_.store(disabled, std::memory_order_relaxed);
}

void Tracker::refreshGauges() {
  std::lock_guard<std::mutex> guard(mutex_);
  messageIDGauge_.set(messageIDMap.size());
}

size_t Tracker::messageIDMapSize() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return messageIDMap.size();
}

// ---------------------------------------------------------------------------
// Durable state and lifetimes

void Tracker::setStateStore(StateStore& store) {
  std::lock_guard<std::mutex> guard(mutex_);
  store_.store(&store, std::memory_order_release);
}

void Tracker::applyStateChange(const StateChange& change) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (change.op == StateOp::MessageIDPut) {
    putMessageIDLocked(change.key, change.id, change.esme, change.timeUs);
  } else if (change.op == StateOp::MessageIDErase) {
    const MessageIdTable::Ref ref = messageIDMap.find(change.key, change.id);
    if (ref != MessageIdTable::kNone) messageIDMap.erase(ref);
  } else {
    return;
  }
  messageIDGauge_.set(messageIDMap.size());
}

void Tracker::clearMessageIDsLocked() {
  messageIDMap.clear();
}

void Tracker::clearMessageIDs() {
  std::lock_guard<std::mutex> guard(mutex_);
  clearMessageIDsLocked();
  messageIDGauge_.set(0);
}

void Tracker::snapshot(const StateSink& sink) const {
  std::lock_guard<std::mutex> guard(mutex_);
  StateChange change;
  change.op = StateOp::MessageIDPut;
  // Oldest first, so a replay rebuilds the same expiry order.
  for (MessageIdTable::Ref ref = messageIDMap.oldest(); ref != MessageIdTable::kNone;
       ref = messageIDMap.newer(ref)) {
    change.key = messageIDMap.targetKey(ref);
    change.timeUs = messageIDMap.timeUs(ref);
    change.id = messageIDMap.id(ref);
    change.esme = messageIDMap.esme(ref);
    sink(change);
  }
}

void Tracker::setMessageIDTTL(uint64_t ttlUs) {
  std::lock_guard<std::mutex> guard(mutex_);
  messageIDTTLUs_ = ttlUs;
}

size_t Tracker::expire() {
  const uint64_t now = clock_.nowUs();
  size_t expired = 0;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Loaded or replayed entries may carry times out of order; the walk
    // stops at the first one still alive, and the rest go when they reach
    // the old end.
    for (MessageIdTable::Ref ref = messageIDMap.oldest();
         ref != MessageIdTable::kNone && now >= messageIDMap.timeUs(ref) &&
         now - messageIDMap.timeUs(ref) >= messageIDTTLUs_;
         ref = messageIDMap.oldest()) {
      // No erase record: a load drops entries past their lifetime as well.
      messageIDMap.erase(ref);
      ++expired;
    }
    if (expired != 0) messageIDGauge_.set(messageIDMap.size());
  }
  if (expired != 0) expiredCounter_.add(expired);
  return expired;
}

// ---------------------------------------------------------------------------
// Persistence

// Reads the file in chunks through the record decoder. Records are inserted
// as they are read, so a file that ends early or carries an implausible
// length keeps everything before the damage; the rest is dropped with the
// read error message. Memory grows only with records actually present in
// the file, whatever count the file claims.
void Tracker::load() {
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd == -1) {
    std::fprintf(stderr, "Failed to open file for reading: %s\n", path_.c_str());
    return;
  }
  struct stat st;
  const uint64_t fileSize = ::fstat(fd, &st) == 0 && st.st_size > 0 ? uint64_t(st.st_size) : 0;

  std::vector<uint8_t> buf(kLoadBufferSize);
  size_t have = 0;
  size_t pos = 0;
  bool failed = false;
  bool eof = false;
  // Makes room at the back and reads more; false when nothing more came.
  auto fill = [&]() {
    if (eof) return false;
    if (pos > 0) {
      std::memmove(buf.data(), buf.data() + pos, have - pos);
      have -= pos;
      pos = 0;
    }
    ssize_t n = readSome(fd, buf.data(), have, buf.size());
    if (n <= 0) {
      eof = true;
      return false;
    }
    have += static_cast<size_t>(n);
    return true;
  };

  const uint64_t loadTimeUs = clock_.nowUs();
  std::lock_guard<std::mutex> guard(mutex_);
  while (have < kMsgTrackCountLength && fill()) {
  }
  if (have < kMsgTrackCountLength) {
    failed = true;
  } else {
    const uint64_t count = decodeMsgTrackCount(buf.data());
    pos = kMsgTrackCountLength;
    clearMessageIDsLocked();
    const uint64_t plausible = fileSize / kMsgTrackMinRecordLength;
    messageIDMap.reserve(static_cast<size_t>(count < plausible ? count : plausible));
    for (uint64_t records = 0; records < count;) {
      MsgTrackRecord record;
      size_t consumed = 0;
      MsgTrackDecode r = decodeMsgTrackRecord(buf.data() + pos, have - pos, record, consumed);
      if (r == MsgTrackDecode::NeedMore) {
        if (fill()) continue;
        failed = true;
        break;
      }
      if (r == MsgTrackDecode::Invalid) {
        failed = true;
        break;
      }
      pos += consumed;
      ++records;
      // A repeated key keeps the last value. The file holds no times: the
      // mappings' lifetimes start now.
      putMessageIDLocked(record.targetKey, record.messageId, record.esmeSystemID, loadTimeUs);
    }
  }
  ::close(fd);
  messageIDGauge_.set(messageIDMap.size());
  if (failed) std::fprintf(stderr, "Error occurred while reading from file: %s\n", path_.c_str());
}

bool Tracker::save() {
  std::lock_guard<std::mutex> guard(mutex_);
  const std::string temp = path_ + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd == -1) {
    std::fprintf(stderr, "Failed to open file for writing: %s\n", path_.c_str());
    return false;
  }
  // A leftover temporary file keeps its old mode through O_TRUNC.
  bool ok = ::fchmod(fd, 0600) == 0;

  std::string out;
  out.reserve(kSaveChunk + kMsgTrackMinRecordLength + 2 * kMsgTrackMaxFieldLength);
  encodeMsgTrackCount(out, messageIDMap.size());
  for (MessageIdTable::Ref ref = messageIDMap.oldest(); ok && ref != MessageIdTable::kNone;
       ref = messageIDMap.newer(ref)) {
    encodeMsgTrackRecord(out, messageIDMap.targetKey(ref), messageIDMap.id(ref),
                         messageIDMap.esme(ref));
    if (out.size() >= kSaveChunk) {
      ok = writeAll(fd, out.data(), out.size());
      out.clear();
    }
  }
  ok = ok && writeAll(fd, out.data(), out.size());
  ok = ok && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(temp.c_str(), path_.c_str()) == 0;
  if (!ok) {
    std::fprintf(stderr, "Error occurred while writing to file: %s\n", path_.c_str());
    ::unlink(temp.c_str());
    return false;
  }
  syncDirectoryOf(path_);
  return true;
}

Tracker& processTracker() {
  static Tracker tracker(systemClock(), processMetrics());
  return tracker;
}
