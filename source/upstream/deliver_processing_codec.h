// The pure part of deliver_sm processing: the body read in place, the
// receipt it carries (text plus TLV overrides), the text of an MO, and the
// deliver_sm_resp body. Bytes come from an SMSC, so nothing here trusts a
// length it has not checked; nothing logs, allocates per field or keeps state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "smpp/sm_view.h"
#include "upstream/receipt_text.h"

namespace SMPP {

// Private tag an SMSC may put on an MO; its value is echoed in the
// deliver_sm_resp.
constexpr uint16_t kTagMOCorrelation = 0x1801;

constexpr uint8_t kDataCodingUCS2 = 0x08;

// A deliver_sm read in place has the layout of a submit_sm.
using DeliverSMView = SMView;

// Reads a deliver_sm body with the rules of a submit_sm body (readSMView).
bool decodeDeliverSM(const uint8_t* body, size_t bodyLength, DeliverSMView& out);

// What a receipt says once its text and TLVs are read.
struct Receipt {
  std::string messageId;
  uint8_t state = 0;
  int32_t error = 0;
  // The "done date" word as far as the scan read it; a view into the body.
  std::string_view doneDate;
};

// The receipt of a decoded deliver_sm: the text scanned (all five values
// read: id, stat and err count; otherwise the id stays empty, the error 0
// and the state comes from the word search), then the TLVs in order:
// receipted_message_id replaces the id (one final NUL dropped), message_state
// the state (its first octet), network_error_code of 3 octets whose first is
// 3 the error (second * 256 + third). out.messageId keeps its storage.
void readReceipt(const DeliverSMView& pdu, Receipt& out);

// The text an MO is routed by: short_message without its user data header
// when UDHI is set (empty when the header claims more octets than there
// are), UCS-2 (big-endian, surrogate pairs joined, anything unpaired as
// U+FFFD, an odd last octet dropped) turned into UTF-8 for data_coding 8,
// and otherwise the octets as they are. out keeps its storage.
void extractMOText(const DeliverSMView& pdu, std::string& out);

// Appends the UTF-8 form of big-endian UCS-2 octets to out.
void appendUCS2AsUTF8(std::span<const uint8_t> ucs2, std::string& out);

// Body of a deliver_sm_resp: an empty message_id, followed by the echo TLV
// when one is given. out must hold 5 + 65535 octets; returns the length.
size_t buildDeliverSMResp(uint8_t* out, const TLVView* echo);
constexpr size_t kDeliverSMRespMaxBody = 5 + 65535;

}  // namespace SMPP
