/*
 * Keeps batches that could not be delivered in an append-only file, and in memory as a queue of
 * entries in arrival order. Each file entry is a 4-octet little-endian payload length, a checksum
 * of the payload, then the payload: either an encoded batch or a stored mark carrying one batch
 * id. load rebuilds the queue at start, cancelling batches against marks. push appends and
 * remembers the offset, front reads the oldest batch back from there, and popFront writes a mark
 * and drops it. A batch whose write failed is kept in memory with offset -1, and the file is cut
 * to zero length once the queue is empty.
 */
#include "cdr/cdr_spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <array>
#include <cstring>
#include <unordered_map>

namespace {

constexpr uint8_t kKindBatch = 1;
constexpr uint8_t kKindStored = 2;
// Four octets of payload length and four of checksum.
constexpr size_t kEntryHeader = 8;
// Larger than any batch this process writes; a length beyond it is damage.
constexpr uint32_t kMaxPayload = 256u << 20;

void putU8(std::string& out, uint8_t v) { out += static_cast<char>(v); }
// Least significant octet first: 0x01020304 is written as 04 03 02 01.
void putU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void putU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void putText(std::string& out, const std::string& s) {
  putU32(out, static_cast<uint32_t>(s.size()));
  out += s;
}

// Bounded reads over a payload; every read fails once one did.
class Reader {
 public:
  Reader(const uint8_t* data, size_t length) : data_(data), length_(length) {}
  bool ok() const { return ok_; }
  bool atEnd() const { return pos_ == length_; }
  size_t left() const { return length_ - pos_; }
  // After one failed read every later read returns 0 without moving, so callers check ok() once
  // after a series of reads.
  uint64_t u(int octets) {
    if (!ok_ || left() < size_t(octets)) {
      ok_ = false;
      return 0;
    }
    uint64_t v = 0;
    for (int i = 0; i < octets; ++i) v |= uint64_t(data_[pos_ + i]) << (8 * i);
    pos_ += octets;
    return v;
  }
  // A 4-octet length, then that many octets; a length beyond what is left fails the reader.
  void text(std::string& out) {
    const uint64_t n = u(4);
    if (!ok_ || left() < n) {
      ok_ = false;
      return;
    }
    out.assign(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
  }

 private:
  const uint8_t* data_;
  size_t length_;
  size_t pos_ = 0;
  bool ok_ = true;
};

std::string errnoText(const char* what, const std::string& path) {
  return std::string(what) + path + " (" + std::strerror(errno) + ")";
}

// Short writes are resumed and EINTR retried; any other error returns false with errno still set
// for the caller's message.
bool writeAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n == -1) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// The smallest encoded record: seven empty texts and the numbers.
constexpr size_t kMinRecordBytes = 7 * 4 + 5 * 8 + 3 * 4 + 8 + 7;

}  // namespace

// The lookup table is built bitwise once, on first use, and the running value is inverted before
// and after the loop.
uint32_t spoolCRC32(const uint8_t* data, size_t length) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

// The field order here is the one decodeSpoolBatch reads; changing either alone breaks every
// existing spool.
std::string encodeSpoolBatch(uint64_t batchId, const std::vector<CDRRecord>& batch) {
  std::string out;
  putU8(out, kKindBatch);
  putU64(out, batchId);
  putU32(out, static_cast<uint32_t>(batch.size()));
  for (const CDRRecord& r : batch) {
    putText(out, r.messageId);
    putText(out, r.sourceAddr);
    putText(out, r.destAddr);
    putText(out, r.dlrDoneDate);
    putText(out, r.esmeId);
    putText(out, r.esmeIp);
    putText(out, r.smscName);
    putU64(out, r.submitTime);
    putU64(out, r.messageIdTime);
    putU64(out, r.dlrReceivedTime);
    putU64(out, r.deliveryTime);
    putU64(out, r.smscId);
    putU32(out, r.submitStatus);
    putU32(out, r.deliveryStatus);
    putU32(out, r.errorCode);
    putU64(out, r.messageLength);
    putU8(out, r.dataCoding);
    putU8(out, r.esmClass);
    putU8(out, r.registeredDelivery);
    putU8(out, r.isConcatenated ? 1 : 0);
    putU8(out, r.concatRef);
    putU8(out, r.concatTotal);
    putU8(out, r.concatPart);
  }
  return out;
}

