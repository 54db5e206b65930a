// Management API replies: the header layouts the API answers with, and sending
// a reply whole over a blocking socket.
#pragma once

#include <string>
#include <string_view>

namespace http {

// The reply for anything that matches no route: no header at all.
constexpr std::string_view kDefaultReply = "HTTP/1.1 200 OK\r\n\r\nOK";

// "HTTP/1.1 <status> <reason>" with the CORS and Content-Type headers, then the
// body. No Content-Length: the connection is closed after the reply. Control
// characters in the reason (it can carry ids taken from the path) become
// blanks so that a reason can never start a header of its own.
std::string formatResponse(int status, std::string_view reason, std::string_view contentType,
                           std::string_view body);

// A reply of the daemon's own pages: status line, Content-Type, the given
// header lines (each ending in CRLF) and Content-Length, then the body. No
// CORS header: the pages are for a browser on the page's own origin.
std::string formatResponseWithHeaders(int status, std::string_view reason,
                                      std::string_view contentType, std::string_view headers,
                                      std::string_view body);

// The answer to a CORS preflight (OPTIONS): any origin, header and method.
std::string formatPreflightResponse(int status, std::string_view reason, std::string_view body);

// Format and send whole; false when the peer is gone.
bool sendResponse(int fd, int status, std::string_view reason, std::string_view contentType,
                  std::string_view body);
bool sendPreflightResponse(int fd, int status, std::string_view reason, std::string_view body);

// Writes all of `data` to `fd`, resuming after short writes and EINTR.
// Returns false when the peer is gone or the socket's send time-out passed.
bool sendAll(int fd, std::string_view data);

}  // namespace http
