// How stored records look: the CSV header and lines of the file backend, the
// JSON objects of the HTTP backend, and the UTC day that names a file. Pure
// functions; the backends add files, sockets and clocks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cdr/cdr_record.h"

// The header line of every CSV file (27 columns, no newline).
extern const char* const kCDRCSVHeader;

// Appends one CSV line (27 columns and "\n") for record in the shape its
// mode gives it; columns outside the shape are empty. Times are whole
// seconds since the epoch. A text value holding a comma, a double quote, CR
// or LF is quoted, its quotes doubled (RFC 4180); others are written as they
// are. With anonymise, addresses keep their first four characters.
void appendCSVLine(std::string& out, const CDRRecord& record, int mode, bool anonymise);

// The JSON object of record in its shape (members as listed for each shape;
// times only as their ISO 8601 text).
nlohmann::json recordJSON(const CDRRecord& record, int mode, bool anonymise);

// The batch as one compact JSON array. Bytes that are not UTF-8 (addresses
// come from peers) are replaced rather than failing the batch.
std::string batchJSON(const std::vector<CDRRecord>& batch, int mode, bool anonymise);

// The start (seconds since the epoch) of the day that holds nowSeconds, days
// beginning at midnight UTC shifted by offsetMinutes: with +120 the day
// starts at 22:00 UTC of the previous calendar day.
int64_t cdrDayStart(int64_t nowSeconds, int64_t offsetMinutes);
// "cdrs-%Y%m%d.csv" of the day that starts at dayStart.
std::string cdrFileName(int64_t dayStart, int64_t offsetMinutes);
