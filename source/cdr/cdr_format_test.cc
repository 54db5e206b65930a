// Record shapes, CSV lines (read back by Python's csv module), JSON objects
// and the UTC day that names a file.
#include "cdr/cdr_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sm_view_test_util.h"
#include "test_support.h"

using namespace testsupport;

namespace {

// Record times are in nanoseconds.
constexpr uint64_t kSec = 1000000000ULL;

// Splits only on commas and drops newlines, ignoring quotes. It is only right for lines without
// quoted commas, and its column count is the number of commas plus one.
std::vector<std::string> splitColumns(const std::string& line) {
  std::vector<std::string> out(1);
  for (char c : line) {
    if (c == ',') {
      out.emplace_back();
    } else if (c != '\n') {
      out.back() += c;
    }
  }
  return out;
}

// Fills every submission column but leaves messageId empty; the cases below expect shapeOf to give
// it the Initial shape in CORRELATE.
CDRRecord submitted() {
  CDRRecord r;
  r.sourceAddr = "447700900001";
  r.destAddr = "447700900123";
  r.submitTime = 1700000000 * kSec + 5;
  r.esmeId = "esme1";
  r.esmeIp = "127.0.0.1";
  r.smscId = 0x1234500;
  r.smscName = "smscA";
  r.messageLength = 5;
  r.dataCoding = 8;
  r.esmClass = 0x40;
  r.registeredDelivery = 1;
  r.isConcatenated = true;
  r.concatRef = 7;
  r.concatTotal = 3;
  r.concatPart = 2;
  return r;
}

}  // namespace

TEST(CDRFormat, HeaderHasTheTwentySevenColumns) {
  // The header is checked the same way as the lines: 27 names, first messageId and last
  // concatPart.
  EXPECT_EQ(splitColumns(kCDRCSVHeader).size(), 27u);
  EXPECT_EQ(splitColumns(kCDRCSVHeader)[0], "messageId");
  EXPECT_EQ(splitColumns(kCDRCSVHeader)[26], "concatPart");
}

// Which columns each shape fills, column for column.
TEST(CDRFormat, EveryShapeFillsItsColumns) {
  CDRRecord accepted = submitted();
  accepted.messageId = "m1";
  accepted.messageIdTime = 1700000001 * kSec;
  // A refusal, where status 0x45 prints as 69. Its messageIdTime shows only in the OPERATION case,
  // where the same record takes the Submit shape; Refused in CORRELATE leaves those columns empty.
  CDRRecord refused = submitted();
  refused.submitStatus = 0x45;
  refused.messageIdTime = 1700000001 * kSec;
  CDRRecord full = accepted;
  full.dlrReceivedTime = full.deliveryTime = 1700000002 * kSec;
  full.dlrDoneDate = "2311142213";
  full.deliveryStatus = 2;
  full.errorCode = 0;
  // Carries only receipt fields; smscId stays 0 and is still printed as 0 because it lies inside
  // the Receipt mask.
  CDRRecord receipt;
  receipt.messageId = "m1";
  receipt.dlrReceivedTime = receipt.deliveryTime = 1700000002 * kSec;
  receipt.dlrDoneDate = "2311142213";
  receipt.deliveryStatus = 5;
  receipt.errorCode = 11;

  // Columns 1 to 4 with a trailing comma. The 5 nanoseconds in submitTime vanish in the
  // whole-second column.
  const std::string sub = "447700900001,447700900123,1700000000,2023-11-14T22:13:20Z,";
  // Columns 15 to 26. smscId 0x1234500 prints in decimal as 19088640, and esmClass 0x40 prints as
  // 64.
  const std::string tail = "esme1,127.0.0.1,19088640,smscA,5,8,64,1,1,7,3,2";
  struct Case {
    const char* name;
    CDRRecord record;
    int mode;
    CDRShape shape;
    std::string line;
  } cases[] = {
      {"initial", submitted(), CDR_CORRELATE, CDRShape::Initial, "," + sub + ",,,,,,,,,," + tail},
      {"refused", refused, CDR_CORRELATE, CDRShape::Refused, "," + sub + ",,,,,69,,,,," + tail},
      {"full", full, CDR_CORRELATE, CDRShape::Full,
       "m1," + sub +
           "1700000001,2023-11-14T22:13:21Z,1700000002,2023-11-14T22:13:22Z,2311142213,0,"
           "1700000002,2023-11-14T22:13:22Z,2,0," + tail},
      {"receipt", receipt, CDR_OPERATION, CDRShape::Receipt,
       "m1,,,,,,,1700000002,2023-11-14T22:13:22Z,2311142213,,1700000002,2023-11-14T22:13:22Z,5,11,"
       ",,0,,,,,,,,,"},
      {"submit", accepted, CDR_OPERATION, CDRShape::Submit,
       "m1," + sub + "1700000001,2023-11-14T22:13:21Z,,,,0,,,,," + tail},
      {"operation refusal", refused, CDR_OPERATION, CDRShape::Submit,
       "," + sub + "1700000001,2023-11-14T22:13:21Z,,,,69,,,,," + tail},
  };
  // Each case checks the chosen shape, the exact line, and that the naive split still finds 27
  // columns.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shapeOf(c.record, c.mode), c.shape);
    std::string line;
    appendCSVLine(line, c.record, c.mode, false);
    EXPECT_EQ(line, c.line + "\n");
    EXPECT_EQ(splitColumns(line).size(), 27u);
  }
}

