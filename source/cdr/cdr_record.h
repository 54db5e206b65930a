// The charging record of one message and the pure rules around it: which
// shape a finished record is stored in, the anonymised copy, the UTC text of
// a time, and the concatenation fields read from a submission.
#pragma once

#include <cstdint>
#include <string>

#include "smpp/pdu_codec.h"

enum CDRMode : int { CDR_NONE = 0, CDR_CORRELATE = 1, CDR_OPERATION = 2 };

// One message's record. Times are nanoseconds since the epoch, 0 when never
// set. The text forms of the times ("...ISO8601" columns) are derived when a
// record is stored, so the message path formats no dates.
struct CDRRecord {
  std::string messageId;
  std::string sourceAddr;
  std::string destAddr;
  uint64_t submitTime = 0;
  uint64_t messageIdTime = 0;
  uint64_t dlrReceivedTime = 0;
  std::string dlrDoneDate;
  uint32_t submitStatus = 0;
  uint64_t deliveryTime = 0;
  uint32_t deliveryStatus = 0;
  uint32_t errorCode = 0;
  std::string esmeId;
  std::string esmeIp;
  uint64_t smscId = 0;
  std::string smscName;
  uint64_t messageLength = 0;
  uint8_t dataCoding = 0;
  uint8_t esmClass = 0;
  uint8_t registeredDelivery = 0;
  bool isConcatenated = false;
  uint8_t concatRef = 0;
  uint8_t concatTotal = 0;
  uint8_t concatPart = 0;
  uint64_t sequence = 0;  // upstream sequence number; not stored
};

// What of a record is stored, decided per record at storage time.
enum class CDRShape { Initial, Refused, Full, Receipt, Submit };

// initial: no message id and no refusal (MO, or stored before any answer);
// CORRELATE: refused when the SMSC refused, else full; OPERATION: receipt
// when it carries a delivery state, else submit.
CDRShape shapeOf(const CDRRecord& record, int mode);

// Every character of an address after the fourth becomes "*".
void anonymiseAddress(std::string& address);

// "%Y-%m-%dT%H:%M:%SZ" of a time in nanoseconds (UTC; 0 is 1970-01-01T00:00:00Z).
void appendISO8601(std::string& out, uint64_t timeNs);
std::string iso8601(uint64_t timeNs);

// Fills isConcatenated, concatRef, concatTotal and concatPart. With the UDH
// indicator (esm_class 0x40) and a non-empty header, the first element 0x00
// gives reference, total and part. Otherwise the SAR TLVs, wherever they
// stand: sar_total_segments and sar_segment_seqnum of length 1 give total
// and part (1 and 1 when absent, 0 when of another length), sar_msg_ref_num
// its first octet as the reference; concatenated when the total is not 1.
// Reads only what the message holds.
void fillConcatenation(const SMPP::SMView& submit, CDRRecord& record);
