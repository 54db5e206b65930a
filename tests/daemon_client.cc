/*
 * Implements the loopback test client. SMPP PDUs are built as byte strings with big-endian header
 * words. They are read back by polling the socket against one deadline, so no call blocks past its
 * limit. bindAndWait runs connectLoopback, sendBytes, bindPDU and readPDU in turn. httpExchange
 * returns raw replies that httpStatus and httpBody take apart, and requestToken uses all three for
 * the token endpoint. No state is kept between calls; each function works only on the descriptor
 * or strings it is given.
 */
#include "daemon_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace testsupport {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Appends v most significant octet first; 0x00000009 becomes 00 00 00 09.
void putU32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

uint32_t getU32(const std::string& s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
         (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}

// SMPP C-octet strings end in a NUL, so an empty text becomes the single octet 0.
void putCString(std::string& out, const std::string& text) {
  out += text;
  out.push_back('\0');
}

// Reads exactly n octets into out before the deadline.
ReadResult readExactly(int fd, size_t n, std::string& out, SteadyClock::time_point deadline) {
  // The time left is recomputed on each pass, so all partial reads share one deadline rather than
  // each getting a fresh timeout.
  while (out.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return ReadResult::Timeout;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r == -1 && errno == EINTR) continue;
    if (r <= 0) return ReadResult::Timeout;
    char buffer[4096];
    // Never asks for more than the octets still missing, so bytes of a following PDU stay in the
    // socket. With n = 16 and nothing read yet, want is 16.
    size_t want = n - out.size() < sizeof buffer ? n - out.size() : sizeof buffer;
    ssize_t got = recv(fd, buffer, want, 0);
    if (got == -1 && errno == EINTR) continue;
    // recv returning 0 means the peer closed; recv errors are reported the same way.
    if (got <= 0) return ReadResult::Closed;
    out.append(buffer, static_cast<size_t>(got));
  }
  return ReadResult::Ok;
}

}  // namespace

int connectLoopback(int port) {
  // SOCK_CLOEXEC keeps the descriptor from being inherited across exec by processes the tests
  // spawn.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd == -1) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == -1) {
    close(fd);
    return -1;
  }
  return fd;
}

// Loops until every octet is written, since send may write only part. MSG_NOSIGNAL turns a closed
// peer into a false return instead of SIGPIPE.
bool sendBytes(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n == -1 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string smppPDU(uint32_t commandId, uint32_t sequence, const std::string& body,
                    uint32_t status) {
  std::string out;
  // command_length includes the header, so a 5-octet body gives 21.
  putU32(out, static_cast<uint32_t>(16 + body.size()));
  putU32(out, commandId);
  putU32(out, status);
  putU32(out, sequence);
  return out + body;
}

std::string bindPDU(const std::string& systemId, const std::string& password, uint32_t sequence,
                    uint32_t commandId, uint8_t version) {
  std::string body;
  putCString(body, systemId);
  putCString(body, password);
  putCString(body, "");               // system_type
  body.push_back(static_cast<char>(version));
  body.push_back('\0');               // addr_ton
  body.push_back('\0');               // addr_npi
  putCString(body, "");               // address_range
  return smppPDU(commandId, sequence, body);
}

std::string submitPDU(uint32_t sequence, const std::string& destination) {
  std::string body;
  putCString(body, "");  // service_type
  // Sets source_addr_ton and source_addr_npi to 1, then the source "1000"; the two 1s after it are
  // the destination's ton and npi.
  body.push_back('\1');
  body.push_back('\1');
  putCString(body, "1000");
  body.push_back('\1');
  body.push_back('\1');
  putCString(body, destination);
  body.push_back('\0');  // esm_class
  body.push_back('\0');  // protocol_id
  body.push_back('\0');  // priority_flag
  putCString(body, "");  // schedule_delivery_time
  putCString(body, "");  // validity_period
  body.push_back('\0');  // registered_delivery
  body.push_back('\0');  // replace_if_present_flag
  body.push_back('\0');  // data_coding
  body.push_back('\0');  // sm_default_msg_id
  const std::string text = "hello";
  // sm_length is one octet, here 5 for "hello".
  body.push_back(static_cast<char>(text.size()));
  body += text;
  return smppPDU(0x00000004, sequence, body);
}

ReadResult readPDU(int fd, PDU& out, std::chrono::milliseconds limit) {
  auto deadline = SteadyClock::now() + limit;
  std::string header;
  // The header and body reads share the one deadline taken from limit.
  ReadResult r = readExactly(fd, 16, header, deadline);
  if (r != ReadResult::Ok) return r;
  uint32_t length = getU32(header, 0);
  out.commandId = getU32(header, 4);
  out.status = getU32(header, 8);
  out.sequence = getU32(header, 12);
  out.body.clear();
  // Lengths below 16 or above 1 MiB are reported as Closed, with the header fields already filled
  // in and the body left empty.
  if (length < 16 || length > (1u << 20)) return ReadResult::Closed;
  return readExactly(fd, length - 16, out.body, deadline);
}

// Uses a zero-timeout poll. A closed peer also reads as waiting, so this is true only when neither
// data nor a close is pending.
bool nothingWaiting(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 0;
}

// fd is set even when the send or read fails, so the caller must close it whenever it is not -1.
// The int64_t return keeps -1 apart from any 32-bit command_status.
int64_t bindAndWait(int port, const std::string& systemId, const std::string& password, int& fd) {
  fd = connectLoopback(port);
  if (fd == -1 || !sendBytes(fd, bindPDU(systemId, password, 1))) return -1;
  PDU pdu;
  if (readPDU(fd, pdu) != ReadResult::Ok || pdu.commandId != 0x80000009) return -1;
  return pdu.status;
}

std::string httpExchange(int port, const std::string& request, std::chrono::milliseconds limit) {
  int fd = connectLoopback(port);
  if (fd == -1) return {};
  std::string reply;
  // Reads until the server closes, a read fails or limit passes, and returns whatever arrived. A
  // server that keeps the connection open costs the full limit.
  if (sendBytes(fd, request)) {
    auto deadline = SteadyClock::now() + limit;
    char buffer[65536];
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      int r = poll(&p, 1, static_cast<int>(left.count()));
      if (r == -1 && errno == EINTR) continue;
      if (r <= 0) break;
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      reply.append(buffer, static_cast<size_t>(n));
    }
  }
  close(fd);
  return reply;
}

int httpStatus(const std::string& reply) {
  // The reply must start with "HTTP/1.1 " and hold three status digits at offsets 9 to 11, hence
  // the 12-octet minimum.
  if (reply.rfind("HTTP/1.1 ", 0) != 0 || reply.size() < 12) return 0;
  return std::stoi(reply.substr(9, 3));
}

std::string httpBody(const std::string& reply) {
  size_t blank = reply.find("\r\n\r\n");
  return blank == std::string::npos ? std::string() : reply.substr(blank + 4);
}

std::string requestToken(int port, const std::string& clientId, const std::string& secret) {
  std::string form = "grant_type=client_credentials&scope=api&client_id=" + clientId +
                     "&client_secret=" + secret;
  std::string reply = httpExchange(
      port, "POST /oauth2/v1/token HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
            "Content-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form);
  std::string body = httpBody(reply);
  // The key is matched literally, so a reply with whitespace after the colon yields an empty
  // token.
  const std::string key = "\"access_token\":\"";
  size_t at = body.find(key);
  if (httpStatus(reply) != 200 || at == std::string::npos) return {};
  // The token runs up to the next quote after the key.
  size_t end = body.find('"', at + key.size());
  return body.substr(at + key.size(), end - at - key.size());
}

}  // namespace testsupport
