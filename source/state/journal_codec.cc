/*
 * Encodes and decodes state-journal records and computes the CRC-32C that guards each payload,
 * using the SSE 4.2 instruction when the processor reports it and a lookup table otherwise.
 * Encoding appends a zeroed header, the op octet and the fields, then patches length and checksum
 * once the payload size is known. Decoding checks length, bound and checksum before Reader parses
 * the fields in the same per-op order. Reader walks a pointer and a remaining count, refusing
 * every read past the end. Text fields become string_views into the caller's buffer, so a decoded
 * StateChange is valid only while that buffer lives.
 */
#include "state/journal_codec.h"

#include <cstring>

namespace {

// ---------------------------------------------------------------------------
// CRC-32C

struct CrcTable {
  // t[i] is the CRC of the single octet i, bits processed least significant first.
  uint32_t t[256];
  CrcTable() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[i] = c;
    }
  }
};

uint32_t crc32cTable(uint32_t crc, const uint8_t* p, size_t n) {
  // Built once, on first use; C++ makes this static initialisation thread-safe.
  static const CrcTable table;
  while (n-- > 0) crc = table.t[(crc ^ *p++) & 0xFF] ^ (crc >> 8);
  return crc;
}

#if defined(__x86_64__)
// Feeds eight octets per instruction, then the rest one at a time; memcpy avoids an unaligned
// load.
__attribute__((target("sse4.2"))) uint32_t crc32cHardware(uint32_t crc, const uint8_t* p,
                                                          size_t n) {
  uint64_t c = crc;
  while (n >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    c = __builtin_ia32_crc32di(c, v);
    p += 8;
    n -= 8;
  }
  uint32_t c32 = static_cast<uint32_t>(c);
  while (n-- > 0) c32 = __builtin_ia32_crc32qi(c32, *p++);
  return c32;
}
// Evaluated once at static initialisation; crc32c picks its path by it.
const bool kHaveHardwareCrc = __builtin_cpu_supports("sse4.2");
#endif

// ---------------------------------------------------------------------------
// Field reading and writing

class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  bool u8(uint8_t& v) {
    if (n_ < 1) return false;
    v = *p_;
    advance(1);
    return true;
  }
  bool u64(uint64_t& v) { return fixed(v); }
  // Length prefix, then that many octets; a short read of either fails the field.
  bool text16(std::string_view& v) {
    uint16_t len;
    return fixed(len) && bytes(len, v);
  }
  bool text32(std::string_view& v) {
    uint32_t len;
    return fixed(len) && bytes(len, v);
  }
  bool done() const { return n_ == 0; }

 private:
  // Reads sizeof v raw octets, so the field width follows from T, e.g. uint16_t gives two.
  template <typename T>
  bool fixed(T& v) {
    if (n_ < sizeof v) return false;
    std::memcpy(&v, p_, sizeof v);  // the journal is written little-endian, as this host is
    advance(sizeof v);
    return true;
  }
  bool bytes(size_t len, std::string_view& v) {
    if (n_ < len) return false;
    v = std::string_view(reinterpret_cast<const char*>(p_), len);
    advance(len);
    return true;
  }
  void advance(size_t k) {
    p_ += k;
    n_ -= k;
  }
  const uint8_t* p_;
  size_t n_;
};

// Writes v's host-order octets, matching what Reader::fixed expects.
template <typename T>
void put(std::string& out, T v) {
  char b[sizeof v];
  std::memcpy(b, &v, sizeof v);
  out.append(b, sizeof v);
}

// Refuses rather than truncating the 16-bit length.
bool putText16(std::string& out, std::string_view v) {
  if (v.size() > 0xFFFF) return false;
  put(out, static_cast<uint16_t>(v.size()));
  out.append(v);
  return true;
}

bool putText32(std::string& out, std::string_view v) {
  if (v.size() > kJournalMaxPayload) return false;
  put(out, static_cast<uint32_t>(v.size()));
  out.append(v);
  return true;
}

