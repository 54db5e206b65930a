/*
 * Decodes raw management requests with pure functions over bytes. frameRequest runs first on each
 * read and decides from the header block, Content-Length and Transfer-Encoding whether the buffer
 * holds a whole request within the limit. parseRequest then splits the framed bytes into the
 * request line, headers and body. Both use forEachLine and parseHeaderLine, so headers are
 * lower-cased and de-duplicated the same way in both. parseForm and the percent coders share
 * decodeEscapes and differ only in whether '+' means a blank.
 */
#include "management/http_request.h"

#include <cctype>

namespace http {

namespace {

constexpr std::string_view kBlankLine = "\r\n\r\n";
constexpr std::string_view kAuthorization = "authorization";

// The cast to unsigned char keeps std::tolower defined for bytes above 0x7f.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Calls fn(line) for every line of `text`: a carriage return ends a line and
// line feeds are dropped, so "\r\n" and a lone "\r" both end a line. A last
// line without carriage return is reported too.
template <typename Fn>
void forEachLine(std::string_view text, Fn&& fn) {
  std::string line;
  bool pending = false;
  for (char c : text) {
    // Dropping '\n' before anything else means "GE\nT" is read as "GET" inside one line.
    if (c == '\n') continue;
    if (c == '\r') {
      // A callback returning false stops the walk; the return value of the final pending line is
      // ignored.
      if (!fn(std::string_view(line))) return;
      line.clear();
      pending = false;
      continue;
    }
    line.push_back(c);
    pending = true;
  }
  if (pending) fn(std::string_view(line));
}

// Only `hay` is lower-cased, so `needle` must already be lower case.
size_t findCaseless(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return std::string_view::npos;
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    size_t k = 0;
    while (k < needle.size() && lower(hay[i + k]) == needle[k]) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a Content-Length value: decimal digits, optionally followed by
// blanks. Values beyond `limit` are reported as limit + 1 so that no sum can
// overflow.
bool parseLength(std::string_view text, size_t limit, size_t& out) {
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  if (text.empty()) return false;
  size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    // Digits stop accumulating once the value passes `limit`, while later digits are still
    // checked. With limit 1024, "99999…" stops at 9999 and gives 1025.
    if (value <= limit) value = value * 10 + static_cast<size_t>(c - '0');
  }
  out = value > limit ? limit + 1 : value;
  return true;
}

}  // namespace

void parseHeaderLine(std::string_view line, HeaderMap& headers) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string_view rawName = line.substr(0, colon);
  while (!rawName.empty() && isBlank(rawName.back())) rawName.remove_suffix(1);
  std::string name;
  name.reserve(rawName.size());
  for (char c : rawName) name.push_back(lower(c));
  // A duplicate name leaves the first value in place, so the first Content-Length wins.
  if (headers.count(name) != 0) return;

  // The search covers the whole line, name included. For "AUTHORIZATION: Bearer AbCdEf" the match
  // ends at the colon, so the whole value keeps its case. When there is no match, keepCaseFrom
  // stays npos and every character is lower-cased.
  size_t keepCaseFrom = findCaseless(line, kAuthorization);
  if (keepCaseFrom != std::string_view::npos) keepCaseFrom += kAuthorization.size();
  // An idempotency key is the client's own token: "aB" and "ab" are two.
  if (name == "idempotency-key") keepCaseFrom = colon + 1;
  size_t i = colon + 1;
  while (i < line.size() && isBlank(line[i])) ++i;
  std::string value;
  // i never exceeds line.size(), so this difference cannot wrap.
  value.reserve(line.size() - i);
  for (; i < line.size(); ++i) value.push_back(i >= keepCaseFrom ? line[i] : lower(line[i]));
  headers.emplace(std::move(name), std::move(value));
}

