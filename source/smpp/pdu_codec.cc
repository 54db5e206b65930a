/*
 * Decodes received submit_sm, data_sm and bind bodies and builds outgoing bodies through one
 * bounded writer over the caller's buffer. Builders push fields into a BodyWriter in PDU order,
 * and most answer its length only when no write was refused, so one check at the end covers every
 * field and 0 means no usable body. Submissions are read as an SMView, resolveSubmitTimes turns
 * their time texts into microseconds, and recordOf copies the view into an owned T_SubmitSM.
 * Upstream bodies come from such a record (encodeSubmitSM) or straight from the received bytes
 * (forwardSubmitSM), both writing times through writeTimes.
 */
#include "smpp/pdu_codec.h"

#include <cstring>

namespace SMPP {

namespace {

// Bounded writer over a caller's buffer: once a write does not fit, every
// later write is refused and ok() stays false, so builders check once at the
// end.
class BodyWriter {
 public:
  BodyWriter(uint8_t* out, size_t capacity) : out_(out), capacity_(capacity) {}

  bool ok() const { return !failed_; }
  size_t length() const { return length_; }
  size_t room() const { return failed_ ? 0 : capacity_ - length_; }

  void octet(uint8_t value) {
    if (reserve(1)) out_[length_++] = value;
  }
  void u16(uint16_t value) {
    if (!reserve(2)) return;
    writeU16(out_ + length_, value);
    length_ += 2;
  }
  void bytes(const void* data, size_t size) {
    if (!reserve(size)) return;
    if (size > 0) std::memcpy(out_ + length_, data, size);
    length_ += size;
  }
  // The text up to its first NUL, then a NUL.
  void cstring(std::string_view text) {
    // Unlike field(), a NUL inside the text silently ends it instead of failing: "ab\0cd" goes out
    // as 'a', 'b', NUL.
    text = untilNul(text);
    bytes(text.data(), text.size());
    octet(0);
  }
  // A field with a fixed maximum (NUL counted): refused, not cut, when the
  // text does not fit or holds a NUL, since a cut address or id would send
  // the message somewhere else.
  void field(std::string_view text, size_t maxSize) {
    // maxSize counts the NUL, so with kMaxAddress 21 a 20-character address is written and a
    // 21-character one fails the whole body.
    if (text.size() >= maxSize || text.find('\0') != std::string_view::npos) {
      failed_ = true;
      return;
    }
    bytes(text.data(), text.size());
    octet(0);
  }
  void tlv(uint16_t tag, const void* value, size_t size) {
    // The value length must fit the 16-bit length field; checking before the header keeps a
    // refused TLV from writing a tag with no length.
    if (size > 0xFFFF) {
      failed_ = true;
      return;
    }
    u16(tag);
    u16(uint16_t(size));
    bytes(value, size);
  }
  void fail() { failed_ = true; }

  static std::string_view untilNul(std::string_view text) {
    size_t nul = text.find('\0');
    return nul == std::string_view::npos ? text : text.substr(0, nul);
  }

 private:
  bool reserve(size_t size) {
    // Compared as remaining room, not length_ + size, so a huge size cannot wrap around and pass;
    // the failure is sticky, so a smaller later write cannot follow a refused one and leave a gap.
    if (failed_ || capacity_ - length_ < size) {
      failed_ = true;
      return false;
    }
    return true;
  }

