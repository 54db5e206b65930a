/*
 * Turns the bodies of the lookup and ELI services into LookupAnswer and ELIAnswer records with
 * nlohmann::json, and parseBody catches every parse exception, so any input gives a record.
 * parseLookupAnswer walks "status", then "result", then the first element's nested code strings,
 * and stops with a flag at the first step that fails. parseELIAnswer reads each optional member on
 * its own, and readUnsigned sends a member of the wrong type or range to wrongTypes.
 * parseDecimalInt32 converts the code strings and accepts leading blanks and trailing text.
 */
#include "lookup/service_answer.h"

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

// Parses without exceptions escaping; a syntax error gives its byte offset.
bool parseBody(std::string_view body, json& out, size_t& errorByte) {
  try {
    out = json::parse(body);
    return true;
  } catch (const json::parse_error& e) {
    // The parse error's byte position goes into the record; any other exception carries no
    // position, so 0 is given.
    errorByte = e.byte;
  } catch (const std::exception&) {
    errorByte = 0;
  }
  return false;
}

const json* member(const json& object, const char* name) {
  auto it = object.find(name);
  // The pointer refers into object and is valid only while that document lives.
  return it == object.end() ? nullptr : &*it;
}

// Reads an unsigned integer member that must fit max; anything else is a
// wrong type, recorded by name.
bool readUnsigned(const json& object, const char* name, uint64_t max, uint64_t& out,
                  std::vector<std::string>& wrongTypes) {
  const json* value = member(object, name);
  // An absent member returns false without being named; only a member that is present but of the
  // wrong kind is recorded.
  if (value == nullptr) return false;
  if (value->is_number_unsigned() && value->get<uint64_t>() <= max) {
    out = value->get<uint64_t>();
    return true;
  }
  // This handles integers held as signed; a negative value, a fraction such as 8.5 or a null falls
  // through to wrongTypes.
  if (value->is_number_integer() && !value->is_number_unsigned() && value->get<int64_t>() >= 0 &&
      static_cast<uint64_t>(value->get<int64_t>()) <= max) {
    out = static_cast<uint64_t>(value->get<int64_t>());
    return true;
  }
  wrongTypes.emplace_back(name);
  return false;
}

// The string at object[outer][inner], or null.
const std::string* nestedString(const json& object, const char* outer, const char* inner) {
  const json* o = member(object, outer);
  if (o == nullptr || !o->is_object()) return nullptr;
  const json* s = member(*o, inner);
  if (s == nullptr || !s->is_string()) return nullptr;
  return s->get_ptr<const std::string*>();
}

}  // namespace

bool parseDecimalInt32(std::string_view text, int32_t& out) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  size_t digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
    value = value * 10 + (text[i] - '0');
    // Stopping once the value passes INT32_MAX + 1 keeps int64_t from overflowing on long input
    // and still allows -2147483648; "99999999999" fails at its tenth digit.
    if (value > int64_t(INT32_MAX) + 1) return false;
  }
  if (digits == 0) return false;
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) return false;
  out = static_cast<int32_t>(value);
  return true;
}

LookupAnswer parseLookupAnswer(std::string_view body) {
  LookupAnswer answer;
  json document;
  if (!parseBody(body, document, answer.errorByte)) {
    answer.syntaxError = true;
    return answer;
  }
  // A JSON value that is not an object leaves every flag false, unlike a syntax error.
  if (!document.is_object()) return answer;
  const json* status = member(document, "status");
  const json* result = member(document, "result");
  if (status == nullptr || !status->is_boolean() || !status->get<bool>() || result == nullptr) {
    return answer;
  }
  // This is set before the result's shape is checked, so a malformed result still counts as
  // carrying a network.
  answer.carriesNetwork = true;
  if (!result->is_array() || result->empty() || !(*result)[0].is_object()) {
    answer.malformedResult = true;
    return answer;
  }
  const json& first = (*result)[0];
  const std::string* mcc = nestedString(first, "countryDetail", "mobileCountryCode");
  const std::string* mnc = nestedString(first, "operatorDetail", "mobileNumberCode");
  if (mcc == nullptr || mnc == nullptr) {
    answer.malformedResult = true;
    return answer;
  }
  answer.mccText = *mcc;
  answer.mncText = *mnc;
  // The MCC is tried first; when it fails, the MNC is not converted and failedText holds the MCC
  // text.
  if (!parseDecimalInt32(*mcc, answer.mcc)) {
    answer.failedText = *mcc;
  } else if (!parseDecimalInt32(*mnc, answer.mnc)) {
    answer.failedText = *mnc;
  } else {
    return answer;
  }
  answer.conversionFailed = true;
  // Both are zeroed because a converted MCC stays in answer.mcc when only the MNC fails.
  answer.mcc = answer.mnc = 0;
  return answer;
}

ELIAnswer parseELIAnswer(std::string_view body) {
  ELIAnswer answer;
  json document;
  if (!parseBody(body, document, answer.errorByte)) {
    answer.syntaxError = true;
    return answer;
  }
  // Any parsed JSON, even a bare string, counts as an answer.
  answer.null = false;
  if (!document.is_object()) {
    answer.notAnObject = true;
    return answer;
  }
  if (const json* action = member(document, "action")) {
    if (!action->is_string()) {
      answer.wrongTypes.emplace_back("action");
    } else if (*action == "reject") {
      answer.action = ELIAnswer::Action::Reject;
    } else if (*action == "reject_dlr") {
      answer.action = ELIAnswer::Action::RejectDLR;
    }
  }
  uint64_t value = 0;
  if (readUnsigned(document, "cmdstatus", UINT32_MAX, value, answer.wrongTypes)) {
    answer.hasCmdStatus = true;
    answer.cmdStatus = static_cast<uint32_t>(value);
  }
  // "status" holds one octet, so 256 is named in wrongTypes rather than truncated.
  if (readUnsigned(document, "status", UINT8_MAX, value, answer.wrongTypes)) {
    answer.hasMessageState = true;
    answer.messageState = static_cast<uint8_t>(value);
  }
  if (readUnsigned(document, "networkerror", UINT8_MAX, value, answer.wrongTypes)) {
    answer.hasNetworkError = true;
    answer.networkError = static_cast<uint8_t>(value);
  }
  return answer;
}