TEST(CDRFormat, AnonymiseKeepsFourCharacters) {
  CDRRecord r = submitted();
  r.destAddr = "1234";
  std::string line;
  appendCSVLine(line, r, CDR_CORRELATE, true);
  // The test expects a 12-character address to keep "4477" and mask the other eight, and a
  // 4-character address to stay as it is.
  EXPECT_EQ(splitColumns(line)[1], "4477********");
  EXPECT_EQ(splitColumns(line)[2], "1234");
  // appendCSVLine anonymises copies, so the record passed in keeps its full address.
  EXPECT_EQ(r.sourceAddr, "447700900001");  // the record itself is unchanged
  EXPECT_EQ(recordJSON(r, CDR_CORRELATE, true)["sourceAddr"], "4477********");
}

// Values with commas, quotes, CR and LF survive a real CSV reader column for
// column.
TEST(CDRFormat, QuotedValuesReadBackWithPythonCsv) {
  // Three copies, each holding values that need quoting: commas, quotes, CR and LF, and a quoted
  // comma in an address.
  std::vector<CDRRecord> records(3, submitted());
  records[0].sourceAddr = "Shop, Ltd";
  records[0].esmeId = "say \"hi\"";
  records[1].smscName = "line1\nline2";
  records[1].messageId = "id\r\n2";
  records[2].destAddr = "\",\"";
  std::string text = std::string(kCDRCSVHeader) + "\n";
  for (const CDRRecord& r : records) appendCSVLine(text, r, CDR_CORRELATE, false);
  TempDir dir;
  writeFile(dir.file("cdrs.csv"), text);
  // newline='' keeps the CR and LF inside quoted fields instead of letting Python translate them.
  writeFile(dir.file("read.py"),
            "import csv, json, sys\n"
            "with open(sys.argv[1], newline='') as f:\n"
            "    rows = list(csv.reader(f))\n"
            "print(json.dumps(rows))\n");
  std::string out;
  ASSERT_EQ(runToExit("/usr/bin/python3", {"read.py", "cdrs.csv"}, dir.path(), &out), 0) << out;
  nlohmann::json rows = nlohmann::json::parse(out);
  // The first row is the header, so rows[1] is records[0]. Every row must still have 27 columns
  // even when values contain line breaks.
  ASSERT_EQ(rows.size(), 4u);
  for (const auto& row : rows) EXPECT_EQ(row.size(), 27u);
  EXPECT_EQ(rows[1][1], "Shop, Ltd");
  // Column 15 is esmeId, 17 smscId and 18 smscName, following the header order.
  EXPECT_EQ(rows[1][15], "say \"hi\"");
  EXPECT_EQ(rows[2][0], "id\r\n2");
  EXPECT_EQ(rows[2][18], "line1\nline2");
  EXPECT_EQ(rows[3][2], "\",\"");
  // A quoted address in column 2 does not shift the columns after it.
  EXPECT_EQ(rows[3][17], "19088640");
}

