/*
 * Holds the pure rules over a record: the shape it is stored in, follows from the mode and from
 * what the record holds. Addresses are masked, and nanosecond times become UTC text through a
 * per-thread cache of the last second formatted. The concatenation fields come from a submission's
 * user data header, or else from its SAR TLVs.
 */
#include "cdr/cdr_record.h"

#include <algorithm>
#include <ctime>

namespace {

constexpr uint16_t kTagSarMsgRefNum = 0x020C;
constexpr uint16_t kTagSarTotalSegments = 0x020E;
constexpr uint16_t kTagSarSegmentSeqnum = 0x020F;
constexpr uint8_t kIEConcatenation8 = 0x00;

// The first 8-bit concatenation element of the user data header. The header
// length octet may claim more than the message holds: read what is there.
bool readUDHConcatenation(std::span<const uint8_t> sm, CDRRecord& record) {
  // An empty message or a header length octet of 0 means there is no header to walk.
  if (sm.empty() || sm[0] == 0) return false;
  // The walk ends at the header's claimed end or at the message end, whichever comes first: a
  // length octet of 5 in a 4-octet message gives end 4.
  const size_t end = std::min<size_t>(sm.size(), size_t(1) + sm[0]);
  size_t pos = 1;
  while (pos + 2 <= end) {
    const uint8_t id = sm[pos];
    const uint8_t length = sm[pos + 1];
    pos += 2;
    // Any other element, or one too short, is stepped over by its own length octet; a length that
    // runs past end simply ends the loop.
    if (id == kIEConcatenation8 && length >= 3 && pos + 3 <= end) {
      record.concatRef = sm[pos];
      record.concatTotal = sm[pos + 1];
      record.concatPart = sm[pos + 2];
      record.isConcatenated = true;
      return true;
    }
    pos += length;
  }
  return false;
}

}  // namespace

CDRShape shapeOf(const CDRRecord& record, int mode) {
  // A record with neither an id nor a refusal is Initial in any mode, so an MO or a record stored
  // before its answer never reaches the mode test.
  if (record.messageId.empty() && record.submitStatus == 0) return CDRShape::Initial;
  if (mode == CDR_CORRELATE) {
    return record.submitStatus != 0 ? CDRShape::Refused : CDRShape::Full;
  }
  return record.deliveryStatus != 0 ? CDRShape::Receipt : CDRShape::Submit;
}

void anonymiseAddress(std::string& address) {
  // Addresses of four characters or fewer stay as they are; "447700900001" becomes "4477********".
  for (size_t i = 4; i < address.size(); ++i) address[i] = '*';
}

void appendISO8601(std::string& out, uint64_t timeNs) {
  // The records of a batch share few seconds: the text of the last one is
  // kept per thread instead of formatting every time anew.
  thread_local time_t lastSeconds = -1;
  // Per thread, so concurrent callers never share the buffer; the cached text stands until a time
  // in another whole second arrives.
  thread_local char text[32];
  thread_local size_t length = 0;
  const time_t seconds = static_cast<time_t>(timeNs / 1000000000ULL);
  if (seconds != lastSeconds) {
    struct tm tm {};
    gmtime_r(&seconds, &tm);
    length = strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    lastSeconds = seconds;
  }
  out.append(text, length);
}

std::string iso8601(uint64_t timeNs) {
  std::string out;
  appendISO8601(out, timeNs);
  return out;
}

void fillConcatenation(const SMPP::SMView& submit, CDRRecord& record) {
  record.isConcatenated = false;
  record.concatRef = 0;
  record.concatTotal = 0;
  record.concatPart = 0;
  // The UDH path wins only when it finds the element; with the indicator set but no such element,
  // the SAR TLVs are still read.
  if ((submit.esm_class & SMPP::kEsmClassUDHI) != 0 && readUDHConcatenation(submit.short_message, record)) {
    return;
  }
  // Without SAR TLVs these defaults give total 1 and part 1, which is not concatenated.
  uint8_t total = 1;
  uint8_t part = 1;
  uint8_t reference = 0;
  SMPP::TLVCursor cursor(submit.tlvs);
  SMPP::TLVView tlv;
  while (cursor.next(tlv)) {
    switch (tlv.tag) {
      case kTagSarTotalSegments:
        // A value of the wrong length gives 0, and as 0 is not 1 the record is then marked
        // concatenated.
        total = tlv.value.size() == 1 ? tlv.value[0] : 0;
        break;
      case kTagSarSegmentSeqnum:
        part = tlv.value.size() == 1 ? tlv.value[0] : 0;
        break;
      case kTagSarMsgRefNum:
        reference = tlv.value.empty() ? 0 : tlv.value[0];
        break;
      default:
        break;
    }
  }
  record.isConcatenated = total != 1;
  record.concatRef = reference;
  record.concatTotal = total;
  record.concatPart = part;
}