  uint8_t* out_;
  size_t capacity_;
  size_t length_ = 0;
  bool failed_ = false;
};


bool readString(const uint8_t* body, size_t bodyLength, size_t& position, std::string& out,
                size_t maxSize) {
  std::string_view view;
  if (!readCStringView(body, bodyLength, position, view, maxSize)) return false;
  out.assign(view.data(), view.size());
  return true;
}

// Microseconds of an SMPP time text at decode time nowUs; negative results
// (dates before 1970) count as 0.
uint64_t timeFromText(std::string_view text, uint64_t nowUs) {
  int64_t seconds;
  // Relative texts end in 'R' and count from the decode time's whole second; both callers pass
  // only non-empty text, which back() needs.
  if (text.back() == 'R') {
    seconds = int64_t(nowUs / 1000000) + parseRelativeTime(text);
  } else {
    seconds = parseAbsoluteTime(text);
  }
  return seconds > 0 ? uint64_t(seconds) * 1000000 : 0;
}

}  // namespace

bool readCString(const uint8_t* body, size_t bodyLength, size_t& position, std::string& out,
                 size_t maxSize) {
  return readString(body, bodyLength, position, out, maxSize);
}

bool resolveSubmitTimes(const SMView& view, uint64_t nowUs, bool rejectPastTimes,
                        uint32_t& status, uint64_t& scheduleUs, uint64_t& validityUs) {
  // SMPP times carry whole seconds, so "in the past" is judged against the
  // decode time's second: a relative time of zero means now, not a moment ago.
  const uint64_t nowWholeUs = nowUs / 1000000 * 1000000;
  scheduleUs = 0;
  if (!view.schedule_delivery_time.empty()) {
    scheduleUs = timeFromText(view.schedule_delivery_time, nowUs);
    // Example: nowUs 1,700,000,000,750,000 gives nowWholeUs 1,700,000,000,000,000; a relative time
    // of zero resolves to exactly that and is accepted, though it lies 0.75 s before nowUs.
    if (rejectPastTimes && scheduleUs < nowWholeUs) {
      status = ESME_RINVSCHED;
      return false;
    }
  }
  if (view.validity_period.empty()) {
    validityUs = nowUs + kDefaultValidityUs;
  } else {
    validityUs = timeFromText(view.validity_period, nowUs);
    if (rejectPastTimes && validityUs < nowWholeUs) {
      status = ESME_RINVEXPIRY;
      return false;
    }
  }
  return true;
}

void recordOf(const SMView& view, uint64_t scheduleUs, uint64_t validityUs, T_SubmitSM& out) {
  out.service_type.assign(view.service_type);
  out.source_addr_ton = view.source_addr_ton;
  out.source_addr_npi = view.source_addr_npi;
  out.source_addr.assign(view.source_addr);
  out.dest_addr_ton = view.dest_addr_ton;
  out.dest_addr_npi = view.dest_addr_npi;
  out.destination_addr.assign(view.destination_addr);
  out.esm_class = view.esm_class;
  out.protocol_id = view.protocol_id;
  out.priority_flag = view.priority_flag;
  out.schedule_delivery_time = scheduleUs;
  out.validity_period = validityUs;
  out.registered_delivery = view.registered_delivery;
  out.replace_if_present_flag = view.replace_if_present_flag;
  out.data_coding = view.data_coding;
  out.sm_default_msg_id = view.sm_default_msg_id;
  out.short_message.assign(view.short_message.begin(), view.short_message.end());
  // A checked list: this cannot fail.
  parseTLVsInto(view.tlvs.data(), view.tlvs.size(), out.tlvs);
}

bool decodeSubmitSM(uint32_t commandId, const uint8_t* body, size_t bodyLength, T_SubmitSM& out,
                    bool rejectPastTimes, uint32_t& status, uint64_t nowUs) {
  // Tested before status is touched, so a wrong command id leaves status as the caller had it.
  if (commandId != SUBMIT_SM && commandId != DATA_SM) return false;
  // Set before reading so any later false answer carries a reason; resolveSubmitTimes overwrites
  // it only for a refused time.
  status = ESME_RSUBMITFAIL;
  SMView view;
  if (!readSMView(body, bodyLength, commandId == DATA_SM, view)) return false;
  uint64_t scheduleUs = 0;
  uint64_t validityUs = 0;
  const bool timesOk =
      resolveSubmitTimes(view, nowUs, rejectPastTimes, status, scheduleUs, validityUs);
  // Built even when a time was refused, so the caller still has the record to answer or log.
  recordOf(view, scheduleUs, validityUs, out);
  return timesOk;
}

bool decodeBind(const uint8_t* body, size_t bodyLength, T_Bind& out) {
  size_t pos = 0;
  if (!readString(body, bodyLength, pos, out.system_id, kMaxSystemId) ||
      !readString(body, bodyLength, pos, out.password, kMaxPassword) ||
      !readString(body, bodyLength, pos, out.system_type, kMaxSystemType) ||
      !readOctet(body, bodyLength, pos, out.interface_version)) {
    return false;
  }
  // The && chain stops at the first item that does not read, but earlier ones may already have
  // written addr_ton or addr_npi; the reset below keeps a broken tail from leaving half an
  // address.
  out.hasAddress = readOctet(body, bodyLength, pos, out.addr_ton) &&
                   readOctet(body, bodyLength, pos, out.addr_npi) &&
                   readString(body, bodyLength, pos, out.address_range, kMaxAddressRange);
  if (!out.hasAddress) {
    out.addr_ton = 0;
    out.addr_npi = 0;
    out.address_range.clear();
  }
  return true;
}

uint8_t negotiatedInterfaceVersion(uint8_t requested) {
  // Example: 0x33 and 0x50 come back as asked; 0x34, 0x40 or 0x00 all run at 0x34.
  if (requested == kInterfaceVersion33 || requested == kInterfaceVersion50) return requested;
  return kInterfaceVersion34;
}

bool bindVersionAllowed(uint32_t bindCommandId, uint8_t requested) {
  // Transmitter and receiver binds pass at any version; a transceiver bind asking 0x33 is refused,
  // one asking 0x34 or 0x50 passes.
  return bindCommandId != BIND_TRANSCEIVER || requested >= kInterfaceVersion34;
}

size_t buildBindResp(uint8_t* out, uint8_t negotiatedVersion) {
  BodyWriter w(out, kBodyBufferSize);
  w.cstring(kResponseSystemId);
  if (negotiatedVersion != kInterfaceVersion33) w.tlv(kTagScInterfaceVersion, &negotiatedVersion, 1);
  return w.ok() ? w.length() : 0;
}

const char* extendedStatusText(uint32_t status) {
  switch (status >> 16) {
    case 0x1: return "Message content blocked (firewall)";
    case 0x2: return "Not in CUG";
    case 0x3: return "MSISDN blocked (firewall)";
    case 0x4: return "Mobile prefix blocked (firewall)";
    case 0x5: return "No credit on customer account";
    case 0x6: return "Submits disabled for SMPP account";
    default: return "";
  }
}

uint32_t submitRespCommandStatus(uint32_t status) {
  // Example: the extended 0x00050058 becomes 0x58; 0xFFFF and below pass unchanged.
  return status > 0xFFFF ? (status & 0xFFFF) : status;
}

uint32_t submitRespCommandId(uint32_t requestCommandId) {
  return requestCommandId == DATA_SM ? DATA_SM_RESP : SUBMIT_SM_RESP;
}

size_t buildSubmitSMResp(uint8_t* out, bool accepted, std::string_view messageId,
                         const std::vector<std::string>& entityResponses, uint32_t status) {
  BodyWriter w(out, kMaxSubmitRespBody);
  if (!accepted) {
    // A plain rejection has no body; the extended text is sent with its NUL, so an unknown code
    // still sends a one-octet value holding only the NUL.
    if (status <= 0xFFFF) return 0;
    const char* text = extendedStatusText(status);
    w.tlv(kTagAdditionalStatusInfoText, text, std::strlen(text) + 1);
    return w.ok() ? w.length() : 0;
  }
  // The id is never cut short of the buffer: a changed id would not match
  // its receipt later.
  messageId = BodyWriter::untilNul(messageId);
  // room() is kMaxSubmitRespBody here, so only an id of 65536 octets or more is shortened, to room
  // minus one for its NUL.
  if (messageId.size() + 1 > w.room()) messageId = messageId.substr(0, w.room() - 1);
  w.cstring(messageId);
  if (entityResponses.empty() || w.room() < kTLVHeaderLength) return w.length();

  // The TLV header goes out with length 0 first; its length field, two octets after this pointer,
  // is patched once the responses that fit are known.
  uint8_t* header = out + w.length();
  w.u16(kTagEntityResponses);
  w.u16(0);
  size_t valueLength = 0;
  for (const std::string& response : entityResponses) {
    std::string_view text = BodyWriter::untilNul(response);
    // The first response that does not fit ends the list, so later shorter ones are dropped too
    // and the sent ones keep their order.
    if (text.size() + 1 > w.room()) break;
    w.cstring(text);
    valueLength += text.size() + 1;
  }
  // The body is at most 65536 octets, so the value always fits 16 bits.
  writeU16(header + 2, uint16_t(valueLength));
  return w.length();
}

size_t buildQuerySMResp(uint8_t* out, std::string_view messageId, std::string_view finalDate,
                        uint8_t messageState, uint8_t errorCode) {
  BodyWriter w(out, kBodyBufferSize);
  // Cut to field size, not refused: a 70-character id becomes 64 characters plus NUL, 65 octets.
  messageId = BodyWriter::untilNul(messageId).substr(0, kMaxMessageId - 1);
  finalDate = BodyWriter::untilNul(finalDate).substr(0, kMaxTime - 1);
  w.cstring(messageId);
  w.cstring(finalDate);
  w.octet(messageState);
  w.octet(errorCode);
  return w.ok() ? w.length() : 0;
}

size_t buildReceiptDeliverSM(uint8_t* out, const SMView& submit, std::string_view text,
                             std::string_view messageId, uint8_t messageState, uint8_t errorCode,
                             uint8_t interfaceVersion) {
  BodyWriter w(out, kBodyBufferSize);
  w.octet(0);  // service_type ""
  w.octet(submit.dest_addr_ton);
  w.octet(submit.dest_addr_npi);
  // Destination and source are swapped relative to the submission; field() refuses an address of
  // 21 octets or more, which makes the whole build answer 0.
  w.field(submit.destination_addr, kMaxAddress);
  w.octet(submit.source_addr_ton);
  w.octet(submit.source_addr_npi);
  w.field(submit.source_addr, kMaxAddress);
  w.octet(0x04);  // esm_class: delivery receipt
  w.octet(0);     // protocol_id
  w.octet(0);     // priority_flag
  w.octet(0);     // schedule_delivery_time ""
  w.octet(0);     // validity_period ""
  w.octet(0);     // registered_delivery
  w.octet(0);     // replace_if_present_flag
  w.octet(0);     // data_coding
  w.octet(0);     // sm_default_msg_id
  // The NUL after the text is part of the short message.
  text = text.substr(0, kMaxShortMessage - 1);
  // sm_length counts the NUL: a 10-octet text gives 11, and the cut to 254 keeps the largest at
  // 255.
  w.octet(uint8_t(text.size() + 1));
  w.bytes(text.data(), text.size());
  w.octet(0);
  if (interfaceVersion >= kInterfaceVersion34) {
    const uint8_t networkError[3] = {0x03, 0x00, errorCode};
    w.tlv(kTagMessageState, &messageState, 1);
    w.tlv(kTagNetworkErrorCode, networkError, sizeof networkError);
    messageId = BodyWriter::untilNul(messageId);
    // The length field holds the size plus the NUL, so a 65535-octet id would wrap to 0; failing
    // here makes the build answer 0.
    if (messageId.size() >= 0xFFFF) w.fail();
    // Written by hand instead of with tlv() because cstring adds the NUL that the length already
    // counts.
    w.u16(kTagReceiptedMessageId);
    w.u16(uint16_t(messageId.size() + 1));
    w.cstring(messageId);
  }
  return w.ok() ? w.length() : 0;
}

const EncoderSettings& encoderSettings() {
  static const EncoderSettings settings;
  return settings;
}

namespace {

// schedule_delivery_time and validity_period as the SMSC gets them.
void writeTimes(BodyWriter& w, uint64_t scheduleUs, uint64_t validityUs, uint64_t nowUs,
                const EncoderSettings& settings) {
  // One buffer serves both times: each text is copied into the body before the next format
  // overwrites it.
  char timeText[kTimeTextSize];
  w.bytes(timeText, formatAbsoluteTime(timeText, scheduleUs, settings.timeZoneQuarterHours));
  w.octet(0);
  // With relative validity the text is measured from nowUs, so the same record encoded later gets
  // a shorter period.
  const size_t validityLength =
      settings.absoluteValidity
          ? formatAbsoluteTime(timeText, validityUs, settings.timeZoneQuarterHours)
          : formatRelativeTime(timeText, validityUs, nowUs);
  w.bytes(timeText, validityLength);
  w.octet(0);
}

}  // namespace

size_t encodeSubmitSM(const T_SubmitSM& record, bool isDataSM, uint8_t* out, uint64_t nowUs,
                      const EncoderSettings& settings) {
  BodyWriter w(out, kBodyBufferSize);
  w.field(record.service_type, kMaxServiceType);
  w.octet(record.source_addr_ton);
  w.octet(record.source_addr_npi);
  w.field(record.source_addr, kMaxAddress);
  w.octet(record.dest_addr_ton);
  w.octet(record.dest_addr_npi);
  w.field(record.destination_addr, kMaxAddress);
  w.octet(record.esm_class);
  // A data_sm body ends its fixed part at data_coding; protocol_id, priority, times, replace flag
  // and short message do not exist there.
  if (isDataSM) {
    w.octet(record.registered_delivery);
    w.octet(record.data_coding);
    const std::vector<uint8_t>* payload = &record.short_message;
    if (payload->empty()) {
      // A record decoded from a data_sm keeps its text in message_payload.
      if (const TLV* tlv = findTLV(record.tlvs, kTagMessagePayload)) payload = &tlv->value;
    }
    w.tlv(kTagMessagePayload, payload->data(), payload->size());
    return w.ok() ? w.length() : 0;
  }

  w.octet(record.protocol_id);
  w.octet(record.priority_flag);
  writeTimes(w, record.schedule_delivery_time, record.validity_period, nowUs, settings);
  w.octet(record.registered_delivery);
  w.octet(record.replace_if_present_flag);
  w.octet(record.data_coding);
  w.octet(0);  // sm_default_msg_id
  // Failing before the one-octet length is written keeps a truncated sm_length from ever going
  // out; the body answers 0 instead.
  if (record.short_message.size() > kMaxShortMessage) w.fail();
  w.octet(uint8_t(record.short_message.size()));
  w.bytes(record.short_message.data(), record.short_message.size());
  for (const TLV& tlv : record.tlvs) w.tlv(tlv.tag, tlv.value.data(), tlv.value.size());
  return w.ok() ? w.length() : 0;
}

size_t forwardSubmitSM(const SMView& view, uint64_t scheduleUs, uint64_t validityUs, uint8_t* out,
                       uint64_t nowUs, const EncoderSettings& settings) {
  BodyWriter w(out, kBodyBufferSize);
  // headLength octets of the received body, service_type through esm_class, are copied unchanged,
  // so their fields are not checked again against their maximum sizes.
  w.bytes(view.body.data(), view.headLength);
  w.octet(view.protocol_id);
  w.octet(view.priority_flag);
  writeTimes(w, scheduleUs, validityUs, nowUs, settings);
  w.octet(view.registered_delivery);
  w.octet(view.replace_if_present_flag);
  w.octet(view.data_coding);
  w.octet(0);  // sm_default_msg_id
  w.octet(uint8_t(view.short_message.size()));
  w.bytes(view.short_message.data(), view.short_message.size());
  // The received TLVs go as raw bytes in their received order, without being parsed.
  w.bytes(view.tlvs.data(), view.tlvs.size());
  return w.ok() ? w.length() : 0;
}

}  // namespace SMPP
