/*
 * Turns a sendsms query or form body into a SendsmsRequest, or into one of the fixed SendsmsAnswer
 * refusals, and fills the escapes of a delivery-report URL from a DlrEvent. parseSendsms collects
 * every known key first and then checks in a fixed order: user, receiver, sender, receiver syntax
 * and count, content, numeric options, then charset. A request with several faults therefore gets
 * the answer of the earliest failing check.
 */
#include "messaging/kannel_sendsms.h"

#include <charconv>
#include <ctime>

#include "management/http_request.h"

namespace messaging {

namespace {

// True only if from_chars consumes the whole text as a base-10 integer in [low, high]; "", "12a"
// and "+5" fail, and out may hold a partly read value when false.
bool number(std::string_view text, int64_t low, int64_t high, int64_t& out) {
  const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  return r.ec == std::errc() && r.ptr == text.data() + text.size() && out >= low && out <= high;
}

// The + is dropped before the length check, so a bare "+" is refused and up to 20 digits may
// follow it.
bool isReceiver(std::string_view n) {
  if (!n.empty() && n[0] == '+') n.remove_prefix(1);
  if (n.empty() || n.size() > 20) return false;
  for (char c : n) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Text in charset as UTF-8 (UTF-16BE: as UCS-2 octets checked by decoding).
bool toUtf8(std::string_view charset, const std::string& in, std::string& out) {
  std::string name;
  // Upper-cases ASCII letters only, so "utf-8" and "latin1" match the names below.
  for (char c : charset) name.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c));
  // No charset means UTF-8: the text is kept as it came and refused unless it is valid UTF-8, as
  // %C3%28 is not.
  if (name.empty() || name == "UTF-8" || name == "UTF8") {
    out = in;
    return isUtf8(in);
  }
  if (name == "ISO-8859-1" || name == "LATIN1") {
    out = decodeText(kDataCodingLatin1, in, false);
    return true;
  }
  if (name == "UTF-16BE" || name == "UCS-2" || name == "UCS2") {
    // An odd octet count is refused before decoding, and a decoded result holding that three-octet
    // sequence counts as a failed conversion.
    if (in.size() % 2 != 0) return false;
    out = decodeText(kDataCodingUcs2, in, false);
    return out.find("\xef\xbf\xbd") == std::string::npos;
  }
  return false;
}

}  // namespace