// Fails on a wrong kind octet, a count the payload cannot hold, a flag octet above 1, a short read
// or trailing octets. batchId and batch may be partly filled even when it fails.
bool decodeSpoolBatch(const uint8_t* data, size_t length, uint64_t& batchId,
                      std::vector<CDRRecord>& batch) {
  Reader in(data, length);
  if (in.u(1) != kKindBatch) return false;
  batchId = in.u(8);
  const uint64_t count = in.u(4);
  // Each record takes at least 95 octets (28 for the text lengths, 40 and 12 for the numbers, 8
  // for the length, 7 single octets), so with 190 octets left a count above 2 is rejected before
  // any memory is reserved for it.
  if (!in.ok() || count > in.left() / kMinRecordBytes) return false;
  batch.clear();
  batch.resize(count);
  for (CDRRecord& r : batch) {
    in.text(r.messageId);
    in.text(r.sourceAddr);
    in.text(r.destAddr);
    in.text(r.dlrDoneDate);
    in.text(r.esmeId);
    in.text(r.esmeIp);
    in.text(r.smscName);
    r.submitTime = in.u(8);
    r.messageIdTime = in.u(8);
    r.dlrReceivedTime = in.u(8);
    r.deliveryTime = in.u(8);
    r.smscId = in.u(8);
    r.submitStatus = static_cast<uint32_t>(in.u(4));
    r.deliveryStatus = static_cast<uint32_t>(in.u(4));
    r.errorCode = static_cast<uint32_t>(in.u(4));
    r.messageLength = in.u(8);
    r.dataCoding = static_cast<uint8_t>(in.u(1));
    r.esmClass = static_cast<uint8_t>(in.u(1));
    r.registeredDelivery = static_cast<uint8_t>(in.u(1));
    // The flag is written as 0 or 1; any other octet is damage the checksum
    // missed, not a record to bill from.
    const uint64_t concatenated = in.u(1);
    if (concatenated > 1) return false;
    r.isConcatenated = concatenated != 0;
    r.concatRef = static_cast<uint8_t>(in.u(1));
    r.concatTotal = static_cast<uint8_t>(in.u(1));
    r.concatPart = static_cast<uint8_t>(in.u(1));
    if (!in.ok()) return false;
  }
  return in.ok() && in.atEnd();
}

CDRSpool::CDRSpool(std::string path) : path_(std::move(path)) {}

CDRSpool::~CDRSpool() {
  if (fd_ != -1) close(fd_);
}

// Opens lazily and only once; size_ takes the file length so that appends land at its end. On
// failure fd_ stays -1 and the next call tries again.
bool CDRSpool::openFile(std::string& error) {
  if (fd_ != -1) return true;
  fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ == -1) {
    error = errnoText("Failed to open CDR spool ", path_);
    return false;
  }
  struct stat st {};
  if (fstat(fd_, &st) == -1) {
    error = errnoText("Failed to read CDR spool ", path_);
    close(fd_);
    fd_ = -1;
    return false;
  }
  size_ = st.st_size;
  return true;
}

// A missing file is no problem and loads nothing. Otherwise the whole file is read, and entries
// are taken until the first one that does not check out.
std::string CDRSpool::load() {
  std::string problem;
  if (access(path_.c_str(), F_OK) != 0) return problem;
  if (!openFile(problem)) return problem;
  std::string bytes(static_cast<size_t>(size_), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = pread(fd_, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
    if (n <= 0) {
      if (n == -1 && errno == EINTR) continue;
      break;
    }
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);

  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  // Marks are counted per id, so a batch id spooled twice needs two marks before both copies are
  // dropped.
  std::unordered_map<uint64_t, size_t> stored;  // batch id -> marks seen
  std::vector<Entry> found;
  size_t pos = 0;
  while (pos < bytes.size()) {
    Reader head(data + pos, bytes.size() - pos);
    const uint32_t length = static_cast<uint32_t>(head.u(4));
    const uint32_t crc = static_cast<uint32_t>(head.u(4));
    // head.ok() guarantees at least eight octets remain, so the subtraction cannot wrap. A zero
    // length is rejected, which also makes payload[0] below readable.
    if (!head.ok() || length == 0 || length > kMaxPayload ||
        bytes.size() - pos - kEntryHeader < length ||
        spoolCRC32(data + pos + kEntryHeader, length) != crc) {
      problem = "CDR spool " + path_ + " is damaged at offset " + std::to_string(pos) +
                "; the rest is ignored";
      break;
    }
    const uint8_t* payload = data + pos + kEntryHeader;
    uint64_t id = 0;
    std::vector<CDRRecord> records;
    if (payload[0] == kKindBatch && decodeSpoolBatch(payload, length, id, records)) {
      Entry e;
      e.batchId = id;
      e.count = records.size();
      e.offset = static_cast<int64_t>(pos);
      found.push_back(std::move(e));
    } else if (payload[0] == kKindStored && length == 9) {
      Reader r(payload + 1, 8);
      ++stored[r.u(8)];
    } else {
      problem = "CDR spool " + path_ + " holds an unknown entry at offset " + std::to_string(pos) +
                "; the rest is ignored";
      break;
    }
    pos += kEntryHeader + length;
  }
  // pos short of the end means the scan stopped early: the whole file is written aside, and the
  // spool keeps only the entries that read whole.
  if (pos < bytes.size()) {
    // The damaged file is kept beside the spool for inspection before the
    // spool is cut back to what reads whole.
    const std::string aside = path_ + ".damaged";
    int out = open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out != -1) {
      if (writeAll(out, bytes)) problem += "; the damaged file is kept as " + aside;
      close(out);
    }
    if (ftruncate(fd_, static_cast<off_t>(pos)) == -1) problem += "; cutting it back failed";
  }
  // Later appends start at pos and overwrite anything after it.
  size_ = static_cast<int64_t>(pos);
  // Each mark cancels the first batch entry with its id in file order. With two batches of id 7
  // and one mark for 7, the first is dropped and the second is queued.
  for (Entry& e : found) {
    auto mark = stored.find(e.batchId);
    if (mark != stored.end() && mark->second > 0) {
      --mark->second;
      continue;
    }
    records_ += e.count;
    entries_.push_back(std::move(e));
  }
  truncateIfEmpty();
  return problem;
}

