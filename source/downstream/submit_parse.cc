#include "downstream/submit_parse.h"

#include <cerrno>
#include <cstdlib>

bool parseDestinationNumber(const std::string& destination, uint64_t& number) {
  const char* text = destination.c_str();
  // Every submission passes here, nearly always with plain digits: up to 19
  // of them cannot overflow and need none of strtoull's generality (the
  // locale, signs, white space), which costs as much as the rest of routing.
  {
    uint64_t value = 0;
    size_t i = 0;
    while (i < 19 && text[i] >= '0' && text[i] <= '9') value = value * 10 + uint64_t(text[i++] - '0');
    if (i != 0 && !(text[i] >= '0' && text[i] <= '9')) {
      number = value;
      return true;
    }
  }
  const char* p = text;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
  if (*p == '+' || *p == '-') ++p;
  if (*p < '0' || *p > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text, &end, 10);
  if (errno == ERANGE || end == text) return false;
  number = value;
  return true;
}

namespace {

constexpr uint8_t kEsmClassUDHI = 0x40;
constexpr uint8_t kIEConcatenated8Bit = 0x00;

// Walks the information elements of the user data header at the start of
// the short message. True when an element 0x00 with two data octets or more
// was found.
bool udhConcatenation(const std::vector<uint8_t>& sm, Concatenation& out) {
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

Concatenation concatenationOf(const SMPP::T_SubmitSM& submit) {
  Concatenation result;
  if ((submit.esm_class & kEsmClassUDHI) != 0 &&
      udhConcatenation(submit.short_message, result)) {
    result.concatenated = true;
    return result;
  }
  result.reference = 0;
  result.totalParts = 0;
  bool haveTotal = false;
  for (const SMPP::TLV& tlv : submit.tlvs) {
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
