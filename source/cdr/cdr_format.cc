/*
 * Turns records into the text the backends store: fixed 27-column CSV lines, JSON objects and
 * arrays, and the file name of a rotation day. A record's shape, chosen by shapeOf from the record
 * and the mode, decides what is filled. In CSV the shape selects a bitmask of columns, and every
 * column is written as empty or filled. In JSON it selects groups of members. Addresses are
 * anonymised on copies, so the caller's record is never changed.
 */
#include "cdr/cdr_format.h"

#include <charconv>
#include <cstdio>
#include <ctime>

const char* const kCDRCSVHeader =
    "messageId,sourceAddr,destAddr,submitTime,submitTimeISO8601,messageIdTime,"
    "messageIdTimeISO8601,dlrReceivedTime,dlrReceivedTimeISO8601,dlrDoneDate,submitStatus,"
    "deliveryTime,deliveryTimeISO8601,deliveryStatus,errorCode,esmeId,esmeIp,smscId,smscName,"
    "messageLength,dataCoding,esmClass,registeredDelivery,isConcatenated,concatRef,concatTotal,"
    "concatPart";

namespace {

// Column positions in header order, 0 through 26. kColumns is their count, 27, and it bounds both
// the masks and the loop in appendCSVLine.
enum Column : int {
  kMessageId, kSourceAddr, kDestAddr, kSubmitTime, kSubmitTimeISO, kMessageIdTime,
  kMessageIdTimeISO, kDlrReceivedTime, kDlrReceivedTimeISO, kDlrDoneDate, kSubmitStatus,
  kDeliveryTime, kDeliveryTimeISO, kDeliveryStatus, kErrorCode, kEsmeId, kEsmeIp, kSmscId,
  kSmscName, kMessageLength, kDataCoding, kEsmClass, kRegisteredDelivery, kIsConcatenated,
  kConcatRef, kConcatTotal, kConcatPart, kColumns
};

// One bit per column; 27 columns fit in a uint32_t.
constexpr uint32_t bit(int c) { return 1u << c; }
// Both ends are included: range(kEsmeId, kConcatPart) sets bits 15 through 26.
constexpr uint32_t range(int first, int last) {
  uint32_t m = 0;
  for (int c = first; c <= last; ++c) m |= bit(c);
  return m;
}

// The columns each shape fills.
constexpr uint32_t kSubmission = range(kSourceAddr, kSubmitTimeISO) | range(kEsmeId, kConcatPart);
constexpr uint32_t kInitialColumns = kSubmission;
constexpr uint32_t kRefusedColumns = kSubmission | bit(kSubmitStatus);
constexpr uint32_t kFullColumns = range(0, kColumns - 1);
// Message id, columns 7 to 9, columns 11 to 14 and 15 to 18. Numeric columns inside the mask are
// printed even when zero, so a receipt with no SMSC id still shows 0 in smscId.
constexpr uint32_t kReceiptColumns = bit(kMessageId) | range(kDlrReceivedTime, kDlrDoneDate) |
                                     range(kDeliveryTime, kErrorCode) | range(kEsmeId, kSmscName);
constexpr uint32_t kSubmitColumns =
    kSubmission | bit(kMessageId) | range(kMessageIdTime, kMessageIdTimeISO) | bit(kSubmitStatus);

// A value outside the enumerators falls past the switch and gets every column.
uint32_t columnsOf(CDRShape shape) {
  switch (shape) {
    case CDRShape::Initial: return kInitialColumns;
    case CDRShape::Refused: return kRefusedColumns;
    case CDRShape::Full: return kFullColumns;
    case CDRShape::Receipt: return kReceiptColumns;
    case CDRShape::Submit: return kSubmitColumns;
  }
  return kFullColumns;
}

// The characters that force RFC 4180 quoting. Leading or trailing spaces do not.
bool needsQuotes(const std::string& value) {
  for (char c : value) {
    if (c == ',' || c == '"' || c == '\r' || c == '\n') return true;
  }
  return false;
}

// Each quote is doubled inside the surrounding quotes: say "hi" becomes "say ""hi""".
void appendText(std::string& out, const std::string& value) {
  if (!needsQuotes(value)) {
    out += value;
    return;
  }
  out += '"';
  for (char c : value) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// 24 bytes hold the 20 digits of the largest uint64_t. to_chars writes no terminator, so the
// length comes from the returned pointer.
void appendNumber(std::string& out, uint64_t value) {
  char text[24];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  out.append(text, static_cast<size_t>(end - text));
}

// source and dest are passed separately so that the anonymised copies are written instead of the
// record's own addresses. Times are kept in nanoseconds and printed as whole seconds: 1700000000 *
// 10^9 + 5 prints 1700000000.
void appendColumn(std::string& out, const CDRRecord& r, int column, const std::string& source,
                  const std::string& dest) {
  switch (column) {
    case kMessageId: appendText(out, r.messageId); break;
    case kSourceAddr: appendText(out, source); break;
    case kDestAddr: appendText(out, dest); break;
    case kSubmitTime: appendNumber(out, r.submitTime / 1000000000ULL); break;
    case kSubmitTimeISO: appendISO8601(out, r.submitTime); break;
    case kMessageIdTime: appendNumber(out, r.messageIdTime / 1000000000ULL); break;
    case kMessageIdTimeISO: appendISO8601(out, r.messageIdTime); break;
    case kDlrReceivedTime: appendNumber(out, r.dlrReceivedTime / 1000000000ULL); break;
    case kDlrReceivedTimeISO: appendISO8601(out, r.dlrReceivedTime); break;
    case kDlrDoneDate: appendText(out, r.dlrDoneDate); break;
    case kSubmitStatus: appendNumber(out, r.submitStatus); break;
    case kDeliveryTime: appendNumber(out, r.deliveryTime / 1000000000ULL); break;
    case kDeliveryTimeISO: appendISO8601(out, r.deliveryTime); break;
    case kDeliveryStatus: appendNumber(out, r.deliveryStatus); break;
    case kErrorCode: appendNumber(out, r.errorCode); break;
    case kEsmeId: appendText(out, r.esmeId); break;
    case kEsmeIp: appendText(out, r.esmeIp); break;
    case kSmscId: appendNumber(out, r.smscId); break;
    case kSmscName: appendText(out, r.smscName); break;
    case kMessageLength: appendNumber(out, r.messageLength); break;
    case kDataCoding: appendNumber(out, r.dataCoding); break;
    case kEsmClass: appendNumber(out, r.esmClass); break;
    case kRegisteredDelivery: appendNumber(out, r.registeredDelivery); break;
    // The flag is printed as the digit 1 or 0, not as true or false.
    case kIsConcatenated: out += r.isConcatenated ? '1' : '0'; break;
    case kConcatRef: appendNumber(out, r.concatRef); break;
    case kConcatTotal: appendNumber(out, r.concatTotal); break;
    case kConcatPart: appendNumber(out, r.concatPart); break;
    default: break;
  }
}

}  // namespace

// Separators are written for every column, filled or not, so each line has exactly 26 commas
// before its newline; a column outside the shape is simply left empty.
void appendCSVLine(std::string& out, const CDRRecord& record, int mode, bool anonymise) {
  std::string source = record.sourceAddr;
  std::string dest = record.destAddr;
  if (anonymise) {
    anonymiseAddress(source);
    anonymiseAddress(dest);
  }
  const uint32_t columns = columnsOf(shapeOf(record, mode));
  for (int c = 0; c < kColumns; ++c) {
    if (c != 0) out += ',';
    if ((columns & bit(c)) != 0) appendColumn(out, record, c, source, dest);
  }
  out += '\n';
}

// Builds the object from groups of members chosen per shape. Unlike CSV, times appear only as ISO
// 8601 text, and Initial omits submitStatus and the concatenation details. nlohmann::json's
// default object keeps its keys sorted, so the output order is alphabetical, not the order in
// which members are assigned.
nlohmann::json recordJSON(const CDRRecord& r, int mode, bool anonymise) {
  std::string source = r.sourceAddr;
  std::string dest = r.destAddr;
  if (anonymise) {
    anonymiseAddress(source);
    anonymiseAddress(dest);
  }
  nlohmann::json o = nlohmann::json::object();
  const CDRShape shape = shapeOf(r, mode);
  auto submission = [&] {
    o["sourceAddr"] = source;
    o["destAddr"] = dest;
    o["submitTimeISO8601"] = iso8601(r.submitTime);
  };
  auto routing = [&] {
    o["esmeId"] = r.esmeId;
    o["esmeIp"] = r.esmeIp;
    o["smscId"] = r.smscId;
    o["smscName"] = r.smscName;
  };
  auto content = [&] {
    o["messageLength"] = r.messageLength;
    o["dataCoding"] = r.dataCoding;
    o["esmClass"] = r.esmClass;
  };
  auto details = [&] {
    o["registeredDelivery"] = r.registeredDelivery;
    o["isConcatenated"] = r.isConcatenated;
    o["concatRef"] = r.concatRef;
    o["concatTotal"] = r.concatTotal;
    o["concatPart"] = r.concatPart;
  };
  auto receipt = [&] {
    o["dlrReceivedTimeISO8601"] = iso8601(r.dlrReceivedTime);
    o["dlrDoneDate"] = r.dlrDoneDate;
    o["deliveryTimeISO8601"] = iso8601(r.deliveryTime);
    o["deliveryStatus"] = r.deliveryStatus;
    o["errorCode"] = r.errorCode;
  };
  switch (shape) {
    case CDRShape::Initial:
      submission();
      routing();
      content();
      break;
    case CDRShape::Refused:
      submission();
      o["submitStatus"] = r.submitStatus;
      routing();
      content();
      details();
      break;
    case CDRShape::Full:
      o["messageId"] = r.messageId;
      submission();
      o["messageIdTimeISO8601"] = iso8601(r.messageIdTime);
      receipt();
      o["submitStatus"] = r.submitStatus;
      routing();
      content();
      details();
      break;
    case CDRShape::Receipt:
      o["messageId"] = r.messageId;
      receipt();
      routing();
      break;
    case CDRShape::Submit:
      o["messageId"] = r.messageId;
      submission();
      o["messageIdTimeISO8601"] = iso8601(r.messageIdTime);
      o["submitStatus"] = r.submitStatus;
      routing();
      content();
      details();
      break;
  }
  return o;
}

std::string batchJSON(const std::vector<CDRRecord>& batch, int mode, bool anonymise) {
  nlohmann::json array = nlohmann::json::array();
  for (const CDRRecord& r : batch) array.push_back(recordJSON(r, mode, anonymise));
  // A compact dump (indent -1). The replace handler substitutes U+FFFD for invalid UTF-8 instead
  // of throwing, so one odd address cannot fail the whole batch.
  return array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Shifts the time by the offset, floors it to a whole day, then shifts back. Example with midnight
// D and offset +120: now = D - 1800 gives shifted D + 5400, whose day starts at D, so the result
// is D - 7200.
int64_t cdrDayStart(int64_t nowSeconds, int64_t offsetMinutes) {
  const int64_t shifted = nowSeconds + offsetMinutes * 60;
  int64_t day = shifted / 86400;
  // Integer division truncates toward zero, so a negative shifted time would round up. With
  // shifted = -1, day is 0 and the remainder is -1, and the decrement gives day -1.
  if (shifted % 86400 < 0) --day;
  return day * 86400 - offsetMinutes * 60;
}

std::string cdrFileName(int64_t dayStart, int64_t offsetMinutes) {
  // The name uses the shifted start, so it carries the date of the shifted day. With offset +120
  // the day that starts at 22:00 UTC is named after the following calendar date.
  const time_t local = static_cast<time_t>(dayStart + offsetMinutes * 60);
  struct tm tm {};
  gmtime_r(&local, &tm);
  char name[64];
  const size_t n = strftime(name, sizeof name, "cdrs-%Y%m%d.csv", &tm);
  return std::string(name, n);
}
