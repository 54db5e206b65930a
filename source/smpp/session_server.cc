// Server side of an SMPP connection: the request dispatch of run.
#include <cstring>
#include <string>

#include "smpp/session.h"

using namespace SMPP;

namespace {

// C-octet string of at most maxSize octets including its NUL, read from
// position; position moves past the NUL. Fails when no NUL lies within
// maxSize octets or before the end of the body.
bool readCString(const uint8_t* body, size_t bodyLength, size_t& position, std::string& out,
                 size_t maxSize) {
  if (position >= bodyLength) return false;
  size_t limit = bodyLength - position < maxSize ? bodyLength - position : maxSize;
  const void* nul = std::memchr(body + position, 0, limit);
  if (nul == nullptr) return false;
  size_t n = static_cast<size_t>(static_cast<const uint8_t*>(nul) - (body + position));
  out.assign(reinterpret_cast<const char*>(body + position), n);
  position += n + 1;
  return true;
}

constexpr size_t kBindSystemIdMax = 16;
constexpr size_t kBindPasswordMax = 9;
constexpr size_t kBindSystemTypeMax = 13;
constexpr size_t kMessageIdMax = 65;
constexpr size_t kServiceTypeMax = 6;
constexpr uint16_t kTagScInterfaceVersion = 0x0210;

bool sendsAllowed(uint32_t bindState) {
  return bindState == kBoundTransceiver || bindState == kBoundTransmitter;
}

}  // namespace

SMPPSessionServer::SMPPSessionServer(Clock& clock, int fd, bool ownsFd, bool trace)
    : SMPPSession(clock, fd, ownsFd, trace) {}

// Reads once from the socket, then answers every complete PDU buffered.
// Reading only once per call bounds the work one peer can cause per wake-up;
// whatever is still in the kernel wakes the loop again.
bool SMPPSessionServer::run() {
  uint64_t now = clock_.nowUs();
  if (closingTimeUs_ != 0 && now >= closingTimeUs_) {
    logCommand(*this, "((closingTime!=0)&&( now>=closingTime ))", "D-");
    return true;
  }
  if (isDead() || fd_ == -1) return true;

  bool readDone = false;
  bool bindRejected = false;
  for (;;) {
    if (!extractPDU()) {
      if (readDone || isDead()) break;
      readDone = true;
      fillReceiveBuffer();
      if (!extractPDU()) break;
    }
    notePDUReceived(now);
    if (isDead()) {
      logApplication(INFO, this, component_, "run", "Socket is dead");
      return true;
    }
    if (!dispatch(now, bindRejected)) return false;
  }
  return isDead() || fd_ == -1;
}

void SMPPSessionServer::answer(uint32_t status, const uint8_t* body, uint32_t bodyLength) {
  sendPDU(header_.sequenceNumber, header_.commandId | kResponseBit, status, body, bodyLength);
}

bool SMPPSessionServer::dispatch(uint64_t nowUs, bool& bindRejected) {
  uint32_t state = bindState();
  switch (header_.commandId) {
    case BIND_RECEIVER:
    case BIND_TRANSMITTER:
    case BIND_TRANSCEIVER:
      if (state != kUnbound) {
        answer(ESME_RALYBND);
      } else {
        handleBind(nowUs, bindRejected);
      }
      return true;
    case QUERY_SM:
      if (state == kUnbound) {
        answer(ESME_RINVBNDSTS);
      } else {
        handleQuery();
      }
      return true;
    case SUBMIT_SM:
    case DATA_SM:
      return handleSubmit(nowUs);
    case UNBIND:
      if (state == kUnbound) {
        answer(ESME_RINVBNDSTS);
      } else {
        onUnbind();
        // The trace line of the answer still names the bind it ends.
        answer(ESME_ROK);
        setBindState(kUnbound);
      }
      return true;
    case CANCEL_SM:
      if (state == kUnbound) {
        answer(ESME_RINVBNDSTS);
      } else {
        handleCancel();
      }
      return true;
    case ENQUIRE_LINK:
      answer(ESME_ROK);
      return true;
    case DELIVER_SM_RESP:
      onDeliverSMResp(header_.commandStatus, std::string(), header_.sequenceNumber);
      return true;
    case DATA_SM_RESP:
      onDataSMResp(header_.commandStatus, header_.sequenceNumber);
      return true;
    default:
      // Unknown or unsupported operations get no answer and do not end the session.
      return true;
  }
}

