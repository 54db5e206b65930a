/*
 * Decodes SMPP optional-parameter lists into TLV vectors through one shared loop, which either
 * appends after the existing elements or overwrites them from the front, and finds a TLV by tag
 * with a linear scan.
 */
#include "smpp/tlv.h"

#include "smpp/pdu_header.h"

namespace SMPP {

namespace {

// Stores each TLV at out[next] (overwriting or appending) and advances next;
// false on a TLV that is cut short.
bool parseFrom(const uint8_t* bytes, size_t length, std::vector<TLV>& out, size_t& next) {
  size_t position = 0;
  while (position < length) {
    // Fewer than four octets left, as with stray trailing octets, counts as a cut-short header.
    if (length - position < kTLVHeaderLength) return false;
    uint16_t tag = readU16(bytes + position);
    uint16_t valueLength = readU16(bytes + position + 2);
    position += kTLVHeaderLength;
    if (length - position < valueLength) return false;
    // Reusing out[next] lets assign keep that element's value capacity.
    TLV& tlv = next < out.size() ? out[next] : out.emplace_back();
    tlv.tag = tag;
    tlv.value.assign(bytes + position, bytes + position + valueLength);
    position += valueLength;
    ++next;
  }
  return true;
}

}  // namespace

bool parseTLVs(const uint8_t* bytes, size_t length, std::vector<TLV>& out) {
  size_t next = out.size();
  return parseFrom(bytes, length, out, next);
}

bool parseTLVsInto(const uint8_t* bytes, size_t length, std::vector<TLV>& out) {
  size_t next = 0;
  bool ok = parseFrom(bytes, length, out, next);
  // Drops old elements past the last one parsed, on failure as well.
  out.resize(next);
  return ok;
}

const TLV* findTLV(const std::vector<TLV>& tlvs, uint16_t tag) {
  for (const TLV& tlv : tlvs) {
    if (tlv.tag == tag) return &tlv;
  }
  return nullptr;
}

}  // namespace SMPP
