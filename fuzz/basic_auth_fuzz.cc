// The Authorization header of the messaging listener: any value is read
// whole or refused, and what is read has an id.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "messaging/basic_auth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string id, password;
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  if (messaging::parseBasicCredentials(value, id, password) && id.empty()) __builtin_trap();
  return 0;
}
