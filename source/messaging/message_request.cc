/*
 * Reads a JSON body into a MessageRequest, stopping at the first problem and naming the member and
 * the reason in RequestError, with a byte position for syntax errors. Members are checked as they
 * appear and unknown ones are refused. Rules that span members (from and to required, exactly one
 * of text or hex, encoding agreement) run after all members are read. parseUtcTime, usable alone,
 * turns the schedule_at form into seconds since the Unix epoch.
 */
#include "messaging/message_request.h"

#include <nlohmann/json.hpp>

namespace messaging {

namespace {

using nlohmann::json;

constexpr size_t kMaxAddress = 20;
constexpr size_t kMaxClientRef = 64;
constexpr size_t kMaxUrl = 2048;
// Seven days: 604800 seconds, the bound named in the validity_s message.
constexpr uint32_t kMaxValiditySeconds = 7 * 24 * 3600;

// Fills both fields and yields false, so a check can return it directly.
bool fail(RequestError& error, std::string member, std::string reason) {
  error.member = std::move(member);
  error.reason = std::move(reason);
  return false;
}

// Optional + then 1 to kMaxAddress digits; a bare + fails because the emptiness check follows the
// prefix.
bool isNumber(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > kMaxAddress) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Each pair of digits, in either case, gives one octet, so "4a" gives 0x4A; out may hold a partial
// result when false.
bool readHex(std::string_view hex, std::string& out) {
  if (hex.size() % 2 != 0) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return true;
}

// A string member, or a refusal naming it.
bool stringOf(const json& v, const char* member, std::string& out, RequestError& error) {
  // Numbers, null and other JSON types are refused rather than converted.
  if (!v.is_string()) return fail(error, member, "must be a string");
  out = v.get<std::string>();
  return true;
}

}  // namespace

bool parseUtcTime(std::string_view t, int64_t& out) {
  // YYYY-MM-DDTHH:MM:SSZ
  if (t.size() != 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' ||
      t[19] != 'Z') {
    return false;
  }
  // The separators were checked at fixed positions, so only the exact 20-character form ending in
  // Z gets here; offsets and fractions fail, and each field must be all digits.
  auto number = [&](size_t at, size_t n, int& v) {
    v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      v = v * 10 + (t[i] - '0');
    }
    return true;
  };
  int year, month, day, hour, minute, second;
  if (!number(0, 4, year) || !number(5, 2, month) || !number(8, 2, day) || !number(11, 2, hour) ||
      !number(14, 2, minute) || !number(17, 2, second)) {
    return false;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // February gets 29 days only in leap years, so 2000 has one and 1900 does not; years before 1970
  // are refused, so the result is never negative.
  if (year < 1970 || month < 1 || month > 12 || day < 1 ||
      day > kDays[month - 1] + (month == 2 && leap ? 1 : 0) || hour > 23 || minute > 59 || second > 59) {
    return false;
  }
  // Days from the civil date (Howard Hinnant's algorithm).
  const int y = year - (month <= 2 ? 1 : 0);
  const int era = y / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Counting starts from March, so February ends the shifted year. For the first day of 1970:
  // y=1969, era=4, yoe=369, doy=306, doe=135080, and 584388+135080-719468 gives 0.
  const int64_t days = int64_t(era) * 146097 + doe - 719468;
  out = days * 86400 + hour * 3600 + minute * 60 + second;
  return true;
}

bool parseMessageRequest(std::string_view body, MessageRequest& out, RequestError& error) {
  // Both outputs are reset, so a refusal leaves nothing of an earlier call.
  out = MessageRequest();
  error = RequestError();
  json doc;
  try {
    doc = json::parse(body.begin(), body.end());
  } catch (const json::parse_error& e) {
    error.position = e.byte;
    return fail(error, "", "the body is not valid JSON");
  } catch (const json::exception&) {
    // A number too large for any integer or double.
    return fail(error, "", "the body is not valid JSON");
  }
  // Arrays, strings and numbers at the top level are refused.
  if (!doc.is_object()) return fail(error, "", "the body must be a JSON object");

  bool hasText = false, hasHex = false, hasEncoding = false;
  for (const auto& [member, v] : doc.items()) {
    if (member == "from") {
      if (!stringOf(v, "from", out.from, error)) return false;
      if (out.from.empty() || out.from.size() > kMaxAddress) {
        return fail(error, "from", "must have 1 to 20 characters");
      }
    } else if (member == "to") {
      // A single string is one recipient; an array needs 1 to kMaxRecipients strings.
      if (v.is_string()) {
        out.to.push_back(v.get<std::string>());
      } else if (v.is_array()) {
        if (v.empty() || v.size() > kMaxRecipients) return fail(error, "to", "must list 1 to 1000 numbers");
        for (const json& n : v) {
          if (!n.is_string()) return fail(error, "to", "must hold strings");
          out.to.push_back(n.get<std::string>());
        }
      } else {
        return fail(error, "to", "must be a number or a list of numbers");
      }
      // All collected numbers are checked together, so one bad entry refuses the whole member.
      for (const std::string& n : out.to) {
        if (!isNumber(n)) return fail(error, "to", "numbers have 1 to 20 digits and may start with +");
      }
    } else if (member == "text") {
      if (!stringOf(v, "text", out.content, error)) return false;
      hasText = true;
    } else if (member == "hex") {
      std::string hex;
      if (!stringOf(v, "hex", hex, error)) return false;
      // Decoded octets go into content, the same field that text fills.
      if (!readHex(hex, out.content)) return fail(error, "hex", "must be an even number of hexadecimal digits");
      hasHex = true;
    } else if (member == "encoding") {
      std::string name;
      if (!stringOf(v, "encoding", name, error)) return false;
      if (!parseEncoding(name, out.encoding)) {
        return fail(error, "encoding", "must be auto, gsm7, ucs2, latin1 or binary");
      }
      hasEncoding = true;
    } else if (member == "receipt") {
      std::string name;
      if (!stringOf(v, "receipt", name, error)) return false;
      if (name == "none") out.receipt = ReceiptWanted::None;
      else if (name == "final") out.receipt = ReceiptWanted::Final;
      else if (name == "failure") out.receipt = ReceiptWanted::Failure;
      else return fail(error, "receipt", "must be none, final or failure");
    } else if (member == "validity_s") {
      // Only JSON integers pass, so 60.0 and "60" are refused.
      if (!v.is_number_integer() || v.get<int64_t>() < 1 || v.get<int64_t>() > kMaxValiditySeconds) {
        return fail(error, "validity_s", "must be a whole number of seconds from 1 to 604800");
      }
      out.validitySeconds = static_cast<uint32_t>(v.get<int64_t>());
    } else if (member == "schedule_at") {
      std::string when;
      int64_t seconds = 0;
      if (!stringOf(v, "schedule_at", when, error)) return false;
      if (!parseUtcTime(when, seconds)) return fail(error, "schedule_at", "must be UTC as YYYY-MM-DDTHH:MM:SSZ");
      out.scheduleAt = seconds;
    } else if (member == "client_ref") {
      if (!stringOf(v, "client_ref", out.clientRef, error)) return false;
      if (out.clientRef.size() > kMaxClientRef) return fail(error, "client_ref", "must have at most 64 characters");
    } else if (member == "callback_url") {
      if (!stringOf(v, "callback_url", out.callbackUrl, error)) return false;
      const std::string_view url = out.callbackUrl;
      if (url.size() > kMaxUrl || !(url.starts_with("http://") || url.starts_with("https://"))) {
        return fail(error, "callback_url", "must be an http or https URL");
      }
    } else {
      // The echoed name is cut to 64 characters.
      return fail(error, member.size() <= 64 ? member : member.substr(0, 64), "is not a member of a message");
    }
  }
  if (out.from.empty()) return fail(error, "from", "is required");
  if (out.to.empty()) return fail(error, "to", "is required");
  // Equal flags mean neither or both were given, and both cases are refused.
  if (hasText == hasHex) return fail(error, "text", "exactly one of text and hex is required");
  // An explicit encoding given with hex must be binary; without one, hex implies binary.
  if (hasHex && hasEncoding && out.encoding != TextEncoding::Binary) {
    return fail(error, "encoding", "hex goes with the binary encoding");
  }
  if (hasHex) out.encoding = TextEncoding::Binary;
  // Text cannot be binary, since binary content comes only from hex.
  if (hasText && out.encoding == TextEncoding::Binary) return fail(error, "encoding", "binary needs hex");
  return true;
}

}  // namespace messaging
