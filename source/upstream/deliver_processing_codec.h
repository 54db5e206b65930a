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

#include "upstream/receipt_text.h"

namespace SMPP {

// Private tag an SMSC may put on an MO; its value is echoed in the
// deliver_sm_resp.
constexpr uint16_t kTagMOCorrelation = 0x1801;

// esm_class bits.
constexpr uint8_t kEsmClassReceipt = 0x04;
constexpr uint8_t kEsmClassIntermediate = 0x20;
constexpr uint8_t kEsmClassUDHI = 0x40;
constexpr uint8_t kDataCodingUCS2 = 0x08;

struct TLVView {
  uint16_t tag = 0;
  std::span<const uint8_t> value;
};

// A deliver_sm body read in place: every view points into the body, which
// must outlive the view.
struct DeliverSMView {
  std::string_view service_type;
  uint8_t source_addr_ton = 0;
  uint8_t source_addr_npi = 0;
  std::string_view source_addr;
  uint8_t dest_addr_ton = 0;
  uint8_t dest_addr_npi = 0;
  std::string_view destination_addr;
  uint8_t esm_class = 0;
  uint8_t protocol_id = 0;
  uint8_t priority_flag = 0;
  std::string_view schedule_delivery_time;
  std::string_view validity_period;
  uint8_t registered_delivery = 0;
  uint8_t replace_if_present_flag = 0;
  uint8_t data_coding = 0;
  uint8_t sm_default_msg_id = 0;
  std::span<const uint8_t> short_message;
  // The TLV list, already checked to be well formed.
  std::span<const uint8_t> tlvs;

  bool isReceipt() const { return (esm_class & (kEsmClassReceipt | kEsmClassIntermediate)) != 0; }
};

// Reads a deliver_sm body with the rules of a submit_sm body: each C-octet
// string must end within its field size (NUL included) and within the body,
// short_message is sm_length octets inside the body, and what follows is a
// whole TLV list (or one stray NUL). False on any breach; out is then partly
// filled and must not be used.
bool decodeDeliverSM(const uint8_t* body, size_t bodyLength, DeliverSMView& out);

// Steps through a TLV list that decodeDeliverSM accepted.
class TLVCursor {
 public:
  explicit TLVCursor(std::span<const uint8_t> list) : list_(list) {}
  // False at the end of the list (or at a cut TLV, which a checked list has not).
  bool next(TLVView& out);

 private:
  std::span<const uint8_t> list_;
  size_t pos_ = 0;
};

// First TLV of the tag; false when there is none.
bool findTLV(std::span<const uint8_t> list, uint16_t tag, TLVView& out);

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
