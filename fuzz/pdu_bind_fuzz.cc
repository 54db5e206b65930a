// decodeBind over arbitrary bodies; what decodes must respect the field
// limits and yield a well-formed bind_resp.
#include <cstdint>
#include <cstdlib>

#include "smpp/pdu_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SMPP::T_Bind bind;
  if (!SMPP::decodeBind(data, size, bind)) return 0;
  if (bind.system_id.size() >= SMPP::kMaxSystemId || bind.password.size() >= SMPP::kMaxPassword ||
      bind.system_type.size() >= SMPP::kMaxSystemType ||
      bind.address_range.size() >= SMPP::kMaxAddressRange) {
    std::abort();
  }
  static uint8_t out[SMPP::kBodyBufferSize];
  const uint8_t version = SMPP::negotiatedInterfaceVersion(bind.interface_version);
  const size_t length = SMPP::buildBindResp(out, version);
  const size_t expected = SMPP::kResponseSystemId.size() + 1 + (version == 0x33 ? 0 : 5);
  if (length != expected) std::abort();
  return 0;
}
