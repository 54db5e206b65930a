#include "state/state_store.h"

#include "smpp/session.h"

void sendHeldReply(const std::shared_ptr<SMPPSession>& session, uint32_t sequence,
                   uint32_t commandId, uint32_t status, const uint8_t* body, uint32_t length) {
  if (session) session->sendPDU(sequence, commandId, status, body, length);
}

StateStore& nullStateStore() {
  static NullStateStore store;
  return store;
}
