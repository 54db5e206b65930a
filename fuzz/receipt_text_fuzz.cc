// Feeds arbitrary bytes to the decoders of an SMSC's deliver_sm: the
// receipt text scan (on the raw bytes), the body decoder, the receipt and MO
// text readers behind it, and the UCS-2 conversion. Every view handed out
// must lie inside the input and within its word bound, and converted text
// must be well-formed UTF-8 of bounded size.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "upstream/deliver_processing_codec.h"
#include "upstream/receipt_text.h"

namespace {

const char* gBegin = nullptr;
const char* gEnd = nullptr;

void checkInside(std::string_view v, size_t bound) {
  if (v.size() > bound) std::abort();
  if (!v.empty() && (v.data() < gBegin || v.data() + v.size() > gEnd)) std::abort();
}

void checkUTF8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<uint8_t>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) std::abort();
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<uint8_t>(s[i + k]) & 0xC0) != 0x80) std::abort();
    }
    i += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  gBegin = reinterpret_cast<const char*>(data);
  gEnd = gBegin + size;
  const std::string_view text(gBegin, size);

  ReceiptText scanned;
  scanReceiptText(text, scanned);
  checkInside(scanned.id, kReceiptIdWordMax);
  checkInside(scanned.submitDate, kReceiptDateWordMax);
  checkInside(scanned.doneDate, kReceiptDateWordMax);
  checkInside(scanned.stat, kReceiptStatWordMax);
  if (scanned.complete && (scanned.id.empty() || scanned.stat.empty())) std::abort();
  if (searchReceiptState(text) > 8 || receiptStateOfWord(scanned.stat) > 8) std::abort();

  std::string utf8;
  SMPP::appendUCS2AsUTF8(std::span<const uint8_t>(data, size), utf8);
  checkUTF8(utf8);
  if (utf8.size() > size / 2 * 3) std::abort();

  SMPP::DeliverSMView pdu;
  if (!SMPP::decodeDeliverSM(data, size, pdu)) return 0;
  checkInside(pdu.service_type, 5);
  checkInside(pdu.source_addr, 20);
  checkInside(pdu.destination_addr, 20);
  checkInside(pdu.schedule_delivery_time, 16);
  checkInside(pdu.validity_period, 16);
  const std::string_view sm(reinterpret_cast<const char*>(pdu.short_message.data()),
                            pdu.short_message.size());
  checkInside(sm, 255);

  SMPP::Receipt receipt;
  SMPP::readReceipt(pdu, receipt);
  checkInside(receipt.doneDate, kReceiptDateWordMax);
  if (receipt.messageId.size() > size) std::abort();

  std::string moText;
  SMPP::extractMOText(pdu, moText);
  if (pdu.data_coding == SMPP::kDataCodingUCS2) {
    checkUTF8(moText);
    if (moText.size() > sm.size() / 2 * 3) std::abort();
  } else if (moText.size() > sm.size()) {
    std::abort();
  }

  // Walking the list the decoder accepted uses it up exactly.
  SMPP::TLVCursor cursor(pdu.tlvs);
  SMPP::TLVView tlv;
  size_t walked = 0;
  while (cursor.next(tlv)) walked += 4 + tlv.value.size();
  if (walked != pdu.tlvs.size()) std::abort();

  static uint8_t response[SMPP::kDeliverSMRespMaxBody];
  if (SMPP::findTLV(pdu.tlvs, SMPP::kTagMOCorrelation, tlv) &&
      SMPP::buildDeliverSMResp(response, &tlv) != 5 + tlv.value.size()) {
    std::abort();
  }
  return 0;
}
