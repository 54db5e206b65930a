/*
 * Reads the parts of an SMPP deliver_sm that upstream processing needs and writes its answer,
 * keeping no state between calls. decodeDeliverSM reads the body in place through the submit_sm
 * reader. readReceipt scans the receipt text and then lets TLVs override what the text gave.
 * extractMOText produces the routing text of an MO, stripping a user data header and turning UCS-2
 * into UTF-8 through appendUTF8. buildDeliverSMResp writes the response body into a caller buffer.
 * Output strings belong to the caller and are reused across calls.
 */
#include "upstream/deliver_processing_codec.h"

#include <cstring>

#include "smpp/pdu_codec.h"
#include "smpp/pdu_header.h"
#include "smpp/tlv.h"

namespace SMPP {

namespace {

// Chooses one to four octets by the code point's range. Callers pass only BMP units or a joined
// surrogate pair, so every value is at most 0x10FFFF and fits the four-octet form. Example: U+20AC
// is 0xE0|2, 0x80|2, 0x80|0x2C, which gives E2 82 AC.
void appendUTF8(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Emitted for any surrogate unit that is not the first half of a valid pair.
constexpr uint32_t kReplacementCharacter = 0xFFFD;

}  // namespace

bool decodeDeliverSM(const uint8_t* body, size_t bodyLength, DeliverSMView& out) {
  return readSMView(body, bodyLength, false, out);
}

void readReceipt(const DeliverSMView& pdu, Receipt& out) {
  const std::string_view text(reinterpret_cast<const char*>(pdu.short_message.data()),
                              pdu.short_message.size());
  ReceiptText scanned;
  scanReceiptText(text, scanned);
  out.doneDate = scanned.doneDate;
  // complete means the scan read every value, id, stat and err included. Otherwise the id is
  // cleared, the error is reset and the state comes from a word search over the whole text.
  // doneDate is copied in both cases, so it can survive an incomplete scan.
  if (scanned.complete) {
    out.messageId.assign(scanned.id);
    out.state = receiptStateOfWord(scanned.stat);
    out.error = scanned.error;
  } else {
    out.messageId.clear();
    out.state = searchReceiptState(text);
    out.error = 0;
  }

  TLVCursor cursor(pdu.tlvs);
  TLVView tlv;
  // TLVs are applied in body order, so a later TLV with the same tag overwrites an earlier one.
  while (cursor.next(tlv)) {
    switch (tlv.tag) {
      case kTagReceiptedMessageId: {
        size_t n = tlv.value.size();
        // Drops one trailing NUL only. An id sent without a NUL is taken whole.
        if (n > 0 && tlv.value[n - 1] == 0) --n;
        out.messageId.assign(reinterpret_cast<const char*>(tlv.value.data()), n);
        break;
      }
      case kTagMessageState:
        // An empty message_state is ignored, so the state taken from the text stays.
        if (!tlv.value.empty()) out.state = tlv.value[0];
        break;
      case kTagNetworkErrorCode:
        // Only a three-octet value whose first octet is 3 is used. Its last two octets form a
        // big-endian number, so 03 01 02 gives 258. Any other shape leaves the error from the
        // text.
        if (tlv.value.size() == 3 && tlv.value[0] == 3) out.error = tlv.value[1] * 256 + tlv.value[2];
        break;
      default:
        break;
    }
  }
}

void appendUCS2AsUTF8(std::span<const uint8_t> ucs2, std::string& out) {
  // Integer division drops an odd last octet.
  const size_t units = ucs2.size() / 2;
  for (size_t i = 0; i < units; ++i) {
    uint32_t unit = readU16(ucs2.data() + 2 * i);
    // A high surrogate is joined only when a next unit exists and is a low surrogate. Example:
    // D83D then DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is F0 9F 98 80.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units) {
      uint32_t low = readU16(ucs2.data() + 2 * (i + 1));
      if (low >= 0xDC00 && low <= 0xDFFF) {
        appendUTF8(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00), out);
        ++i;
        continue;
      }
    }
    // A lone low surrogate, or a high surrogate not followed by a low one, becomes U+FFFD. In the
    // second case the following unit is then read on its own.
    if (unit >= 0xD800 && unit <= 0xDFFF) unit = kReplacementCharacter;
    appendUTF8(unit, out);
  }
}

void extractMOText(const DeliverSMView& pdu, std::string& out) {
  out.clear();
  std::span<const uint8_t> text = pdu.short_message;
  if ((pdu.esm_class & kEsmClassUDHI) != 0) {
    if (text.empty()) return;
    // The first octet is the header length excluding itself, so that many octets plus one are
    // skipped. Example: {5,0,3,1,2,1,'H','i'} skips 6 octets and leaves "Hi".
    size_t header = size_t(text[0]) + 1;
    // out was already cleared above, so a header longer than the message yields empty text.
    if (header > text.size()) return;
    text = text.subspan(header);
  }
  if (pdu.data_coding == kDataCodingUCS2) {
    appendUCS2AsUTF8(text, out);
  } else {
    out.assign(reinterpret_cast<const char*>(text.data()), text.size());
  }
}

size_t buildDeliverSMResp(uint8_t* out, const TLVView* echo) {
  out[0] = 0;
  if (echo == nullptr) return 1;
  // The length field has 16 bits, so the value is clamped to 65535. This is why out must hold
  // kDeliverSMRespMaxBody octets.
  size_t length = echo->value.size() > 0xFFFF ? 0xFFFF : echo->value.size();
  writeU16(out + 1, echo->tag);
  writeU16(out + 3, static_cast<uint16_t>(length));
  if (length > 0) std::memcpy(out + 5, echo->value.data(), length);
  // The body is the NUL of the empty message_id, then the tag (2 octets), the length (2) and the
  // value. A 4-octet value gives 9 octets.
  return 5 + length;
}

}  // namespace SMPP
