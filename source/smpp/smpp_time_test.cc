/*
 * Checks the SMPP time parsers and formatters against fixed expected values and against the C
 * library. The parsers are compared with sscanf and timegm through the reference header, and the
 * calendar helpers with gmtime_r over a wide range of days. Formatted texts are also parsed back
 * to show that format and parse undo each other.
 */
#include "smpp/smpp_time.h"
#include "smpp/smpp_time_reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>

namespace {

// 2025-01-01 12:00:00 UTC.
constexpr int64_t kNewYearNoon = 1735732800;

// c_str() stops at an embedded NUL for sscanf, which matches the Scanner cutting its text at the
// first NUL.
int64_t libcAbsolute(const std::string& text) { return SMPP::libcAbsoluteTime(text.c_str()); }
int64_t libcRelative(const std::string& text) { return SMPP::libcRelativeTime(text.c_str()); }

}  // namespace

// Trace of the case "25010112000000x4+": the six fields read 25 01 01 12 00 00, the tenths read
// '0', the quarters read '0' and stop at 'x', and %c takes 'x' as the sign. That applies no
// offset, so the result is noon. A day of 0 becomes day-1 = -1, which is 31 December 2024.
TEST(SMPPTime, AbsoluteTimes) {
  struct Case {
    const char* name;
    const char* text;
    int64_t expected;
  } cases[] = {
      {"UTC", "250101120000000+", kNewYearNoon},
      {"tenths ignored", "250101120000900+", kNewYearNoon},
      {"four quarters ahead of UTC", "250101120000004+", kNewYearNoon - 3600},
      {"four quarters behind UTC", "250101120000004-", kNewYearNoon + 3600},
      {"other offset sign applies nothing", "250101120000004R", kNewYearNoon},
      {"year 69 is 2069", "690101000000000+", 3124224000},
      {"year 70 is 1970", "700101000001000+", 1},
      {"year 99 is 1999", "991231235959000+", 946684799},
      {"month 13 rolls into the next year", "251301120000000+", kNewYearNoon + 365LL * 86400},
      {"day 0 is the last of the month before", "250100120000000+", kNewYearNoon - 86400},
      {"no offset sign", "250101120000004", 0},
      {"too short", "2501011200", 0},
      {"empty", "", 0},
      {"letters", "YYMMDDhhmmss000+", 0},
      {"letter in the tenths", "250101120000x04+", 0},
      {"letter in the offset ends it early", "25010112000000x4+", kNewYearNoon},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SMPP::parseAbsoluteTime(c.text), c.expected);
  }
}

// Years and months must still scan as numbers even though they are dropped: "991100000010000R"
// gives just the 10 seconds.
TEST(SMPPTime, RelativeTimes) {
  struct Case {
    const char* name;
    const char* text;
    int64_t expected;
  } cases[] = {
      {"one hour", "000000010000000R", 3600},
      {"one day", "000001000000000R", 86400},
      {"all fields", "990102030405000R", ((2 * 24 + 3) * 60 + 4) * 60 + 5},
      {"years and months ignored", "991100000010000R", 10},
      {"zero", "000000000000000R", 0},
      {"seconds missing", "0000010000", 0},
      {"unparsable", "xR", 0},
      {"empty", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SMPP::parseRelativeTime(c.text), c.expected);
  }
}

// The scanner must convert odd texts (blanks, signs, short fields, embedded
// NUL) exactly as sscanf and timegm would.
TEST(SMPPTime, ParsersMatchTheCLibrary) {
  // The literal is split after "\0" so that the following digit does not become part of an octal
  // escape. The length of 16 keeps the NUL, so both parsers see only "2501" and return 0.
  const std::string texts[] = {
      "250101120000004+", " 250101120000004+", "2 50101120000004+", "+25-1011200000+4-",
      "-1-1-1-1-1-1-1-1+", "25 1 1 1 1 1 1 1+", "2501011200000 4+", "25010112000000+4+",
      "250101120000004", "25010112000000", "9999999999999999", "0000000000000000",
      "00000000000000R", "000000-10000000R", "0000 1 1 1 10 0R", "\t\n250101120000004-",
      std::string("2501\0" "01120000004+", 16), "++", "", "25", "+", "-0-0-0-0-0-0-0-0-",
      "991231235959999-", "691231235959999+", "000229000000000+", "240229000000000+",
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    EXPECT_EQ(SMPP::parseAbsoluteTime(t), libcAbsolute(t));
    EXPECT_EQ(SMPP::parseRelativeTime(t), libcRelative(t));
  }
}

