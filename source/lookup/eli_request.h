// The request document the ELI service receives for one submission:
//
//   {"ipaddr": "...", "submitsm": {...}, "systemid": "...", "type": 0}
//
// compact, members in ascending byte order of their names at every level.
// Times are UTC "%Y-%m-%dT%H:%M:%S"; "schedule_delivery_time" only when the
// submission has one, "validity_period" always; "short_message" is an array
// of octet values; "tlvs" only when there are optional parameters, each as
// {"length": n, "tag": n, "value": "..."}.
//
// Texts from the wire need not be UTF-8, but a JSON string must be. A text
// that is valid UTF-8 goes as it is; one that is not carries each octet as
// the code point of the same value (U+0000 .. U+00FF), so nothing is lost and
// the document always serialises. For a TLV the service tells the two apart
// by "length": it equals the value's UTF-8 length only in the first case (or
// when the value is plain ASCII, where both read the same).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "smpp/pdu_codec.h"

std::string buildELIRequestBody(const std::string& systemId, const std::string& peerIP,
                                const SMPP::T_SubmitSM& submit, int32_t type);

// The JSON-safe form of octets described above.
std::string jsonSafeText(std::string_view octets);

// "%Y-%m-%dT%H:%M:%S" in UTC of microseconds since the epoch.
std::string eliTimeText(uint64_t timeUs);
