// Decoders of the answers of the MSISDN lookup and ELI services. The bodies
// come from outside the system: any octets at all must give a record, never
// an exception or a crash. A member of the wrong type counts as absent and is
// named in `wrongTypes`, for the caller to log.
//
// Pure: no log, clock or configuration; the services log what the records
// say.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The lookup answer: {"status": true, "result": [{"countryDetail":
// {"mobileCountryCode": "234"}, "operatorDetail": {"mobileNumberCode":
// "15"}}]}. Only an object whose "status" is the boolean true and which has a
// "result" carries a network; its first element then gives MCC and MNC.
struct LookupAnswer {
  bool syntaxError = false;  // not JSON; errorByte tells where
  size_t errorByte = 0;
  // "status" true and a "result" member.
  bool carriesNetwork = false;
  // "result" is not an array of objects holding both codes as strings.
  bool malformedResult = false;
  // As received; empty when the body did not get that far.
  std::string mccText;
  std::string mncText;
  // Both codes converted as decimal integers; on any failure both are 0 and
  // failedText holds the text that did not convert.
  bool conversionFailed = false;
  std::string failedText;
  int32_t mcc = 0;
  int32_t mnc = 0;
};

LookupAnswer parseLookupAnswer(std::string_view body);

// The ELI answer; every member optional.
struct ELIAnswer {
  enum class Action { Proceed, Reject, RejectDLR };
  // No answer at all: the body was not JSON, or the exchange failed five
  // times. The submission proceeds.
  bool null = true;
  bool syntaxError = false;
  size_t errorByte = 0;
  bool notAnObject = false;  // JSON, but not an object: no members
  Action action = Action::Proceed;
  bool hasCmdStatus = false;
  uint32_t cmdStatus = 0;
  // The receipt carries both in one octet each (message_state, err:%03d).
  bool hasMessageState = false;
  uint8_t messageState = 0;
  bool hasNetworkError = false;
  uint8_t networkError = 0;
  // Members present with a type or range they cannot have ("cmdstatus" as a
  // string or negative, "status" above 255, ...): treated as absent.
  std::vector<std::string> wrongTypes;
};

ELIAnswer parseELIAnswer(std::string_view body);

// Leading blanks, an optional sign, then decimal digits up to the first
// other character; false when there is no digit or the value does not fit
// 32 bits. The number conversion the lookup codes get.
bool parseDecimalInt32(std::string_view text, int32_t& out);