TEST(CDRFormat, JSONMembersOfEachShape) {
  CDRRecord full = submitted();
  full.messageId = "m1";
  // No messageIdTime or receipt times are set, yet the case expects the Full shape and so every
  // member group.
  full.deliveryStatus = 2;
  CDRRecord receipt;
  receipt.messageId = "m1";
  receipt.deliveryStatus = 2;
  struct Case {
    const char* name;
    CDRRecord record;
    int mode;
    std::vector<std::string> members;
  } cases[] = {
      {"initial", submitted(), CDR_CORRELATE,
       {"dataCoding", "destAddr", "esmClass", "esmeId", "esmeIp", "messageLength", "smscId",
        "smscName", "sourceAddr", "submitTimeISO8601"}},
      {"full", full, CDR_CORRELATE,
       {"concatPart", "concatRef", "concatTotal", "dataCoding", "deliveryStatus",
        "deliveryTimeISO8601", "destAddr", "dlrDoneDate", "dlrReceivedTimeISO8601", "errorCode",
        "esmClass", "esmeId", "esmeIp", "isConcatenated", "messageId", "messageIdTimeISO8601",
        "messageLength", "registeredDelivery", "smscId", "smscName", "sourceAddr", "submitStatus",
        "submitTimeISO8601"}},
      {"receipt", receipt, CDR_OPERATION,
       {"deliveryStatus", "deliveryTimeISO8601", "dlrDoneDate", "dlrReceivedTimeISO8601",
        "errorCode", "esmeId", "esmeIp", "messageId", "smscId", "smscName"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json o = recordJSON(c.record, c.mode, false);
    std::vector<std::string> keys;
    for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
    // Keys are compared in the sorted order in which nlohmann::json iterates an object.
    EXPECT_EQ(keys, c.members);
  }
  nlohmann::json o = recordJSON(full, CDR_CORRELATE, false);
  EXPECT_TRUE(o["isConcatenated"].is_boolean());
  EXPECT_TRUE(o["smscId"].is_number());
  EXPECT_EQ(o["submitTimeISO8601"], "2023-11-14T22:13:20Z");
  // A zero time is not left out; it renders as the epoch.
  EXPECT_EQ(o["dlrReceivedTimeISO8601"], "1970-01-01T00:00:00Z");
  // Bytes that are not UTF-8 do not fail the batch.
  CDRRecord odd = submitted();
  odd.sourceAddr = "\xff\xfe";
  // With the replace handler the invalid bytes become replacement characters instead of an
  // exception.
  EXPECT_NO_THROW(batchJSON({odd}, CDR_CORRELATE, false));
}

// For the -120 rows, day + 3600 shifts to day - 3600, which floors to the previous day, so the
// start is day - 86400 + 7200. day + 7200 shifts to exactly day, so the start is day + 7200.
TEST(CDRFormat, DayBoundaryInUTCWithTheOffset) {
  const int64_t day = 1700006400;  // 2023-11-15T00:00:00Z
  struct Case {
    int64_t now;
    int64_t offset;
    int64_t start;
    const char* file;
  } cases[] = {
      {day, 0, day, "cdrs-20231115.csv"},
      {day - 1, 0, day - 86400, "cdrs-20231114.csv"},
      {day - 1800, 120, day - 7200, "cdrs-20231115.csv"},  // 23:30 UTC is the next day at +120
      {day + 3600, -120, day - 86400 + 7200, "cdrs-20231114.csv"},
      {day + 7200, -120, day + 7200, "cdrs-20231115.csv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now);
    EXPECT_EQ(cdrDayStart(c.now, c.offset), c.start);
    EXPECT_EQ(cdrFileName(cdrDayStart(c.now, c.offset), c.offset), c.file);
  }
}

// When a message is not concatenated, the expected values fall back to reference 0, total 1 and
// part 1.
TEST(CDRRecordTest, ConcatenationFromUDHOrSAR) {
  auto tlv = [](uint16_t tag, std::vector<uint8_t> v) { return SMPP::TLV{tag, std::move(v)}; };
  struct Case {
    const char* name;
    uint8_t esmClass;
    std::vector<uint8_t> sm;
    std::vector<SMPP::TLV> tlvs;
    bool concatenated;
    int ref, total, part;
  } cases[] = {
      {"udh", 0x40, {5, 0x00, 3, 0x2A, 3, 1, 'h'}, {}, true, 0x2A, 3, 1},
      {"udh after another element", 0x40, {8, 0x24, 1, 0x01, 0x00, 3, 9, 2, 2}, {}, true, 9, 2, 2},
      {"udh header cut short", 0x40, {5, 0x00, 3, 0x2A}, {}, false, 0, 1, 1},
      {"plain", 0x00, {'h', 'i'}, {}, false, 0, 1, 1},
      {"sar, reference anywhere", 0x00, {'h'},
       {tlv(0x020C, {0, 7}), tlv(0x020E, {4}), tlv(0x020F, {3}), tlv(0x0204, {1})}, true, 0, 4, 3},
      {"sar total of length 2", 0x00, {'h'}, {tlv(0x020E, {0, 4})}, true, 0, 0, 1},
  };
  // The "sar total of length 2" case expects concatenated true with total 0: the tag that gave
  // total 4 from one byte gives 0 when its value has two bytes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SMPP::T_SubmitSM s;
    s.esm_class = c.esmClass;
    s.short_message = c.sm;
    s.tlvs = c.tlvs;
    CDRRecord r;
    // Viewed wraps the submit so that fillConcatenation reads it through an SMView, just as
    // submissionDraft does.
    fillConcatenation(viewtest::Viewed(s), r);
    EXPECT_EQ(r.isConcatenated, c.concatenated);
    EXPECT_EQ(r.concatRef, c.ref);
    EXPECT_EQ(r.concatTotal, c.total);
    EXPECT_EQ(r.concatPart, c.part);
  }
}
