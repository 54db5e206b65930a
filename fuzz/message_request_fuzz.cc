// The body of POST /v1/messages: any input is taken whole or refused with
// the member at fault, and what is taken keeps the rules it was read by.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "messaging/message_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  messaging::MessageRequest r;
  messaging::RequestError e;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (!messaging::parseMessageRequest(body, r, e)) {
    if (e.reason.empty()) __builtin_trap();
    return 0;
  }
  if (r.from.empty() || r.from.size() > 20 || r.to.empty() || r.to.size() > messaging::kMaxRecipients) {
    __builtin_trap();
  }
  if (r.encoding == messaging::TextEncoding::Binary) return 0;
  messaging::EncodedText out;
  messaging::encodeText(r.content, r.encoding, 1, 10, out);
  return 0;
}
