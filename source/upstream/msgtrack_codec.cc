/*
 * Reads and writes msgtrack fields as 8-octet host-order words through memcpy, so data need not be
 * aligned. The decoder checks each length against the bound and against the bytes present before
 * reading past it. It returns views that alias data, so data must outlive the record.
 */
#include "upstream/msgtrack_codec.h"

#include <cstring>

namespace {

uint64_t loadU64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void appendU64(std::string& out, uint64_t v) {
  char bytes[sizeof v];
  std::memcpy(bytes, &v, sizeof v);
  out.append(bytes, sizeof v);
}

}  // namespace

uint64_t decodeMsgTrackCount(const uint8_t* data) { return loadU64(data); }

void encodeMsgTrackCount(std::string& out, uint64_t count) { appendU64(out, count); }

MsgTrackDecode decodeMsgTrackRecord(const uint8_t* data, size_t size, MsgTrackRecord& out,
                                    size_t& consumed) {
  // 16 octets cover the target key and the id length; the ESME length is checked once its offset
  // is known.
  if (size < 16) return MsgTrackDecode::NeedMore;
  const uint64_t idLength = loadU64(data + 8);
  if (idLength > kMsgTrackMaxFieldLength) return MsgTrackDecode::Invalid;
  // Both lengths are bounded before any sum, so the offsets cannot wrap.
  const size_t esmeLengthAt = 16 + static_cast<size_t>(idLength);
  // With idLength 5, the ESME length occupies octets 21 to 28, so 29 octets are needed.
  if (size < esmeLengthAt + 8) return MsgTrackDecode::NeedMore;
  const uint64_t esmeLength = loadU64(data + esmeLengthAt);
  if (esmeLength > kMsgTrackMaxFieldLength) return MsgTrackDecode::Invalid;
  const size_t end = esmeLengthAt + 8 + static_cast<size_t>(esmeLength);
  if (size < end) return MsgTrackDecode::NeedMore;

  out.targetKey = loadU64(data);
  out.messageId = std::string_view(reinterpret_cast<const char*>(data + 16), idLength);
  out.esmeSystemID =
      std::string_view(reinterpret_cast<const char*>(data + esmeLengthAt + 8), esmeLength);
  consumed = end;
  return MsgTrackDecode::Ok;
}

void encodeMsgTrackRecord(std::string& out, uint64_t targetKey, std::string_view messageId,
                          std::string_view esmeSystemID) {
  appendU64(out, targetKey);
  appendU64(out, messageId.size());
  out.append(messageId);
  appendU64(out, esmeSystemID.size());
  out.append(esmeSystemID);
}