// Writes at size_ rather than with O_APPEND, and syncs the data before the offset is handed back,
// so a returned offset always refers to written data.
bool CDRSpool::append(const std::string& payload, int64_t& offset, std::string& error) {
  if (!openFile(error)) return false;
  std::string entry;
  entry.reserve(kEntryHeader + payload.size());
  putU32(entry, static_cast<uint32_t>(payload.size()));
  putU32(entry, spoolCRC32(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  entry += payload;
  if (lseek(fd_, size_, SEEK_SET) == -1 || !writeAll(fd_, entry) || fdatasync(fd_) == -1) {
    error = errnoText("Failed to write CDR spool ", path_);
    // A partial entry would hide every later one from the next load.
    if (ftruncate(fd_, size_) == -1) error += "; cutting it back failed";
    return false;
  }
  offset = size_;
  size_ += static_cast<int64_t>(entry.size());
  return true;
}

// The batch is queued either way: the return value tells only whether it reached the file. If it
// did not, a copy of the records stays in memory.
bool CDRSpool::push(uint64_t batchId, const std::vector<CDRRecord>& batch, std::string& error) {
  Entry e;
  e.batchId = batchId;
  e.count = batch.size();
  bool inFile = append(encodeSpoolBatch(batchId, batch), e.offset, error);
  if (!inFile) {
    e.offset = -1;
    e.records = batch;
  }
  records_ += e.count;
  entries_.push_back(std::move(e));
  return inFile;
}

// Requires a non-empty queue. A batch in memory is copied out; a batch in the file is read back
// from its offset, and its decoded id overwrites batchId.
bool CDRSpool::front(uint64_t& batchId, std::vector<CDRRecord>& batch, std::string& error) {
  Entry& e = entries_.front();
  batchId = e.batchId;
  if (e.offset < 0) {
    batch = e.records;
    return true;
  }
  char head[kEntryHeader];
  if (pread(fd_, head, kEntryHeader, e.offset) != static_cast<ssize_t>(kEntryHeader)) {
    error = errnoText("Failed to read CDR spool ", path_);
    return false;
  }
  Reader h(reinterpret_cast<const uint8_t*>(head), kEntryHeader);
  const uint32_t length = static_cast<uint32_t>(h.u(4));
  std::string payload(length, '\0');
  if (pread(fd_, payload.data(), length, e.offset + static_cast<int64_t>(kEntryHeader)) !=
          static_cast<ssize_t>(length) ||
      !decodeSpoolBatch(reinterpret_cast<const uint8_t*>(payload.data()), length, batchId, batch)) {
    error = errnoText("Failed to read back CDR spool ", path_);
    return false;
  }
  return true;
}

// Marks are written only for entries in the file; memory entries leave no trace on disk.
void CDRSpool::popFront() {
  Entry& e = entries_.front();
  if (e.offset >= 0) {
    std::string mark;
    putU8(mark, kKindStored);
    putU64(mark, e.batchId);
    int64_t ignored = 0;
    std::string error;
    // Without the mark a restart would offer the batch once more; the
    // batch id lets a collector see that.
    append(mark, ignored, error);
  }
  records_ -= e.count;
  entries_.pop_front();
  truncateIfEmpty();
}

// Cuts the file only when nothing is queued and the file is open and non-empty; if the cut fails,
// size_ keeps its value.
void CDRSpool::truncateIfEmpty() {
  if (!entries_.empty() || fd_ == -1 || size_ == 0) return;
  if (ftruncate(fd_, 0) == 0) size_ = 0;
}
