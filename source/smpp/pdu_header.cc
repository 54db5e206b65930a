/*
 * Implements the SMPP header helpers: extractFrame decodes the four big-endian header words at the
 * start of a receive buffer and decides whether a whole PDU is present, and encodeHeader writes
 * the same layout back. commandName, statusName and formatPDUTrace turn header values into trace
 * text. Every function is stateless and works only on the buffers and header passed in.
 */
#include "smpp/pdu_header.h"

#include <cstdio>

namespace SMPP {

FrameResult extractFrame(const uint8_t* data, size_t length, PDUHeader& header) {
  // With fewer than 16 octets the header is left untouched, so 15 buffered octets give NeedMore
  // whatever they contain.
  if (length < kHeaderLength) return FrameResult::NeedMore;
  // All four fields are decoded before validation, so on Invalid the header still carries the
  // offending command_length for the caller's log line.
  header.commandLength = readU32(data);
  header.commandId = readU32(data + 4);
  header.commandStatus = readU32(data + 8);
  header.sequenceNumber = readU32(data + 12);
  // A length below the header would make us consume a wrong number of octets
  // and lose the frame boundary; treat it like an oversized PDU.
  if (header.commandLength < kHeaderLength || header.commandLength > kMaxPDULength) {
    return FrameResult::Invalid;
  }
  // Tested only after the bounds check, so an announced length of 70000 is rejected at once
  // instead of waiting for more octets; with 16 buffered and commandLength 20 the answer is
  // NeedMore.
  if (length < header.commandLength) return FrameResult::NeedMore;
  return FrameResult::Ok;
}

void encodeHeader(uint8_t* out, uint32_t bodyLength, uint32_t commandId, uint32_t status,
                  uint32_t sequence) {
  // The wire length counts the header too: a 4-octet body is written as command_length 20.
  writeU32(out, bodyLength + kHeaderLength);
  writeU32(out + 4, commandId);
  writeU32(out + 8, status);
  writeU32(out + 12, sequence);
}

// Maps each CommandId enumerator to its trace name; any other value, such as OUTBIND or
// ALERT_NOTIFICATION with the response bit set, gives an empty string.
const char* commandName(uint32_t commandId) {
  switch (commandId) {
    case BIND_RECEIVER: return "BindReceiver";
    case BIND_TRANSMITTER: return "BindTransmitter";
    case QUERY_SM: return "QuerySM";
    case SUBMIT_SM: return "SubmitSM";
    case DELIVER_SM: return "DeliverSM";
    case UNBIND: return "Unbind";
    case REPLACE_SM: return "ReplaceSM";
    case CANCEL_SM: return "CancelSM";
    case BIND_TRANSCEIVER: return "BindTransceiver";
    case OUTBIND: return "Outbind";
    case ENQUIRE_LINK: return "EnquireLink";
    case SUBMIT_MULTI: return "SubmitMulti";
    case ALERT_NOTIFICATION: return "AlertNotification";
    case DATA_SM: return "DataSM";
    case BROADCAST_SM: return "BroadcastSM";
    case QUERY_BROADCAST_SM: return "QueryBroadcastSM";
    case CANCEL_BROADCAST_SM: return "CancelBroadcastSM";
    case GENERIC_NACK: return "GenericNack";
    case BIND_RECEIVER_RESP: return "BindReceiverResp";
    case BIND_TRANSMITTER_RESP: return "BindTransmitterResp";
    case QUERY_SM_RESP: return "QuerySMResp";
    case SUBMIT_SM_RESP: return "SubmitSMResp";
    case DELIVER_SM_RESP: return "DeliverSMResp";
    case UNBIND_RESP: return "UnbindResp";
    case REPLACE_SM_RESP: return "ReplaceSMResp";
    case CANCEL_SM_RESP: return "CancelSMResp";
    case BIND_TRANSCEIVER_RESP: return "BindTransceiverResp";
    case ENQUIRE_LINK_RESP: return "EnquireLinkResp";
    case SUBMIT_MULTI_RESP: return "SubmitMultiResp";
    case DATA_SM_RESP: return "DataSMResp";
    case BROADCAST_SM_RESP: return "BroadcastSMResp";
    case QUERY_BROADCAST_SM_RESP: return "QueryBroadcastSMResp";
    case CANCEL_BROADCAST_SM_RESP: return "CancelBroadcastSMResp";
    default: return "";
  }
}

// Only the first four status codes are named; ESME_RTHROTTLED and every other status yield "" and
// appear as a blank last field.
const char* statusName(uint32_t status) {
  switch (status) {
    case ESME_ROK: return "ESME_ROK";
    case ESME_RINVCMDID: return "ESME_RINVCMDID";
    case ESME_RINVBNDSTS: return "ESME_RINVBNDSTS";
    case ESME_RALYBND: return "ESME_RALYBND";
    default: return "";
  }
}

int formatPDUTrace(char* out, size_t size, uint32_t lengthValue, uint32_t commandId,
                   uint32_t status, uint32_t sequence) {
  // The field widths are minimums, so a sequence of 0x12345 prints all five digits. The result is
  // snprintf's count, which exceeds size when the text was cut short.
  return snprintf(out, size, "0x%04x 0x%08x 0x%04x 0x%04x %s %s", lengthValue, commandId, status,
                  sequence, commandName(commandId), statusName(status));
}

}  // namespace SMPP