Frame frameRequest(std::string_view data, size_t limit) {
  Frame frame;
  size_t blank = data.find(kBlankLine);
  if (blank == std::string_view::npos) {
    // Without a blank line the request is still incomplete, unless the buffer has already reached
    // the limit.
    frame.status = data.size() >= limit ? FrameStatus::TooLarge : FrameStatus::NeedMore;
    return frame;
  }
  frame.headersDone = true;
  // headerEnd includes the four bytes of the blank line, so it is the offset of the first body
  // byte.
  frame.headerEnd = blank + kBlankLine.size();
  if (frame.headerEnd > limit) {
    frame.status = FrameStatus::TooLarge;
    return frame;
  }
  HeaderMap headers;
  // The request line goes through parseHeaderLine as well; without a colon it adds nothing.
  forEachLine(data.substr(0, blank), [&](std::string_view line) {
    parseHeaderLine(line, headers);
    return true;
  });
  auto expect = headers.find("expect");
  // Values are lower-cased, so "100-Continue" matches too. This is set before the body is checked,
  // so a NeedMore frame can still request the interim reply.
  frame.expectContinue = expect != headers.end() && expect->second == "100-continue";

  auto length = headers.find("content-length");
  // Transfer-Encoding is refused only when Content-Length is absent; when both are present, the
  // length decides.
  if (length == headers.end() && headers.count("transfer-encoding") != 0) {
    frame.status = FrameStatus::LengthRequired;
    return frame;
  }
  if (length == headers.end()) {
    // No declared body: whatever came with the headers is the body.
    frame.size = data.size() < limit ? data.size() : limit;
    // Here size is capped at the limit, while the status reports any excess.
    frame.status = data.size() > limit ? FrameStatus::TooLarge : FrameStatus::Complete;
    return frame;
  }
  size_t bodyBytes = 0;
  if (!parseLength(length->second, limit, bodyBytes)) {
    frame.status = FrameStatus::BadLength;
    return frame;
  }
  // headerEnd <= limit holds from the check above, so the subtraction cannot wrap. An overflowed
  // length arrives as limit + 1 and always fails here. With limit 1024 and headerEnd 30, a length
  // of 994 is accepted and 995 is not.
  if (bodyBytes > limit - frame.headerEnd) {
    frame.status = FrameStatus::TooLarge;
    return frame;
  }
  frame.size = frame.headerEnd + bodyBytes;
  frame.status = data.size() >= frame.size ? FrameStatus::Complete : FrameStatus::NeedMore;
  return frame;
}

ParseStatus parseRequest(std::string_view data, Request& out) {
  // Resetting first keeps nothing from a previously parsed request.
  out = Request{};
  size_t blank = data.find(kBlankLine);
  std::string_view head = data;
  if (blank != std::string_view::npos) {
    out.hasBlankLine = true;
    head = data.substr(0, blank);
    // The body is kept raw, so its line breaks are never split into headers.
    out.body.assign(data.substr(blank + kBlankLine.size()));
  }

  bool first = true;
  bool valid = true;
  forEachLine(head, [&](std::string_view line) {
    if (!first) {
      parseHeaderLine(line, out.headers);
      return true;
    }
    first = false;
    size_t space = line.find(' ');
    if (space == std::string_view::npos) {
      valid = false;
      return false;
    }
    out.method.assign(line.substr(0, space));
    // The path starts at the first '/' anywhere on the line and ends at the next blank. A line
    // with no '/' leaves the path empty.
    size_t slash = line.find('/');
    if (slash != std::string_view::npos) {
      size_t end = line.find(' ', slash);
      if (end == std::string_view::npos) {
        valid = false;
        return false;
      }
      out.path.assign(line.substr(slash, end - slash));
    }
    return true;
  });
  // An input without any line has no request line either.
  if (first || !valid) return ParseStatus::NoReply;
  return ParseStatus::Ok;
}

FormMap parseForm(std::string_view body) {
  FormMap form;
  while (true) {
    size_t amp = body.find('&');
    // substr with npos takes the rest of the body, so the last piece is handled like the others.
    // An empty body gives one empty piece with no '=', which yields an empty map.
    std::string_view piece = body.substr(0, amp);
    size_t eq = piece.find('=');
    if (eq != std::string_view::npos) {
      // The split is at the first '=', so "c==2" gives key "c" and value "=2".
      form[formDecode(piece.substr(0, eq))] = formDecode(piece.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    body.remove_prefix(amp + 1);
  }
  return form;
}

namespace {

std::string decodeEscapes(std::string_view text, bool plusIsBlank) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (plusIsBlank && text[i] == '+') {
      out.push_back(' ');
      continue;
    }
    // An escape needs two more characters that are both hex. With "%%41", the first '%' is copied
    // as is and "%41" then becomes 'A', giving "%A".
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
        hexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
      i += 2;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

std::string percentDecode(std::string_view text) { return decodeEscapes(text, false); }

std::string formDecode(std::string_view text) { return decodeEscapes(text, true); }

std::string percentEncode(std::string_view text) {
  // Hex digits are upper case, so a blank becomes "%20" and byte 0xff becomes "%FF".
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (alnum || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0x0f]);
    }
  }
  return out;
}

}  // namespace http
