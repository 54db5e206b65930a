// SMPP wire basics shared by every codec and session: header layout, framing
// limits, command ids and status codes, and the PDU trace text.
#pragma once

#include <cstddef>
#include <cstdint>

namespace SMPP {

constexpr uint32_t kHeaderLength = 16;
// Largest PDU accepted (0x10400 octets, header included).
constexpr uint32_t kMaxPDULength = 66560;
// Body buffer of a session; also the size of every body that is built.
constexpr uint32_t kBodyBufferSize = 66560;
// Receive buffer of a session.
constexpr uint32_t kReceiveBufferSize = 1048576;

constexpr uint32_t kResponseBit = 0x80000000;

enum CommandId : uint32_t {
  BIND_RECEIVER = 0x00000001,
  BIND_TRANSMITTER = 0x00000002,
  QUERY_SM = 0x00000003,
  SUBMIT_SM = 0x00000004,
  DELIVER_SM = 0x00000005,
  UNBIND = 0x00000006,
  REPLACE_SM = 0x00000007,
  CANCEL_SM = 0x00000008,
  BIND_TRANSCEIVER = 0x00000009,
  OUTBIND = 0x0000000B,
  ENQUIRE_LINK = 0x00000015,
  SUBMIT_MULTI = 0x00000021,
  ALERT_NOTIFICATION = 0x00000102,
  DATA_SM = 0x00000103,
  BROADCAST_SM = 0x00000111,
  QUERY_BROADCAST_SM = 0x00000112,
  CANCEL_BROADCAST_SM = 0x00000113,
  GENERIC_NACK = 0x80000000,
  BIND_RECEIVER_RESP = 0x80000001,
  BIND_TRANSMITTER_RESP = 0x80000002,
  QUERY_SM_RESP = 0x80000003,
  SUBMIT_SM_RESP = 0x80000004,
  DELIVER_SM_RESP = 0x80000005,
  UNBIND_RESP = 0x80000006,
  REPLACE_SM_RESP = 0x80000007,
  CANCEL_SM_RESP = 0x80000008,
  BIND_TRANSCEIVER_RESP = 0x80000009,
  ENQUIRE_LINK_RESP = 0x80000015,
  SUBMIT_MULTI_RESP = 0x80000021,
  DATA_SM_RESP = 0x80000103,
  BROADCAST_SM_RESP = 0x80000111,
  QUERY_BROADCAST_SM_RESP = 0x80000112,
  CANCEL_BROADCAST_SM_RESP = 0x80000113,
};

enum CommandStatus : uint32_t {
  ESME_ROK = 0x00000000,
  ESME_RINVCMDID = 0x00000003,
  ESME_RINVBNDSTS = 0x00000004,
  ESME_RALYBND = 0x00000005,
  ESME_RSYSERR = 0x00000008,
  ESME_RINVDSTADR = 0x0000000B,
  ESME_RBINDFAIL = 0x0000000D,
  ESME_RINVPASWD = 0x0000000E,
  ESME_RCANCELFAIL = 0x00000011,
  ESME_RMSGQFUL = 0x00000014,
  ESME_RSUBMITFAIL = 0x00000045,
  ESME_RTHROTTLED = 0x00000058,
  ESME_RINVSCHED = 0x00000061,
  ESME_RINVEXPIRY = 0x00000062,
  ESME_RQUERYFAIL = 0x00000067,
};

// Refusals of Tandrel's own on the internal link of the HTTP door, so that
// its answer can tell them from an SMSC's. They never reach a peer.
enum DoorStatus : uint32_t {
  kDoorStoreUnavailable = 0x00000401,  // the state store takes no changes now
  kDoorNoRoute = 0x00000402,           // no routing rule or target set takes it
  kDoorNoBind = 0x00000404,            // no bind of the target set took it
  // External logic refused it: this bit with the service's own status.
  kDoorRejected = 0x40000000,
};

struct PDUHeader {
  uint32_t commandLength = 0;
  uint32_t commandId = 0;
  uint32_t commandStatus = 0;
  uint32_t sequenceNumber = 0;
  uint32_t bodyLength() const { return commandLength - kHeaderLength; }
};

inline uint32_t readU32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline uint16_t readU16(const uint8_t* p) { return uint16_t((uint16_t(p[0]) << 8) | p[1]); }
inline void writeU32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
inline void writeU16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

enum class FrameResult {
  NeedMore,  // fewer octets buffered than the header or the announced length
  Ok,        // a whole PDU of header.commandLength octets starts at data
  Invalid,   // command_length below 16 or above the limit: the stream is unusable
};

// Looks at the start of a receive buffer. Pure: consumes nothing; on Ok the
// caller takes header.commandLength octets. On Invalid nothing of the stream
// can be trusted any more and the session must be closed.
FrameResult extractFrame(const uint8_t* data, size_t length, PDUHeader& header);

// Writes the 16 header octets for a body of bodyLength octets.
void encodeHeader(uint8_t* out, uint32_t bodyLength, uint32_t commandId, uint32_t status,
                  uint32_t sequence);

// Trace names: "" when unknown (every status but the first four is unnamed).
const char* commandName(uint32_t commandId);
const char* statusName(uint32_t status);

// "0x%04x 0x%08x 0x%04x 0x%04x %s %s": lengthValue is the command_length of a
// received PDU or the body length of a sent one. Returns the text length.
int formatPDUTrace(char* out, size_t size, uint32_t lengthValue, uint32_t commandId,
                   uint32_t status, uint32_t sequence);

}  // namespace SMPP