bool parseSendsms(std::string_view query, SendsmsRequest& out, SendsmsAnswer& answer) {
  // Reset first, so no field of an earlier call survives a refusal.
  out = SendsmsRequest();
  std::string text, charset, to, coding, udh, mask, validity, deferred;
  bool hasText = false;
  auto bad = [&](SendsmsAnswer a) {
    answer = a;
    return false;
  };
  // Later keys replace earlier ones; the short names are Kannel's too.
  for (auto& [key, value] : http::parseForm(query)) {
    if (key == "username" || key == "user") out.username = std::move(value);
    else if (key == "password" || key == "pass") out.password = std::move(value);
    else if (key == "from") out.from = std::move(value);
    else if (key == "to") to = std::move(value);
    else if (key == "text") text = std::move(value), hasText = true;
    else if (key == "charset") charset = std::move(value);
    else if (key == "coding") coding = std::move(value);
    else if (key == "udh") udh = std::move(value);
    else if (key == "dlr-mask" || key == "dlrmask") mask = std::move(value);
    else if (key == "dlr-url" || key == "dlrurl") out.dlrUrl = std::move(value);
    else if (key == "validity") validity = std::move(value);
    else if (key == "deferred") deferred = std::move(value);
  }
  // Only the presence of a username is checked here; the password is not looked at in this
  // function.
  if (out.username.empty()) return bad(kSendsmsAuthFailed);
  if (to.empty()) return bad(kSendsmsNoReceiver);
  if (out.from.empty()) return bad(kSendsmsNoSender);
  // Splits on single blanks, and a + in the form decodes to one. Empty pieces from doubled or
  // trailing blanks are skipped, so "to=+" ends in the no-receiver answer below.
  for (size_t at = 0; at < to.size();) {
    const size_t blank = to.find(' ', at);
    const std::string n = to.substr(at, blank == std::string::npos ? std::string::npos : blank - at);
    if (!n.empty()) {
      if (!isReceiver(n)) return bad(kSendsmsBadReceiver);
      out.to.push_back(n);
    }
    if (blank == std::string::npos) break;
    at = blank + 1;
  }
  if (out.to.empty()) return bad(kSendsmsNoReceiver);
  if (out.to.size() > 1000) return bad(kSendsmsTooManyReceivers);
  // A text key with an empty value counts as no text; a UDH alone is enough.
  if ((!hasText || text.empty()) && udh.empty()) return bad(kSendsmsEmpty);

  int64_t v = 0;
  if (!mask.empty()) {
    if (!number(mask, 0, 31, v)) return bad(kSendsmsBadParameter);
    out.dlrMask = static_cast<int>(v);
  }
  if (!validity.empty()) {
    if (!number(validity, 1, 10080, v)) return bad(kSendsmsBadParameter);
    out.validityMinutes = static_cast<uint32_t>(v);
  }
  if (!deferred.empty()) {
    if (!number(deferred, 1, 10080, v)) return bad(kSendsmsBadParameter);
    out.deferredMinutes = static_cast<uint32_t>(v);
  }
  if (!coding.empty() && !number(coding, 0, 2, v)) return bad(kSendsmsBadParameter);
  out.udh = std::move(udh);
  // Coding 1 skips conversion entirely, so an unsupported charset is not refused on this path.
  if (coding == "1") {
    // 8-bit: the octets as they came, whatever the charset says.
    out.encoding = TextEncoding::Binary;
    out.content = std::move(text);
    return true;
  }
  if (!toUtf8(charset, text, out.content)) return bad(kSendsmsConversion);
  out.encoding = coding == "0" ? TextEncoding::Gsm7 : coding == "2" ? TextEncoding::Ucs2 : TextEncoding::Auto;
  return true;
}

std::string fillDlrUrl(std::string_view url, const DlrEvent& e) {
  // Rewrites a leading 00 as +, so "0012" becomes "+12"; other numbers stay as they are.
  auto plus = [](const std::string& n) { return n.starts_with("00") ? "+" + n.substr(2) : n; };
  std::string out;
  for (size_t i = 0; i < url.size(); ++i) {
    // A % that is the last character is copied as it stands.
    if (url[i] != '%' || i + 1 == url.size()) {
      out.push_back(url[i]);
      continue;
    }
    // Consumes the escape letter, so the loop's ++i moves past both characters.
    const char c = url[++i];
    switch (c) {
      case 'd': out += std::to_string(e.type); break;
      case 'A': out += http::percentEncode(e.smscAnswer); break;
      case 'I': out += http::percentEncode(e.messageId); break;
      case 'p': out += http::percentEncode(e.sender); break;
      case 'P': out += http::percentEncode(e.receiver); break;
      case 'q': out += http::percentEncode(plus(e.sender)); break;
      case 'Q': out += http::percentEncode(plus(e.receiver)); break;
      case 'T': out += std::to_string(e.unixTime); break;
      case 't': {
        // Formatted in UTC via gmtime_r, then percent-encoded, so the blank and the colons are
        // escaped.
        const time_t t = static_cast<time_t>(e.unixTime);
        std::tm tm{};
        gmtime_r(&t, &tm);
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
        out += http::percentEncode(text);
        break;
      }
      case 'F': out += http::percentEncode(e.smscMessageId); break;
      case 'i': out += http::percentEncode(e.smscName); break;
      case '%': out.push_back('%'); break;
      // An unknown escape such as %z keeps both of its characters.
      default:
        out.push_back('%');
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace messaging
