/*
 * Builds the raw header layouts of management replies and sends them whole over a socket. Each
 * formatter writes the status line through appendStatusLine and then its own fixed headers. Only
 * formatResponseWithHeaders adds Content-Length. sendResponse and sendPreflightResponse format a
 * reply and pass it to sendAll, which loops until every byte is written or send fails.
 */
#include "management/http_response.h"

#include <sys/socket.h>

#include <cerrno>

namespace http {

namespace {

void appendStatusLine(std::string& out, int status, std::string_view reason) {
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  // Any byte below 0x20 or equal to 0x7f becomes a blank, so an id carrying "\r\n" cannot end the
  // status line early.
  for (char c : reason) out.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c);
  out += "\r\n";
}

}  // namespace

std::string formatResponse(int status, std::string_view reason, std::string_view contentType,
                           std::string_view body) {
  std::string out;
  // The constant leaves room for the fixed header text, so appending normally needs no
  // reallocation.
  out.reserve(96 + reason.size() + contentType.size() + body.size());
  appendStatusLine(out, status, reason);
  out += "Access-Control-Allow-Origin: *\r\nContent-Type: ";
  out += contentType;
  out += "\r\n\r\n";
  out += body;
  return out;
}

std::string formatResponseWithHeaders(int status, std::string_view reason,
                                      std::string_view contentType, std::string_view headers,
                                      std::string_view body) {
  std::string out;
  out.reserve(96 + reason.size() + contentType.size() + headers.size() + body.size());
  appendStatusLine(out, status, reason);
  out += "Content-Type: ";
  out += contentType;
  out += "\r\n";
  // The header lines are copied as given, so each one must already end in CRLF or it will merge
  // with Content-Length.
  out += headers;
  out += "Content-Length: ";
  out += std::to_string(body.size());
  out += "\r\n\r\n";
  out += body;
  return out;
}

std::string formatPreflightResponse(int status, std::string_view reason, std::string_view body) {
  std::string out;
  out.reserve(160 + reason.size() + body.size());
  appendStatusLine(out, status, reason);
  out +=
      "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Headers: *\r\n"
      "Access-Control-Allow-Methods: *\r\n\r\n";
  out += body;
  return out;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns writing to a closed peer into an error return instead of a SIGPIPE
    // signal.
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n == -1) {
      if (errno == EINTR) continue;
      return false;
    }
    // send may write fewer bytes than asked; the loop continues with the remaining bytes.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool sendResponse(int fd, int status, std::string_view reason, std::string_view contentType,
                  std::string_view body) {
  return sendAll(fd, formatResponse(status, reason, contentType, body));
}

bool sendPreflightResponse(int fd, int status, std::string_view reason, std::string_view body) {
  return sendAll(fd, formatPreflightResponse(status, reason, body));
}

}  // namespace http
