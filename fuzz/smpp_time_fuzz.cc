// The SMPP time parsers against the C library's sscanf and timegm, and the
// formatter against the parser.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "smpp/smpp_time.h"

namespace {

int64_t libcAbsolute(const char* text) {
  int yy = 0, mon = 0, dd = 0, hh = 0, mm = 0, ss = 0, nn = 0;
  char p = 0;
  if (std::sscanf(text, "%02d%02d%02d%02d%02d%02d%*1d%02d%c", &yy, &mon, &dd, &hh, &mm, &ss, &nn,
                  &p) < 8) {
    return 0;
  }
  struct tm t = {};
  t.tm_year = (yy < 70 ? 2000 + yy : 1900 + yy) - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = dd;
  t.tm_hour = hh;
  t.tm_min = mm;
  t.tm_sec = ss;
  int64_t seconds = timegm(&t);
  if (p == '+') seconds -= nn * 900;
  if (p == '-') seconds += nn * 900;
  return seconds;
}

int64_t libcRelative(const char* text) {
  int dd = 0, hh = 0, mm = 0, ss = 0;
  if (std::sscanf(text, "%*02d%*02d%02d%02d%02d%02d%*1d%*02d%*c", &dd, &hh, &mm, &ss) < 4) return 0;
  return ((int64_t(dd) * 24 + hh) * 60 + mm) * 60 + ss;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (SMPP::parseAbsoluteTime(text) != libcAbsolute(text.c_str())) std::abort();
  if (SMPP::parseRelativeTime(text) != libcRelative(text.c_str())) std::abort();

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
