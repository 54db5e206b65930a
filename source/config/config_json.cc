/*
 * Converts configuration JSON to plain integers and string lists, masks secrets in a copy for
 * display, and renders a document as file text or an exception as a log line. maskSecrets copies
 * the value once and maskInPlace edits only that copy, so the caller's document stays as it was.
 */
#include "config/config_json.h"

#include <cmath>
#include <limits>

using nlohmann::json;

int64_t jsonInteger(const json& value) {
  switch (value.type()) {
    case json::value_t::number_integer:
      return value.get<int64_t>();
    case json::value_t::number_unsigned:
      // Above INT64_MAX this wraps; callers keep only the low bits anyway.
      return static_cast<int64_t>(value.get<uint64_t>());
    case json::value_t::number_float: {
      // Truncation goes toward zero: 2.9 gives 2 and -2.9 gives -2.
      double d = std::trunc(value.get<double>());
      // A plain cast of an out-of-range double is undefined; clamp first.
      if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
      if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
      return static_cast<int64_t>(d);
    }
    case json::value_t::boolean:
      return value.get<bool>() ? 1 : 0;
    default:
      // Raises the library's own type_error ("type must be number, ...").
      return value.get<int64_t>();
  }
}

std::vector<std::string> jsonStringElements(const json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  out.reserve(value.size());
  for (const auto& element : value) {
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

bool isSecretMember(const std::string& name) {
  static const char* const kNames[] = {
      "password",      "password_hash", "auth.client_secret", "auth_header",  "auth_password",
      "http_auth_header", "auth.builtin_token", "client_secret", "refresh_token", "access_token",
      "state.redis.password", "webhook_secret"};
  // The whole member name is compared exactly and case-sensitively, so a dotted name matches only
  // a member spelled with the dot, not a nested path.
  for (const char* n : kNames) {
    if (name == n) return true;
  }
  return false;
}

namespace {

void maskInPlace(json& value) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (isSecretMember(it.key())) {
        // Only a secret member holding an empty string stays as it is. Any other value, including
        // a number, null or object, becomes the mask, and the code does not walk into a masked
        // value.
        bool empty = it.value().is_string() && it.value().get_ref<const std::string&>().empty();
        if (!empty) it.value() = kSecretMask;
      } else {
        maskInPlace(it.value());
      }
    }
  } else if (value.is_array()) {
    for (auto& element : value) maskInPlace(element);
  }
}

}  // namespace

json maskSecrets(const json& value) {
  json copy = value;
  maskInPlace(copy);
  return copy;
}

std::string serialiseConfig(const json& document) {
  // Indent 2 with blanks; ensure_ascii false keeps non-ASCII as UTF-8, and replace substitutes
  // invalid UTF-8 instead of throwing.
  std::string text = document.dump(2, ' ', false, json::error_handler_t::replace);
  text.push_back('\n');
  return text;
}

std::string jsonErrorText(const std::exception& e) {
  // Only a parse error is cut down to its byte offset; the what() text of every other exception
  // passes through unchanged.
  if (const auto* parse = dynamic_cast<const json::parse_error*>(&e)) {
    return "JSON parse error at byte " + std::to_string(parse->byte);
  }
  // Type and range errors name types and member names, not values.
  return e.what();
}
