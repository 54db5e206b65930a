#include "smpp/tlv.h"

#include "smpp/pdu_header.h"

namespace SMPP {

bool parseTLVs(const uint8_t* bytes, size_t length, std::vector<TLV>& out) {
  size_t position = 0;
  while (position < length) {
    if (length - position < kTLVHeaderLength) return false;
    uint16_t tag = readU16(bytes + position);
    uint16_t valueLength = readU16(bytes + position + 2);
    position += kTLVHeaderLength;
    if (length - position < valueLength) return false;
    TLV& tlv = out.emplace_back();
    tlv.tag = tag;
    tlv.value.assign(bytes + position, bytes + position + valueLength);
    position += valueLength;
  }
  return true;
}

const TLV* findTLV(const std::vector<TLV>& tlvs, uint16_t tag) {
  for (const TLV& tlv : tlvs) {
    if (tlv.tag == tag) return &tlv;
  }
  return nullptr;
}

}  // namespace SMPP
