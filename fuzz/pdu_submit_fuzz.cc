// decodeSubmitSM over arbitrary bodies; the first octet chooses submit_sm or
// data_sm and whether past times are refused. A body that decodes is encoded
// again and must decode to the same record, and the body forwarded from its
// view must be the very octets the record encodes to.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "smpp/pdu_codec.h"

namespace {

constexpr uint64_t kNowUs = 1735732800000000ULL;

bool sameContent(const SMPP::T_SubmitSM& a, const SMPP::T_SubmitSM& b) {
  if (a.tlvs.size() != b.tlvs.size()) return false;
  for (size_t i = 0; i < a.tlvs.size(); ++i) {
    if (a.tlvs[i].tag != b.tlvs[i].tag || a.tlvs[i].value != b.tlvs[i].value) return false;
  }
  return a.service_type == b.service_type && a.source_addr_ton == b.source_addr_ton &&
         a.source_addr_npi == b.source_addr_npi && a.source_addr == b.source_addr &&
         a.dest_addr_ton == b.dest_addr_ton && a.dest_addr_npi == b.dest_addr_npi &&
         a.destination_addr == b.destination_addr && a.esm_class == b.esm_class &&
         a.protocol_id == b.protocol_id && a.priority_flag == b.priority_flag &&
         a.registered_delivery == b.registered_delivery &&
         a.replace_if_present_flag == b.replace_if_present_flag && a.data_coding == b.data_coding &&
         a.short_message == b.short_message;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool isDataSM = data[0] & 1;
  const bool rejectPast = data[0] & 2;
  const uint32_t commandId = isDataSM ? SMPP::DATA_SM : SMPP::SUBMIT_SM;
  ++data;
  --size;

  SMPP::T_SubmitSM record;
  uint32_t status = 0;
  if (!SMPP::decodeSubmitSM(commandId, data, size, record, rejectPast, status, kNowUs)) {
    if (status != SMPP::ESME_RSUBMITFAIL && status != SMPP::ESME_RINVSCHED &&
        status != SMPP::ESME_RINVEXPIRY) {
      std::abort();
    }
    return 0;
  }
  if (record.short_message.size() > SMPP::kMaxShortMessage) std::abort();

  // Forwarding from the view writes what encoding the record writes.
  static uint8_t out[SMPP::kBodyBufferSize];
  static uint8_t forwarded[SMPP::kBodyBufferSize];
  SMPP::SMView view;
  if (!SMPP::readSMView(data, size, isDataSM, view)) std::abort();
  size_t length = SMPP::encodeSubmitSM(record, false, out, kNowUs);
  const size_t forwardedLength = SMPP::forwardSubmitSM(view, record.schedule_delivery_time,
                                                       record.validity_period, forwarded, kNowUs);
  if (forwardedLength != length || std::memcmp(out, forwarded, length) != 0) std::abort();
  if (isDataSM) return 0;  // data_sm is re-encoded with a different field set

  // Times are written back as texts and may not survive; the rest must.
  if (length == 0) {
    if (size <= SMPP::kBodyBufferSize - 32) std::abort();  // only oversized inputs may not fit
    return 0;
  }
  SMPP::T_SubmitSM back;
  if (!SMPP::decodeSubmitSM(SMPP::SUBMIT_SM, out, length, back, false, status, kNowUs)) std::abort();
  if (!sameContent(record, back)) std::abort();
  return 0;
}
