#include "smpp/smpp_time.h"

#include <cstdint>
#include <cstring>

namespace SMPP {

namespace {

// The subset of sscanf the SMPP time patterns use, so that a text converts
// exactly as the C library would convert it, without the locale machinery.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {
    // sscanf sees a C string: an embedded NUL ends it.
    size_t nul = text_.find('\0');
    if (nul != std::string_view::npos) text_ = text_.substr(0, nul);
  }

  // "%<width>d": optional white space, optional sign, at least one digit; the
  // width counts the sign and the digits.
  bool integer(int width, int& value) {
    while (position_ < text_.size() && isSpace(text_[position_])) ++position_;
    int used = 0;
    bool negative = false;
    if (position_ < text_.size() && (text_[position_] == '+' || text_[position_] == '-')) {
      negative = text_[position_] == '-';
      ++position_;
      ++used;
    }
    int digits = 0;
    int result = 0;
    while (used < width && position_ < text_.size() && text_[position_] >= '0' &&
           text_[position_] <= '9') {
      result = result * 10 + (text_[position_] - '0');
      ++position_;
      ++used;
      ++digits;
    }
    if (digits == 0) return false;
    value = negative ? -result : result;
    return true;
  }

  // "%c": the next character, white space included.
  bool character(char& value) {
    if (position_ >= text_.size()) return false;
    value = text_[position_++];
    return true;
  }

 private:
  static bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

  std::string_view text_;
  size_t position_ = 0;
};

int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Seconds since the epoch of broken-down UTC fields, normalising out-of-range
// values the way timegm does.
int64_t secondsFromFields(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                          int64_t second) {
  int64_t monthIndex = month - 1;
  year += floorDiv(monthIndex, 12);
  monthIndex -= floorDiv(monthIndex, 12) * 12;
  int64_t days = daysFromCivil(year, monthIndex + 1, 1) + (day - 1);
  return ((days * 24 + hour) * 60 + minute) * 60 + second;
}

void putTwoDigits(char* out, int64_t value) {
  out[0] = char('0' + (value / 10) % 10);
  out[1] = char('0' + value % 10);
}

}  // namespace

int64_t daysFromCivil(int64_t year, int64_t month, int64_t day) {
  year -= month <= 2;
  const int64_t era = floorDiv(year, 400);
  const int64_t yearOfEra = year - era * 400;
  const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

void civilFromDays(int64_t days, int64_t& year, int& month, int& day) {
  days += 719468;
  const int64_t era = floorDiv(days, 146097);
  const int64_t dayOfEra = days - era * 146097;
  const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t mp = (5 * dayOfYear + 2) / 153;
  day = int(dayOfYear - (153 * mp + 2) / 5 + 1);
  month = int(mp < 10 ? mp + 3 : mp - 9);
  year = yearOfEra + era * 400 + (month <= 2);
}

int64_t parseAbsoluteTime(std::string_view text) {
  Scanner scan(text);
  int yy = 0, mon = 0, dd = 0, hh = 0, mm = 0, ss = 0, tenths = 0, quarters = 0;
  char sign = 0;
  if (!scan.integer(2, yy) || !scan.integer(2, mon) || !scan.integer(2, dd) ||
      !scan.integer(2, hh) || !scan.integer(2, mm) || !scan.integer(2, ss) ||
      !scan.integer(1, tenths) || !scan.integer(2, quarters) || !scan.character(sign)) {
    return 0;
  }
  int64_t year = yy < 70 ? 2000 + yy : 1900 + yy;
  int64_t seconds = secondsFromFields(year, mon, dd, hh, mm, ss);
  if (sign == '+') seconds -= int64_t(quarters) * 900;
  if (sign == '-') seconds += int64_t(quarters) * 900;
  return seconds;
}

int64_t parseRelativeTime(std::string_view text) {
  Scanner scan(text);
  int skipped = 0, dd = 0, hh = 0, mm = 0, ss = 0;
  // The pattern skips years and months; those must still scan, or nothing
  // after them converts.
  if (!scan.integer(2, skipped) || !scan.integer(2, skipped) || !scan.integer(2, dd) ||
      !scan.integer(2, hh) || !scan.integer(2, mm) || !scan.integer(2, ss)) {
    return 0;
  }
  return ((int64_t(dd) * 24 + hh) * 60 + mm) * 60 + ss;
}

size_t formatAbsoluteTime(char* out, uint64_t timeUs, int quarterHours) {
  if (timeUs == 0) {
    out[0] = '\0';
    return 0;
  }
  if (quarterHours > 99) quarterHours = 99;
  if (quarterHours < -99) quarterHours = -99;
  const int64_t seconds = int64_t(timeUs / 1000000) + int64_t(quarterHours) * 900;
  // Consecutive submissions carry times within the same second (a validity
  // set from the time of arrival): the text of the last second is reused.
  struct LastText {
    int64_t seconds = INT64_MIN;
    int quarterHours = 0;
    char text[kTimeTextSize];
  };
  thread_local LastText last;
  if (last.seconds == seconds && last.quarterHours == quarterHours) {
    std::memcpy(out, last.text, sizeof last.text);
    return 16;
  }
  const int64_t days = floorDiv(seconds, 86400);
  const int64_t secondOfDay = seconds - days * 86400;
  int64_t year = 0;
  int month = 0, day = 0;
  civilFromDays(days, year, month, day);
  int64_t yy = year % 100;
  if (yy < 0) yy += 100;
  putTwoDigits(out, yy);
  putTwoDigits(out + 2, month);
  putTwoDigits(out + 4, day);
  putTwoDigits(out + 6, secondOfDay / 3600);
  putTwoDigits(out + 8, secondOfDay / 60 % 60);
  putTwoDigits(out + 10, secondOfDay % 60);
  out[12] = '0';
  putTwoDigits(out + 13, quarterHours < 0 ? -quarterHours : quarterHours);
  out[15] = quarterHours < 0 ? '-' : '+';
  out[16] = '\0';
  std::memcpy(last.text, out, sizeof last.text);
  last.seconds = seconds;
  last.quarterHours = quarterHours;
  return 16;
}

size_t formatRelativeTime(char* out, uint64_t timeUs, uint64_t nowUs) {
  if (timeUs == 0) {
    out[0] = '\0';
    return 0;
  }
  uint64_t seconds = timeUs > nowUs ? (timeUs - nowUs) / 1000000 : 0;
  uint64_t days = seconds / 86400;
  uint64_t rest = seconds % 86400;
  if (days > 99) {
    days = 99;
    rest = 86399;
  }
  std::memcpy(out, "0000", 4);
  putTwoDigits(out + 4, int64_t(days));
  putTwoDigits(out + 6, int64_t(rest / 3600));
  putTwoDigits(out + 8, int64_t(rest / 60 % 60));
  putTwoDigits(out + 10, int64_t(rest % 60));
  std::memcpy(out + 12, "000R", 4);
  out[16] = '\0';
  return 16;
}

}  // namespace SMPP
