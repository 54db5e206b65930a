/*
 * Turns request and reply text into something fit for one log line. Control characters become
 * visible escapes. Url-encoded forms keep their shape but have secret values masked. JSON bodies
 * are parsed, masked and written again on one line, and any other body is shown only by its byte
 * count. bodyForLog picks the route by exact content type: formForLog for forms, a JSON re-dump
 * for JSON, and sizeOnly for everything else.
 */
#include "management/http_log.h"

#include <nlohmann/json.hpp>

#include "config/config_json.h"
#include "management/http_request.h"

namespace http {

namespace {

constexpr std::string_view kFormType = "application/x-www-form-urlencoded";
constexpr std::string_view kJsonType = "application/json";

// `what` is appended directly after "bytes", so it must carry its own separator: sizeOnly(15, ",
// not JSON") gives "(15 bytes, not JSON)".
std::string sizeOnly(size_t bytes, const char* what) {
  return "(" + std::to_string(bytes) + " bytes" + what + ")";
}

}  // namespace

std::string escapeForLog(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7f) {
      out += "\\x";
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0x0f]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string formForLog(std::string_view body) {
  std::string out;
  bool first = true;
  while (true) {
    size_t amp = body.find('&');
    std::string_view piece = body.substr(0, amp);
    // The '&' separators are written back between pieces, so the masked form keeps the same number
    // of pieces as the input.
    if (!first) out.push_back('&');
    first = false;
    size_t eq = piece.find('=');
    // The key is judged decoded, so "client%5Fsecret" is masked as well.
    if (eq != std::string_view::npos && isSecretMember(formDecode(piece.substr(0, eq)))) {
      // Only the key and its '=' are kept; whatever followed '=' is replaced by kSecretMask.
      out += escapeForLog(piece.substr(0, eq + 1));
      out += kSecretMask;
    } else {
      out += escapeForLog(piece);
    }
    if (amp == std::string_view::npos) break;
    body.remove_prefix(amp + 1);
  }
  return out;
}

std::string bodyForLog(std::string_view contentType, std::string_view body) {
  using nlohmann::json;
  // The comparison is exact, so a type with parameters such as "; charset=utf-8" falls through to
  // the size-only form.
  if (contentType == kFormType) return formForLog(body);
  if (contentType == kJsonType) {
    // Passing false means a parse failure yields a discarded value instead of throwing.
    json parsed = json::parse(body, nullptr, false);
    if (parsed.is_discarded()) return sizeOnly(body.size(), ", not JSON");
    // dump escapes control characters inside strings, so no line breaks.
    return maskSecrets(parsed).dump(-1, ' ', false, json::error_handler_t::replace);
  }
  return sizeOnly(body.size(), "");
}

}  // namespace http
