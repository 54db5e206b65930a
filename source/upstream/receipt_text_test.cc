/*
 * Tests the receipt scanner and the two state lookups through three table-driven tests. Each case
 * runs under SCOPED_TRACE with its name, so a failed expectation names the case that failed. The
 * scan table checks all five extracted values and the complete flag together, which shows how far
 * a scan got before it stopped, not only whether it succeeded.
 */
#include "upstream/receipt_text.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

using namespace std::string_literals;

// This receipt matches every step of the layout, including the trailing text part. It is also
// reused with a blank in front to show that the leading "id:" literal is compared at position 0
// with no blanks skipped first.
const std::string kWellFormed =
    "id:ABC123 sub:001 dlvrd:001 submit date:2401011200 done date:2401011201 stat:DELIVRD "
    "err:000 text:hello";

// Fields left empty in a case are the ones the scan never reached: a scan that stops at a step
// keeps every value assigned before it.
TEST(ReceiptTextTest, ScanTable) {
  struct Case {
    const char* name;
    std::string text;
    bool complete;
    std::string id, submitDate, doneDate, stat;
    int32_t error;
  };
  // The lengths sit on both sides of each bound. 64 equals kReceiptIdWordMax and 65 is one over
  // it. 16 equals kReceiptDateWordMax and 17 is one over it. A word one octet too long stops the
  // scan at that word.
  const std::string id64(64, 'a');
  const std::string id65(65, 'a');
  const std::string date16(16, '9');
  const std::string date17(17, '9');
  // The NUL case needs the s suffix: a plain literal would end the std::string at the NUL, and the
  // test would no longer show that the scanner itself stops there.
  const Case cases[] = {
      {"well formed", kWellFormed, true, "ABC123", "2401011200", "2401011201", "DELIVRD", 0},
      {"no text part needed", "id:X sub:1 dlvrd:1 submit date:1 done date:2 stat:UNDELIV err:12",
       true, "X", "1", "2", "UNDELIV", 12},
      {"err part missing", "id:ABC123 sub:001 dlvrd:001 submit date:2401011200 done date:2401011201 stat:DELIVRD",
       false, "ABC123", "2401011200", "2401011201", "DELIVRD", 0},
      {"blanks are any run of white space",
       "id:X  sub:1\tdlvrd:1\r\nsubmit   date:1 done\tdate:2 stat:EXPIRED err:5", true, "X", "1",
       "2", "EXPIRED", 5},
      {"a blank in the layout also matches none",
       "id:X sub:1 dlvrd:1 submitdate:1 donedate:2 stat:EXPIRED err:5", true, "X", "1", "2",
       "EXPIRED", 5},
      {"words skip blanks before them", "id: X sub: 1 dlvrd: 1 submit date: 1 done date: 2 stat: ACCEPTD err: 7",
       true, "X", "1", "2", "ACCEPTD", 7},
      {"negative error", "id:X sub:1 dlvrd:1 submit date:1 done date:2 stat:REJECTD err:-12", true,
       "X", "1", "2", "REJECTD", -12},
      {"error held at its limit", "id:X sub:1 dlvrd:1 submit date:1 done date:2 stat:DELIVRD err:99999999999",
       true, "X", "1", "2", "DELIVRD", std::numeric_limits<int32_t>::max()},
      {"error without digits", "id:X sub:1 dlvrd:1 submit date:1 done date:2 stat:DELIVRD err:x",
       false, "X", "1", "2", "DELIVRD", 0},
      {"sub not a number", "id:X sub:abc dlvrd:1 submit date:1 done date:2 stat:DELIVRD err:0",
       false, "X", "", "", "", 0},
      {"id at its bound", "id:" + id64 + " sub:1 dlvrd:1 submit date:1 done date:2 stat:DELIVRD err:0",
       true, id64, "1", "2", "DELIVRD", 0},
      {"id over its bound", "id:" + id65 + " sub:1 dlvrd:1 submit date:1 done date:2 stat:DELIVRD err:0",
       false, "", "", "", "", 0},
      {"done date at its bound",
       "id:X sub:1 dlvrd:1 submit date:1 done date:" + date16 + " stat:DELIVRD err:0", true, "X",
       "1", date16, "DELIVRD", 0},
      {"done date over its bound",
       "id:X sub:1 dlvrd:1 submit date:1 done date:" + date17 + " stat:DELIVRD err:0", false, "X",
       "1", "", "", 0},
      {"stat over its bound", "id:X sub:1 dlvrd:1 submit date:1 done date:2 stat:DELIVRDDELIVRDDELIV err:0",
       false, "X", "1", "2", "", 0},
      {"leading blank is no match", " " + kWellFormed, false, "", "", "", "", 0},
      {"case matters", "ID:X sub:1 dlvrd:1 submit date:1 done date:2 stat:DELIVRD err:0", false,
       "", "", "", "", 0},
      {"text ends at a NUL", "id:X sub:1 dlvrd:1 submit date:1 done date:2\0 stat:DELIVRD err:0"s,
       false, "X", "1", "2", "", 0},
      {"empty", "", false, "", "", "", "", 0},
      {"id word runs into the next label", "id:X,sub:1 dlvrd:1", false, "X,sub:1", "", "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // r is declared fresh for each case, but scanReceiptText resets its output first anyway, so
    // values from an earlier scan could not leak into this one.
    ReceiptText r;
    scanReceiptText(c.text, r);
    EXPECT_EQ(r.complete, c.complete);
    EXPECT_EQ(r.id, c.id);
    EXPECT_EQ(r.submitDate, c.submitDate);
    EXPECT_EQ(r.doneDate, c.doneDate);
    EXPECT_EQ(r.stat, c.stat);
    EXPECT_EQ(r.error, c.error);
  }
}

// Only an exact, case-sensitive match counts. A lower-case word, a prefix, a trailing blank and
// the empty word all map to 0.
TEST(ReceiptTextTest, StateWords) {
  struct Case {
    const char* word;
    uint8_t state;
  };
  // Each alias maps to the state of its long form, for example both DELIVRD and DELIVERED map to
  // 2. SKIPPED shares state 8 with REJECTED.
  const Case cases[] = {
      {"ENROUTE", 1},  {"DELIVERED", 2},     {"DELIVRD", 2}, {"EXPIRED", 3},  {"DELETED", 4},
      {"UNDELIVERABLE", 5}, {"UNDELIV", 5}, {"ACCEPTED", 6}, {"ACCEPTD", 6}, {"UNKNOWN", 7},
      {"REJECTED", 8}, {"REJECTD", 8},       {"SKIPPED", 8}, {"delivrd", 0},  {"DELIVR", 0},
      {"DELIVRD ", 0}, {"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(receiptStateOfWord(c.word), c.state);
  }
}

// The table order decides, not the order in the text. "EXPIRED then DELIVRD" gives 2 because
// DELIVRD comes before EXPIRED in the table. "DELIVRD ENROUTE" gives 1 because ENROUTE is searched
// first.
TEST(ReceiptTextTest, WordSearchFollowsTableOrder) {
  struct Case {
    const char* name;
    std::string text;
    uint8_t state;
  };
  // The last case uses the s suffix so the leading NUL stays in the string. The search then sees
  // an empty text and returns 0 even though DELIVRD follows the NUL.
  const Case cases[] = {
      {"word anywhere", "receipt: DELIVRD at noon", 2},
      {"inside another word", "xxUNDELIVERABLExx", 5},
      {"table order, not text order", "EXPIRED then DELIVRD", 2},
      {"enroute first", "DELIVRD ENROUTE", 1},
      {"skipped", "stat:SKIPPED", 8},
      {"none", "nothing to see", 0},
      {"lower case is not found", "delivrd", 0},
      {"search stops at a NUL", "\0DELIVRD"s, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(searchReceiptState(c.text), c.state);
  }
}

}  // namespace
