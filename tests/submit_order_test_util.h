// Orders as the downstream loop makes them, for the tests of the side that
// owns the binds.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "relay/submit_order.h"
#include "smpp/pdu_codec.h"

namespace ordertest {

// A submission of ESME "esme1" (receipts' key "key1") on session, routed to
// targetSet, with the body encodeSubmitSM gives it.
inline SubmitOrder makeOrder(const std::string& targetSet, uint32_t sequence, uint64_t session = 77,
                             const std::string& destination = "447700900123",
                             const std::string& esme = "esme1", const std::string& key = "key1") {
  static NameTable names;  // the orders of a test point into it, as into the loop's
  SMPP::T_SubmitSM submit;
  submit.source_addr = "Sender";
  submit.destination_addr = destination;
  submit.short_message = {'h', 'i'};
  SubmitOrder o;
  o.sessionId = session;
  o.sequence = sequence;
  o.systemId = names.intern(esme);
  o.esmeKey = names.intern(key);
  o.metricsLabel = o.systemId;
  o.targetSet = names.intern(targetSet);
  std::vector<uint8_t> body(SMPP::kBodyBufferSize);
  const size_t n = SMPP::encodeSubmitSM(submit, false, body.data(), 0);
  o.setBody(body.data(), n);
  return o;
}

}  // namespace ordertest
