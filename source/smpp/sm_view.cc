/*
 * Reads a submit_sm, deliver_sm or data_sm body in place into an SMView, checking every field
 * against the body's bounds as it goes. A single position moves through the fixed fields and then
 * the short_message; whatever follows is the TLV list. readSMView accepts the message only if
 * wellFormedTLVs finds that list whole. TLVCursor and findTLV then walk the accepted list header
 * by header without copying the values.
 */
#include "smpp/sm_view.h"

#include "smpp/pdu_codec.h"
#include "smpp/pdu_header.h"
#include "smpp/tlv.h"

namespace SMPP {

// Hops from header to header; pos never passes list.size(), so the subtractions cannot wrap. An
// empty list is well formed.
bool wellFormedTLVs(std::span<const uint8_t> list) {
  size_t pos = 0;
  while (pos < list.size()) {
    if (list.size() - pos < kTLVHeaderLength) return false;
    const size_t length = readU16(list.data() + pos + 2);
    pos += kTLVHeaderLength;
    // Checked after stepping over the header, so a declared length of 5 with 3 octets left is
    // refused.
    if (list.size() - pos < length) return false;
    pos += length;
  }
  return true;
}

// On failure neither pos_ nor out changes, so every later call at the end also returns false.
bool TLVCursor::next(TLVView& out) {
  if (list_.size() - pos_ < kTLVHeaderLength) return false;
  const uint8_t* p = list_.data() + pos_;
  const size_t length = readU16(p + 2);
  // Checked before out is written, so a cut TLV leaves out holding the previous TLV.
  if (list_.size() - pos_ - kTLVHeaderLength < length) return false;
  out.tag = readU16(p);
  out.value = std::span<const uint8_t>(p + kTLVHeaderLength, length);
  pos_ += kTLVHeaderLength + length;
  return true;
}

// The first match wins and later duplicates are ignored; on a miss out is left untouched.
bool findTLV(std::span<const uint8_t> list, uint16_t tag, TLVView& out) {
  TLVCursor cursor(list);
  TLVView tlv;
  while (cursor.next(tlv)) {
    if (tlv.tag == tag) {
      out = tlv;
      return true;
    }
  }
  return false;
}

bool readSMView(const uint8_t* body, size_t bodyLength, bool dataSM, SMView& out) {
  out.body = std::span<const uint8_t>(body, bodyLength);
  out.dataSM = dataSM;
  size_t pos = 0;
  if (!readCStringView(body, bodyLength, pos, out.service_type, kMaxServiceType) ||
      !readOctet(body, bodyLength, pos, out.source_addr_ton) ||
      !readOctet(body, bodyLength, pos, out.source_addr_npi) ||
      !readCStringView(body, bodyLength, pos, out.source_addr, kMaxAddress) ||
      !readOctet(body, bodyLength, pos, out.dest_addr_ton) ||
      !readOctet(body, bodyLength, pos, out.dest_addr_npi) ||
      !readCStringView(body, bodyLength, pos, out.destination_addr, kMaxAddress) ||
      !readOctet(body, bodyLength, pos, out.esm_class)) {
    return false;
  }
  // The position just after esm_class, which is the same for both layouts because they share this
  // prefix.
  out.headLength = pos;
  if (dataSM) {
    // data_sm has none of the submit fields; clearing them keeps stale values from a reused out.
    out.protocol_id = 0;
    out.priority_flag = 0;
    out.schedule_delivery_time = {};
    out.validity_period = {};
    out.replace_if_present_flag = 0;
    out.sm_default_msg_id = 0;
    out.short_message = {};
    if (!readOctet(body, bodyLength, pos, out.registered_delivery) ||
        !readOctet(body, bodyLength, pos, out.data_coding)) {
      return false;
    }
  } else {
    uint8_t smLength = 0;
    // pos cannot exceed bodyLength after the reads, so the sm_length test cannot wrap; sm_length
    // 10 with 6 octets left is refused.
    if (!readOctet(body, bodyLength, pos, out.protocol_id) ||
        !readOctet(body, bodyLength, pos, out.priority_flag) ||
        !readCStringView(body, bodyLength, pos, out.schedule_delivery_time, kMaxTime) ||
        !readCStringView(body, bodyLength, pos, out.validity_period, kMaxTime) ||
        !readOctet(body, bodyLength, pos, out.registered_delivery) ||
        !readOctet(body, bodyLength, pos, out.replace_if_present_flag) ||
        !readOctet(body, bodyLength, pos, out.data_coding) ||
        !readOctet(body, bodyLength, pos, out.sm_default_msg_id) ||
        !readOctet(body, bodyLength, pos, smLength) || bodyLength - pos < smLength) {
      return false;
    }
    out.short_message = std::span<const uint8_t>(body + pos, smLength);
    pos += smLength;
  }
  // rest may be 0, giving an empty list, which is accepted.
  const size_t rest = bodyLength - pos;
  // Some peers end the body with one stray NUL; that one is no TLV list.
  if (rest == 1 && body[pos] == 0) {
    out.tlvs = {};
    return true;
  }
  out.tlvs = std::span<const uint8_t>(body + pos, rest);
  return wellFormedTLVs(out.tlvs);
}

}  // namespace SMPP
