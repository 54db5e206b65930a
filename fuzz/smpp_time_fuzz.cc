// The SMPP time parsers against the C library's sscanf and timegm, and the
// formatter against the parser.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "smpp/smpp_time.h"
#include "smpp/smpp_time_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (SMPP::parseAbsoluteTime(text) != SMPP::libcAbsoluteTime(text.c_str())) std::abort();
  if (SMPP::parseRelativeTime(text) != SMPP::libcRelativeTime(text.c_str())) std::abort();

  if (size >= 9) {
    // A time between 1970-01-02 and 2068-12-30 written with an offset of at
    // most 12 hours stays inside the two-digit year window and reads back.
    uint64_t raw;
    std::memcpy(&raw, data, sizeof raw);
    const uint64_t span = 3124137600ULL - 86400 * 2;
    const uint64_t seconds = 86400 + raw % span;
    const int quarters = int(data[8] % 97) - 48;
    char out[SMPP::kTimeTextSize];
    if (SMPP::formatAbsoluteTime(out, seconds * 1000000 + raw % 1000000, quarters) != 16) std::abort();
    if (SMPP::parseAbsoluteTime(out) != int64_t(seconds)) std::abort();
    if (SMPP::formatRelativeTime(out, seconds * 1000000, 86400000000ULL) != 16) std::abort();
  }
  return 0;
}
