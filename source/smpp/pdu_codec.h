// Body codec of the PDUs the system reads and writes: C-octet strings,
// submit_sm / data_sm and bind decoding, and the bodies it builds (bind_resp,
// submit_sm_resp / data_sm_resp, query_sm_resp, receipt deliver_sm, upstream
// submit_sm / data_sm).
//
// Decoders are pure: bytes in, record out, failure by result. They never read
// outside [body, body + bodyLength) and allocate only for strings, the short
// message and TLV values. Builders write into a caller-provided buffer of
// kBodyBufferSize octets, never allocate, and return the body length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "smpp/pdu_header.h"
#include "smpp/sm_view.h"
#include "smpp/smpp_time.h"
#include "smpp/tlv.h"

namespace SMPP {

// Field sizes, the NUL included.
constexpr size_t kMaxServiceType = 6;
constexpr size_t kMaxAddress = 21;
constexpr size_t kMaxTime = 17;
constexpr size_t kMaxSystemId = 16;
constexpr size_t kMaxPassword = 9;
constexpr size_t kMaxSystemType = 13;
constexpr size_t kMaxAddressRange = 41;
constexpr size_t kMaxMessageId = 65;
constexpr size_t kMaxShortMessage = 255;

// Interface versions recognised in binds.
constexpr uint8_t kInterfaceVersion33 = 0x33;
constexpr uint8_t kInterfaceVersion34 = 0x34;
constexpr uint8_t kInterfaceVersion50 = 0x50;

// Largest submit_sm_resp body: the entity responses are cut to stay within it.
constexpr size_t kMaxSubmitRespBody = 65536;
// An empty validity_period means the decode time plus 24 hours.
constexpr uint64_t kDefaultValidityUs = 86400000000ULL;

// The system_id every bind_resp carries.
constexpr std::string_view kResponseSystemId = "KorvanixSMSC";

struct T_SubmitSM {
  std::string service_type;
  uint8_t source_addr_ton = 0;
  uint8_t source_addr_npi = 0;
  std::string source_addr;
  uint8_t dest_addr_ton = 0;
  uint8_t dest_addr_npi = 0;
  std::string destination_addr;
  uint64_t schedule_delivery_time = 0;  // microseconds since the epoch; 0 = immediate
  uint64_t validity_period = 0;         // microseconds since the epoch
  uint8_t esm_class = 0;
  uint8_t protocol_id = 0;
  uint8_t priority_flag = 0;
  uint8_t registered_delivery = 0;
  uint8_t replace_if_present_flag = 0;
  uint8_t data_coding = 0;
  uint8_t sm_default_msg_id = 0;
  std::vector<uint8_t> short_message;
  std::vector<TLV> tlvs;  // in PDU order
};

struct T_Bind {
  std::string system_id;
  std::string password;
  std::string system_type;
  uint8_t interface_version = 0;
  // Not needed for authorisation. Filled when the body carries them; a body
  // that ends after interface_version (or has a broken tail) still decodes.
  bool hasAddress = false;
  uint8_t addr_ton = 0;
  uint8_t addr_npi = 0;
  std::string address_range;
};

// Reads the C-octet string starting at position into out and moves position
// past its NUL. Refuses (out and position unchanged) when no NUL lies within
// maxSize octets or before bodyLength.
bool readCString(const uint8_t* body, size_t bodyLength, size_t& position, std::string& out,
                 size_t maxSize);
// The same without copying: readCStringView (sm_view.h).

// A received submit_sm or data_sm read in place, with its times resolved
// against the moment it was read. Valid as long as the body it views.
struct SubmitView {
  SMView sm;
  uint64_t scheduleUs = 0;
  uint64_t validityUs = 0;
  uint64_t receivedUs = 0;
};

// The two times of a submission read: schedule_delivery_time (0 when
// empty: immediate) and validity_period (empty: nowUs plus 24 hours), as
// microseconds since the epoch. With rejectPastTimes a time before nowUs
// (whole seconds) fails with ESME_RINVSCHED or ESME_RINVEXPIRY in status.
bool resolveSubmitTimes(const SMView& view, uint64_t nowUs, bool rejectPastTimes,
                        uint32_t& status, uint64_t& scheduleUs, uint64_t& validityUs);

// The owned record of a view, for the paths that keep a submission beyond
// its body (a lookup, the external logic, a receipt made here). Reuses the
// record's storage.
void recordOf(const SMView& view, uint64_t scheduleUs, uint64_t validityUs, T_SubmitSM& out);

// Decodes a submit_sm (SUBMIT_SM) or data_sm (DATA_SM) body. Any other
// command id answers false and leaves status alone. Otherwise status is set to
// ESME_RSUBMITFAIL first; a schedule_delivery_time or validity_period before
// nowUs (whole seconds) with rejectPastTimes fails with ESME_RINVSCHED or
// ESME_RINVEXPIRY. On success out holds the record and the answer is true;
// a body that does not read leaves out as it was, one refused for its times
// holds the record.
bool decodeSubmitSM(uint32_t commandId, const uint8_t* body, size_t bodyLength, T_SubmitSM& out,
                    bool rejectPastTimes, uint32_t& status, uint64_t nowUs);

// Decodes the mandatory part of a bind_transmitter / bind_receiver /
// bind_transceiver body: system_id, password, system_type, interface_version.
bool decodeBind(const uint8_t* body, size_t bodyLength, T_Bind& out);

// The version a successful bind runs at: 0x33 and 0x50 as asked, anything
// else 0x34.
uint8_t negotiatedInterfaceVersion(uint8_t requested);
// A transceiver bind needs at least version 0x34.
bool bindVersionAllowed(uint32_t bindCommandId, uint8_t requested);

// Success body of a bind_resp: system_id "KorvanixSMSC" and, unless the
// negotiated version is 0x33, the sc_interface_version TLV. A rejected bind
// answers with no body.
size_t buildBindResp(uint8_t* out, uint8_t negotiatedVersion);

// Text of an extended status (upper 16 bits of a value above 65535); "" when
// unknown.
const char* extendedStatusText(uint32_t status);
// command_status to send with a submit_sm_resp / data_sm_resp: the lower 16
// bits of an extended status, other values as they are.
uint32_t submitRespCommandStatus(uint32_t status);
uint32_t submitRespCommandId(uint32_t requestCommandId);

// Body of a submit_sm_resp / data_sm_resp.
// accepted: messageId (cut to fit) and, when entityResponses is not empty,
// TLV 0x1400 with each response as a C-octet string; a response that would
// take the body past 65536 octets, and all after it, are left out.
// rejected with status above 65535: the single TLV 0x001D with the text.
// rejected otherwise: no body.
size_t buildSubmitSMResp(uint8_t* out, bool accepted, std::string_view messageId,
                         const std::vector<std::string>& entityResponses, uint32_t status);

// Body of a query_sm_resp: message_id, final_date, message_state, error_code.
// Strings longer than their field (65 and 17 octets with NUL) are cut.
size_t buildQuerySMResp(uint8_t* out, std::string_view messageId, std::string_view finalDate,
                        uint8_t messageState, uint8_t errorCode);

// Body of a receipt deliver_sm generated by the system for a submission:
// addresses swapped, esm_class 0x04, short_message = text and a NUL (text cut
// to 254 octets). From interface version 0x34 on, the TLVs message_state,
// network_error_code (0x03, 0x00, errorCode) and receipted_message_id follow.
size_t buildReceiptDeliverSM(uint8_t* out, const SMView& submit, std::string_view text,
                             std::string_view messageId, uint8_t messageState, uint8_t errorCode,
                             uint8_t interfaceVersion);

// Process-wide settings of the upstream encoder. Nothing in the system
// changes them; they exist for SMSCs that want local or relative times.
struct EncoderSettings {
  int timeZoneQuarterHours = 0;  // offset written into absolute times
  bool absoluteValidity = true;  // false: validity_period written relative to now
};
const EncoderSettings& encoderSettings();

// Body of a submit_sm (isDataSM false) or data_sm sent upstream. Times are
// written as absolute UTC texts ("" for 0). submit_sm carries the short
// message and every TLV of the record; data_sm carries registered_delivery,
// data_coding and one message_payload TLV (the short message, or when that is
// empty the record's own message_payload). Answers 0 when the record does not
// fit its fields (string over its maximum or holding a NUL, short message
// over 255 octets, TLV value over 65535 octets, body over kBodyBufferSize).
size_t encodeSubmitSM(const T_SubmitSM& record, bool isDataSM, uint8_t* out, uint64_t nowUs,
                      const EncoderSettings& settings = encoderSettings());

// The submit_sm sent upstream for a received submit_sm or data_sm, made
// from its body: the octets up to esm_class and the short message with its
// TLVs go as they came; only the times (absolute UTC texts of scheduleUs and
// validityUs) and sm_default_msg_id (0) are written anew. The same bytes as
// encodeSubmitSM of the decoded record, without decoding or encoding the
// rest. Answers 0 when the body would pass kBodyBufferSize.
size_t forwardSubmitSM(const SMView& view, uint64_t scheduleUs, uint64_t validityUs, uint8_t* out,
                       uint64_t nowUs, const EncoderSettings& settings = encoderSettings());

}  // namespace SMPP