// Bind on an unbound session. Once a bind was refused, further binds in the
// same read burst are refused without asking the authoriser, so a client
// cannot try passwords in bulk within one wake-up.
void SMPPSessionServer::handleBind(uint64_t nowUs, bool& bindRejected) {
  std::string systemId, password, systemType;
  size_t pos = 0;
  const uint32_t length = bodyLength();
  bool decoded = readCString(body_, length, pos, systemId, kBindSystemIdMax) &&
                 readCString(body_, length, pos, password, kBindPasswordMax) &&
                 readCString(body_, length, pos, systemType, kBindSystemTypeMax) && pos < length;
  uint8_t version = decoded ? body_[pos] : 0;
  const uint32_t commandId = header_.commandId;
  if (!decoded || (commandId == BIND_TRANSCEIVER && version < 0x34) || bindRejected) {
    bindRejected = true;
    answer(ESME_RBINDFAIL);
    return;
  }

  std::string responseSystemId = kResponseSystemId;
  int verdict = onBindAuthorisation(nowUs, peerIP_, version, systemId, password, systemType,
                                    commandId, responseSystemId, header_.sequenceNumber);
  if (verdict == 2) return;
  if (verdict != 1) {
    bindRejected = true;
    setBindState(kUnbound);
    answer(ESME_RBINDFAIL);
    return;
  }

  setBindTimeUs(nowUs);
  closingTimeUs_ = 0;
  uint8_t negotiated = (version == 0x33 || version == 0x50) ? version : 0x34;
  setInterfaceVersion(negotiated);
  setSystemId(systemId);
  setBindState(commandId == BIND_TRANSCEIVER  ? kBoundTransceiver
               : commandId == BIND_TRANSMITTER ? kBoundTransmitter
                                               : kBoundReceiver);

  uint8_t out[kMessageIdMax + 8];
  size_t idLength = responseSystemId.size() < kBindSystemIdMax - 1 ? responseSystemId.size()
                                                                   : kBindSystemIdMax - 1;
  std::memcpy(out, responseSystemId.data(), idLength);
  size_t n = idLength;
  out[n++] = 0;
  if (negotiated != 0x33) {
    writeU16(out + n, kTagScInterfaceVersion);
    writeU16(out + n + 2, 1);
    out[n + 4] = negotiated;
    n += 5;
  }
  answer(ESME_ROK, out, static_cast<uint32_t>(n));
}

void SMPPSessionServer::handleQuery() {
  std::string messageId;
  size_t pos = 0;
  QueryAnswer result;
  if (!readCString(body_, bodyLength(), pos, messageId, kMessageIdMax) ||
      !onQuerySM(messageId, result)) {
    answer(ESME_RQUERYFAIL);
    return;
  }
  // message_id, final_date, message_state, error_code
  uint8_t out[kMessageIdMax + 17 + 2];
  size_t idLength = messageId.size();  // below kMessageIdMax: it was decoded with that limit
  size_t dateLength = result.finalDate.size() < 16 ? result.finalDate.size() : 16;
  size_t n = 0;
  std::memcpy(out, messageId.data(), idLength);
  n += idLength;
  out[n++] = 0;
  std::memcpy(out + n, result.finalDate.data(), dateLength);
  n += dateLength;
  out[n++] = 0;
  out[n++] = result.messageState;
  out[n++] = result.errorCode;
  answer(ESME_ROK, out, static_cast<uint32_t>(n));
}

void SMPPSessionServer::handleCancel() {
  std::string serviceType, messageId;
  size_t pos = 0;
  bool ok = readCString(body_, bodyLength(), pos, serviceType, kServiceTypeMax) &&
            readCString(body_, bodyLength(), pos, messageId, kMessageIdMax) &&
            onCancelSM(serviceType, messageId);
  answer(ok ? ESME_ROK : ESME_RCANCELFAIL);
}

// False when reading must stop for this call (data_sm below version 3.4).
bool SMPPSessionServer::handleSubmit(uint64_t nowUs) {
  const uint32_t state = bindState();
  if (!sendsAllowed(state)) {
    onSubmitRejected(systemId_);
    answer(ESME_RINVBNDSTS);
    return true;
  }
  noteSubmitReceived(nowUs);
  if (header_.commandId == DATA_SM && interfaceVersion_ < 0x34) {
    sendPDU(header_.sequenceNumber, GENERIC_NACK, ESME_RINVCMDID, nullptr, 0);
    return false;
  }
  onSubmitPDU(nowUs, header_.commandId, header_.sequenceNumber, body_, bodyLength());
  return true;
}

int SMPPSessionServer::onBindAuthorisation(uint64_t, const std::string&, uint8_t,
                                           const std::string&, const std::string&,
                                           const std::string&, uint32_t, std::string&, uint32_t) {
  return 0;
}

void SMPPSessionServer::onSubmitPDU(uint64_t, uint32_t commandId, uint32_t sequence,
                                    const uint8_t*, uint32_t) {
  sendPDU(sequence, commandId | kResponseBit, ESME_RSUBMITFAIL, nullptr, 0);
}