bool decodePayload(const uint8_t* p, size_t n, StateChange& r) {
  Reader in(p, n);
  uint8_t op;
  if (!in.u8(op)) return false;
  // Reset so that fields an op does not carry keep their defaults instead of the previous record's
  // values.
  r = StateChange();
  r.op = static_cast<StateOp>(op);
  bool ok;
  switch (r.op) {
    case StateOp::MessageIDPut:
      ok = in.u64(r.key) && in.u64(r.timeUs) && in.text16(r.id) && in.text16(r.esme);
      break;
    case StateOp::MessageIDErase:
    case StateOp::ParkedErase:
      ok = in.u64(r.key) && in.text16(r.id);
      break;
    case StateOp::QueuePut:
      ok = in.u64(r.key) && in.u64(r.timeUs) && in.text16(r.esme) && in.text32(r.body);
      break;
    case StateOp::QueueErase:
      ok = in.u64(r.key);
      break;
    case StateOp::ParkedPut:
      ok = in.u64(r.key) && in.u64(r.timeUs) && in.text16(r.id) && in.text32(r.body);
      break;
    default:
      ok = false;
  }
  // Leftover octets after the last field also make the record invalid.
  return ok && in.done();
}

}  // namespace

uint32_t crc32c(const uint8_t* data, size_t size) {
#if defined(__x86_64__)
  // Start value and result are both inverted, as CRC-32C requires.
  if (kHaveHardwareCrc) return ~crc32cHardware(~0u, data, size);
#endif
  return ~crc32cTable(~0u, data, size);
}

JournalDecode decodeJournalRecord(const uint8_t* data, size_t size, StateChange& out,
                                  size_t& consumed) {
  if (size < kJournalRecordHeader) return JournalDecode::NeedMore;
  uint32_t length, checksum;
  std::memcpy(&length, data, 4);
  std::memcpy(&checksum, data + 4, 4);
  // Every payload holds at least the op octet, so zero length is damage too.
  if (length == 0 || length > kJournalMaxPayload) return JournalDecode::Invalid;
  // No underflow: size is already at least the header.
  if (size - kJournalRecordHeader < length) return JournalDecode::NeedMore;
  const uint8_t* payload = data + kJournalRecordHeader;
  if (crc32c(payload, length) != checksum) return JournalDecode::Invalid;
  if (!decodePayload(payload, length, out)) return JournalDecode::Invalid;
  // Set only on Ok; a queue erase gives 8 + 1 + 8 = 17.
  consumed = kJournalRecordHeader + length;
  return JournalDecode::Ok;
}

bool encodeJournalRecord(std::string& out, const StateChange& r) {
  const size_t start = out.size();
  // Placeholder header, patched below once the payload length is known.
  out.append(kJournalRecordHeader, '\0');
  out.push_back(static_cast<char>(r.op));
  bool ok = true;
  switch (r.op) {
    case StateOp::MessageIDPut:
      put(out, r.key);
      put(out, r.timeUs);
      ok = putText16(out, r.id) && putText16(out, r.esme);
      break;
    case StateOp::MessageIDErase:
    case StateOp::ParkedErase:
      put(out, r.key);
      ok = putText16(out, r.id);
      break;
    case StateOp::QueuePut:
      put(out, r.key);
      put(out, r.timeUs);
      ok = putText16(out, r.esme) && putText32(out, r.body);
      break;
    case StateOp::QueueErase:
      put(out, r.key);
      break;
    case StateOp::ParkedPut:
      put(out, r.key);
      put(out, r.timeUs);
      ok = putText16(out, r.id) && putText32(out, r.body);
      break;
    default:
      ok = false;
  }
  const size_t length = out.size() - start - kJournalRecordHeader;
  // Cuts out back to start, so a refused record leaves nothing behind.
  if (!ok || length > kJournalMaxPayload) {
    out.resize(start);
    return false;
  }
  const uint32_t length32 = static_cast<uint32_t>(length);
  // The checksum covers only the payload, not the header.
  const uint32_t checksum =
      crc32c(reinterpret_cast<const uint8_t*>(out.data()) + start + kJournalRecordHeader, length);
  std::memcpy(&out[start], &length32, 4);
  std::memcpy(&out[start + 4], &checksum, 4);
  return true;
}
