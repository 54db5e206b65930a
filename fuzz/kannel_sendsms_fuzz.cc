// The query of /cgi-bin/sendsms: any input is read or answered as Kannel
// would, and a dlr-url with any escapes is filled without fault.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "messaging/kannel_sendsms.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view query(reinterpret_cast<const char*>(data), size);
  messaging::SendsmsRequest r;
  messaging::SendsmsAnswer a{};
  if (!messaging::parseSendsms(query, r, a)) {
    if (a.body == nullptr || a.status < 400) __builtin_trap();
  } else if (r.to.empty() || r.username.empty()) {
    __builtin_trap();
  }
  messaging::DlrEvent e;
  e.smscAnswer = std::string(query.substr(0, 64));
  messaging::fillDlrUrl(query, e);
  return 0;
}
