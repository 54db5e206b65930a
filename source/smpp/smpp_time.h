// SMPP time texts. Absolute: "YYMMDDhhmmsstnnp" (t tenths, nn quarter hours
// of offset from UTC, p "+", "-"). Relative: "YYMMDDhhmmsst00R".
// Pure functions: no time zone database, no locks, no allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace SMPP {

// 16 characters and the NUL.
constexpr size_t kTimeTextSize = 17;

// Seconds since the epoch (UTC) of an absolute time, read field by field like
// sscanf with "%02d%02d%02d%02d%02d%02d%*1d%02d%c" (tenths ignored). Years below
// 70 are 20YY. "+" subtracts nn x 900 s, "-" adds it, any other character
// applies no offset. Out-of-range fields roll over as timegm would.
// 0 when fewer than eight fields convert. May be negative for dates
// before 1970.
int64_t parseAbsoluteTime(std::string_view text);

// Seconds of a relative time read with "%*02d%*02d%02d%02d%02d%02d%*1d%*02d%*c":
// ((DD x 24 + hh) x 60 + mm) x 60 + ss, years and months ignored. 0 when
// fewer than four fields convert. Negative fields give negative results.
int64_t parseRelativeTime(std::string_view text);

// Writes timeUs as "YYMMDDhhmmss0nnp" into out (kTimeTextSize octets),
// shifted by quarterHours x 900 s; nn is |quarterHours| (capped at 99) and p
// is "-" for a negative offset, else "+". A zero time writes the empty text.
// Returns the text length (0 or 16).
size_t formatAbsoluteTime(char* out, uint64_t timeUs, int quarterHours);

// Writes the distance from nowUs to timeUs as "0000DDhhmmss000R" (a time not
// after now gives all zeros; more than 99 days is capped at 99 days 23:59:59
// so that the text keeps its 16 characters). A zero time writes the empty
// text. Returns the text length (0 or 16).
size_t formatRelativeTime(char* out, uint64_t timeUs, uint64_t nowUs);

// Proleptic Gregorian calendar helpers (UTC), exact for any int64 day count.
int64_t daysFromCivil(int64_t year, int64_t month, int64_t day);
void civilFromDays(int64_t days, int64_t& year, int& month, int& day);

}  // namespace SMPP