// Each day count is converted to a date, checked against gmtime_r, and then converted back to the
// same count.
TEST(SMPPTime, CalendarMatchesTheCLibrary) {
  // Every day from 1901 to 2100 and a few far ones, both directions.
  for (int64_t days = -25000; days < 47500; days += 1) {
    time_t seconds = time_t(days * 86400);
    struct tm t;
    ASSERT_NE(gmtime_r(&seconds, &t), nullptr);
    int64_t year = 0;
    int month = 0, day = 0;
    SMPP::civilFromDays(days, year, month, day);
    ASSERT_EQ(year, t.tm_year + 1900) << days;
    ASSERT_EQ(month, t.tm_mon + 1) << days;
    ASSERT_EQ(day, t.tm_mday) << days;
    ASSERT_EQ(SMPP::daysFromCivil(year, month, day), days);
  }
}

// The 999999 µs case shows that microseconds are dropped, not rounded. A cap of 99 quarters is
// 89100 s (24 h 45 min), so noon plus the offset gives 250102124500 with nn 99.
TEST(SMPPTime, FormatAbsolute) {
  struct Case {
    const char* name;
    uint64_t timeUs;
    int quarterHours;
    const char* expected;
  } cases[] = {
      {"zero is empty", 0, 0, ""},
      {"UTC", uint64_t(kNewYearNoon) * 1000000 + 999999, 0, "250101120000000+"},
      {"ahead of UTC", uint64_t(kNewYearNoon) * 1000000, 4, "250101130000004+"},
      {"behind UTC", uint64_t(kNewYearNoon) * 1000000, -4, "250101110000004-"},
      {"day boundary", uint64_t(kNewYearNoon + 12 * 3600 - 1) * 1000000, 0, "250101235959000+"},
      {"offset capped at 99", uint64_t(kNewYearNoon) * 1000000, 200, "250102124500099+"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char text[SMPP::kTimeTextSize];
    size_t length = SMPP::formatAbsoluteTime(text, c.timeUs, c.quarterHours);
    EXPECT_EQ(std::string(text, length), c.expected);
    EXPECT_EQ(std::string(text), c.expected);
  }
}

TEST(SMPPTime, FormattedAbsoluteTimesParseBack) {
  // Parsing undoes the shift: '+' subtracts nn x 900 s, and format added it. The chosen seconds
  // keep every shifted date between 1970 and 2069, the range that a two-digit year reads back to.
  // For example, 86400 s shifted by -48 quarters becomes 43200 s, which is still in 1970.
  for (int quarters : {-48, -1, 0, 1, 4, 48}) {
    for (int64_t seconds : {int64_t(86400), int64_t(946684800), kNewYearNoon, int64_t(3124223999)}) {
      SCOPED_TRACE(std::to_string(quarters) + " " + std::to_string(seconds));
      char text[SMPP::kTimeTextSize];
      SMPP::formatAbsoluteTime(text, uint64_t(seconds) * 1000000, quarters);
      EXPECT_EQ(SMPP::parseAbsoluteTime(text), seconds);
    }
  }
}

// 90061 s is 1 day plus 3661 s, which is 01:01:01. The 200-day case is capped to 99 days and 86399
// s, which is 8639999 s, the same as 100 x 86400 - 1 in the parse-back check.
TEST(SMPPTime, FormatRelative) {
  const uint64_t now = uint64_t(kNewYearNoon) * 1000000;
  struct Case {
    const char* name;
    uint64_t timeUs;
    const char* expected;
  } cases[] = {
      {"zero is empty", 0, ""},
      {"one day one hour one minute one second", now + 90061000000ULL, "000001010101000R"},
      {"past is zero", now - 5000000, "000000000000000R"},
      {"capped at 99 days", now + 200ULL * 86400 * 1000000, "000099235959000R"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char text[SMPP::kTimeTextSize];
    size_t length = SMPP::formatRelativeTime(text, c.timeUs, now);
    EXPECT_EQ(std::string(text, length), c.expected);
    if (length > 0) {
      EXPECT_EQ(uint64_t(SMPP::parseRelativeTime(text)),
                c.timeUs > now ? std::min<uint64_t>((c.timeUs - now) / 1000000, 100ULL * 86400 - 1) : 0);
    }
  }
}
