#include "downstream/submit_parse.h"


bool parseDestinationNumber(std::string_view destination, uint64_t& number) {
  const char* p = destination.data();
  const char* const end = p + destination.size();
  // Every submission passes here, nearly always with plain digits: up to 19
  // of them cannot overflow.
  {
    const char* const stop = destination.size() < 19 ? end : p + 19;
    uint64_t value = 0;
    const char* q = p;
    for (unsigned digit; q != stop && (digit = unsigned(*q) - '0') < 10; ++q) value = value * 10 + digit;
    if (q != p && (q == end || unsigned(*q) - '0' >= 10)) {
      number = value;
      return true;
    }
  }
  // The general form, as strtoull reads it: blanks, a sign (a minus
  // negates), digits up to the first other character; too large fails.
  while (p != end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v')) ++p;
  bool negative = false;
  if (p != end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  if (p == end || *p < '0' || *p > '9') return false;
  uint64_t value = 0;
  for (; p != end && *p >= '0' && *p <= '9'; ++p) {
    const uint64_t digit = uint64_t(*p - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  number = negative ? 0 - value : value;
  return true;
}

namespace {

constexpr uint8_t kIEConcatenated8Bit = 0x00;

// Walks the information elements of the user data header at the start of
// the short message. True when an element 0x00 with two data octets or more
// was found.
bool udhConcatenation(std::span<const uint8_t> sm, Concatenation& out) {
  if (sm.empty()) return false;
  size_t headerEnd = 1 + static_cast<size_t>(sm[0]);
  if (headerEnd > sm.size()) headerEnd = sm.size();
  size_t pos = 1;
  while (pos + 2 <= headerEnd) {
    uint8_t id = sm[pos];
    size_t length = sm[pos + 1];
    size_t data = pos + 2;
    if (data + length > headerEnd) break;
    if (id == kIEConcatenated8Bit && length >= 2) {
      out.reference = sm[data];
      out.totalParts = sm[data + 1];
      return true;
    }
    pos = data + length;
  }
  return false;
}

}  // namespace

Concatenation concatenationOf(const SMPP::SMView& submit) {
  Concatenation result;
  if ((submit.esm_class & SMPP::kEsmClassUDHI) != 0 &&
      udhConcatenation(submit.short_message, result)) {
    result.concatenated = true;
    return result;
  }
  result.reference = 0;
  result.totalParts = 0;
  bool haveTotal = false;
  SMPP::TLVCursor cursor(submit.tlvs);
  SMPP::TLVView tlv;
  while (cursor.next(tlv)) {
    if (tlv.tag == kTagSarMsgRefNum && !tlv.value.empty()) {
      result.reference = tlv.value.size() >= 2 ? (uint32_t{tlv.value[0]} << 8) | tlv.value[1]
                                               : tlv.value[0];
    } else if (tlv.tag == kTagSarTotalSegments) {
      haveTotal = true;
      result.totalParts = tlv.value.size() == 1 ? tlv.value[0] : 0;
    }
  }
  result.concatenated = haveTotal && result.totalParts != 1;
  return result;
}
