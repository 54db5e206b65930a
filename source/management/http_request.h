// Decoding of management API requests: framing of the received bytes, the
// request line, header lines and url-encoded forms. Pure functions over bytes
// so that they can be driven from a table and fuzzed; no socket, clock or log.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace http {

// Whole-request limit: request line, headers and body together.
constexpr size_t kMaxRequestBytes = 65536;

using HeaderMap = std::map<std::string, std::string>;
using FormMap = std::map<std::string, std::string>;

enum class FrameStatus {
  NeedMore,  // keep reading
  Complete,  // `size` bytes form the request
  TooLarge,  // the request cannot fit within the limit
  BadLength, // Content-Length is not a decimal number
  LengthRequired,  // a Transfer-Encoding body without Content-Length (not read)
};

struct Frame {
  FrameStatus status = FrameStatus::NeedMore;
  size_t size = 0;           // bytes of the whole request when Complete
  size_t headerEnd = 0;      // offset of the body when the blank line was seen
  bool headersDone = false;  // the blank line after the headers was received
  bool expectContinue = false;
};

// Decides whether `data` (everything received so far) holds a whole request:
// the headers up to the blank line, then exactly Content-Length body bytes.
// Without Content-Length the body is whatever arrived with the headers,
// except that a body announced by Transfer-Encoding (chunked) is refused: it
// is never decoded, so answering it would report a failure as success.
// Refuses requests whose headers or declared length exceed `limit` bytes.
Frame frameRequest(std::string_view data, size_t limit = kMaxRequestBytes);

struct Request {
  std::string method;  // as sent, case kept
  std::string path;    // raw, query not split off
  HeaderMap headers;   // names lower-cased; see parseHeaderLine for values
  std::string body;    // after the blank line
  bool hasBlankLine = false;
};

enum class ParseStatus {
  Ok,
  NoReply,  // request line without a blank, or path not followed by a blank
};

// Parses one received request. Lines end at a carriage return; line feeds are
// skipped. Header lines are taken up to the blank line (all lines when there
// is none).
ParseStatus parseRequest(std::string_view data, Request& out);

// Adds one "name: value" line to `headers` (the first line with a name wins).
// Names are lower-cased and stripped of trailing blanks; values are stripped of
// leading blanks and lower-cased, except the characters that follow the word
// "authorization" on its line, which keep their case (bearer tokens), and
// the value of "idempotency-key".
// Lines without ":" are ignored.
void parseHeaderLine(std::string_view line, HeaderMap& headers);

// Splits an url-encoded body at "&" into key=value pairs; keys and values are
// percent-decoded and "+" reads as a blank, so secrets holding "&", "=",
// "+" or "%" arrive as sent. Pieces without "=" are ignored; a later key
// replaces an earlier one.
FormMap parseForm(std::string_view body);

// Decodes %XX escapes of one path segment; an incomplete or non-hex escape is
// kept as it stands. "+" is not a blank in paths.
std::string percentDecode(std::string_view text);

// Encodes everything but the unreserved characters (RFC 3986), so that any
// operand survives as one path segment or form value.
std::string percentEncode(std::string_view text);

// Decodes one form key or value: %XX escapes and "+" as a blank.
std::string formDecode(std::string_view text);

}  // namespace http
