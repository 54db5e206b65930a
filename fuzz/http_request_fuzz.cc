// Management API request decoding: framing, request line, headers, the
// url-encoded form, the route table with its path cutting, and the body as a
// log line shows it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "management/http_log.h"
#include "management/http_request.h"
#include "management/http_route.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  http::Frame frame = http::frameRequest(input);
  if (frame.status == http::FrameStatus::Complete && frame.size > input.size()) __builtin_trap();

  http::Request request;
  if (http::parseRequest(input, request) != http::ParseStatus::Ok) return 0;
  http::FormMap form = http::parseForm(request.body);
  for (const char* method : {"GET", "get", "PUT", "put", "POST", "post", "DELETE", "delete"}) {
    http::Route route = http::matchRoute(method, request.path);
    // A decoded segment is never longer than its raw text.
    if (route.first.size() > request.path.size() || route.second.size() > request.path.size()) {
      __builtin_trap();
    }
  }
  http::Route own = http::matchRoute(request.method, request.path);
  (void)own;
  // Encoding then decoding gives the text back, in paths and in forms.
  if (http::percentDecode(http::percentEncode(request.path)) != request.path) __builtin_trap();
  if (http::formDecode(http::percentEncode(request.body)) != request.body) __builtin_trap();
  // A logged body never holds a line break.
  for (const char* type : {"application/x-www-form-urlencoded", "application/json", "text/plain"}) {
    std::string shown = http::bodyForLog(type, request.body);
    if (shown.find_first_of("\r\n") != std::string::npos) __builtin_trap();
  }
  return 0;
}
