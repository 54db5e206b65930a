// The C library's reading of the SMPP time patterns (sscanf and timegm), the
// oracle that the time tests and the time fuzz target compare the parsers
// with. Header-only and not used by the daemon.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>

namespace SMPP {

inline int64_t libcAbsoluteTime(const char* text) {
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

inline int64_t libcRelativeTime(const char* text) {
  int dd = 0, hh = 0, mm = 0, ss = 0;
  if (std::sscanf(text, "%*02d%*02d%02d%02d%02d%02d%*1d%*02d%*c", &dd, &hh, &mm, &ss) < 4) return 0;
  return ((int64_t(dd) * 24 + hh) * 60 + mm) * 60 + ss;
}

}  // namespace SMPP
