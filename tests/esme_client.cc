/*
 * Implements a blocking SMPP client for tests over one loopback TCP socket. Static helpers build
 * PDUs (16-byte big-endian header plus body) and submit_sm bodies, sendBytes writes them out in
 * full, and next reassembles incoming bytes held in in_ into whole PDUs. bind and waitFor build on
 * next, keeping any PDU that does not match in skipped_ so tests can still inspect it. A failed
 * socket or connect leaves fd_ at -1, after which every send returns false and reads can only
 * return PDUs already buffered.
 */
#include "esme_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

namespace {

// Appends v most significant byte first, e.g. 0x00000015 becomes 00 00 00 15, the byte order of
// SMPP headers.
void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// A zero byte inside s would end the field early for whoever parses it, since the terminator is
// the only delimiter.
void putCString(std::vector<uint8_t>& out, const std::string& s) {
  out.insert(out.end(), s.begin(), s.end());
  out.push_back(0);
}

// The caller must have at least four readable bytes at p.
uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

}  // namespace

// With no zero byte in the body, the whole body is returned.
std::string EsmeClient::Pdu::firstCString() const {
  std::string s;
  for (uint8_t c : body) {
    if (c == 0) break;
    s.push_back(static_cast<char>(c));
  }
  return s;
}

// deliver_sm: service_type, source (ton, npi, addr), dest (ton, npi, addr),
// esm_class, protocol_id, priority, schedule, validity, registered_delivery,
// replace, data_coding, sm_default_msg_id, sm_length, short_message.
std::string EsmeClient::Pdu::shortMessage() const {
  // pos walks the deliver_sm layout listed above: each skipCString moves past a string and its
  // terminator, and each fixed step moves past one-byte fields.
  size_t pos = 0;
  auto skipCString = [&] {
    while (pos < body.size() && body[pos] != 0) ++pos;
    // On a body with no zero left, pos ends past the end, which the bounds checks below catch.
    ++pos;
  };
  skipCString();
  // Skips source ton and npi.
  pos += 2;
  skipCString();
  pos += 2;
  skipCString();
  // Skips esm_class, protocol_id and priority_flag.
  pos += 3;
  // Skips the schedule and validity strings.
  skipCString();
  skipCString();
  // Skips the four one-byte fields up to sm_length.
  pos += 4;
  if (pos >= body.size()) return "";
  size_t length = body[pos++];
  // A truncated body yields an empty result, e.g. sm_length 5 with only 3 bytes left.
  if (pos + length > body.size()) return "";
  return std::string(body.begin() + pos, body.begin() + pos + length);
}

EsmeClient::EsmeClient(int port) : EsmeClient(port, nullptr) {}

EsmeClient::EsmeClient(int port, const std::function<void(int fd)>& beforeConnect) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The hook runs before connect so options that must precede the handshake, such as buffer sizes
  // or segment size, take effect.
  if (fd_ != -1 && beforeConnect) beforeConnect(fd_);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // A refused connect closes the socket, so connected() then reports false.
  if (fd_ != -1 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) close();
}

EsmeClient::~EsmeClient() { close(); }

void EsmeClient::close() {
  if (fd_ != -1) ::close(fd_);
  // Resetting fd_ makes close idempotent; the destructor after an explicit close does nothing.
  fd_ = -1;
}

std::vector<uint8_t> EsmeClient::encodePDU(uint32_t commandId, uint32_t status,
                                           uint32_t sequence, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> out;
  // command_length counts the header and the body, e.g. a 5-byte body gives 21.
  put32(out, static_cast<uint32_t>(16 + body.size()));
  put32(out, commandId);
  put32(out, status);
  put32(out, sequence);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

bool EsmeClient::sendPDU(uint32_t commandId, uint32_t status, uint32_t sequence,
                         const std::vector<uint8_t>& body) {
  return sendBytes(encodePDU(commandId, status, sequence, body));
}

bool EsmeClient::sendBytes(const std::vector<uint8_t>& out) {
  if (fd_ == -1) return false;
  size_t done = 0;
  while (done < out.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE; partial
    // sends loop until all bytes are out.
    ssize_t n = ::send(fd_, out.data() + done, out.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

uint32_t EsmeClient::bind(const std::string& systemId, const std::string& password,
                          uint32_t commandId) {
  std::vector<uint8_t> body;
  putCString(body, systemId);
  putCString(body, password);
  putCString(body, "");
  // Three one-byte fields follow the empty system_type, then an empty address_range.
  body.push_back(0x34);
  body.push_back(0);
  body.push_back(0);
  putCString(body, "");
  // The bind always uses sequence 1.
  if (!sendPDU(commandId, 0, 1, body)) return 0xFFFFFFFF;
  // The response id is the request id with the top bit set, e.g. 0x00000009 is answered by
  // 0x80000009.
  const uint32_t answer = commandId | 0x80000000u;
  Pdu pdu;
  if (!waitFor([answer](const Pdu& p) { return p.commandId == answer; }, pdu)) return 0xFFFFFFFF;
  return pdu.status;
}

bool EsmeClient::submit(uint32_t sequence, const std::string& destination,
                        uint8_t registeredDelivery, const std::string& text) {
  return sendPDU(0x00000004, 0, sequence, submitBody(destination, registeredDelivery, text));
}

std::vector<uint8_t> EsmeClient::submitBody(const std::string& destination,
                                            uint8_t registeredDelivery, const std::string& text) {
  std::vector<uint8_t> body;
  putCString(body, "");
  body.push_back(1);
  body.push_back(1);
  putCString(body, "12345");
  body.push_back(1);
  body.push_back(1);
  putCString(body, destination);
  body.push_back(0);  // esm_class
  body.push_back(0);  // protocol_id
  body.push_back(0);  // priority_flag
  putCString(body, "");
  putCString(body, "");
  body.push_back(registeredDelivery);
  body.push_back(0);  // replace_if_present_flag
  body.push_back(0);  // data_coding
  body.push_back(0);  // sm_default_msg_id
  // sm_length is one byte, so callers keep text within 255 bytes.
  body.push_back(static_cast<uint8_t>(text.size()));
  body.insert(body.end(), text.begin(), text.end());
  return body;
}

bool EsmeClient::next(Pdu& out, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Buffered bytes are parsed before any read, so PDUs that arrived together with an earlier one
    // are returned without waiting.
    if (in_.size() >= 16) {
      uint32_t length = get32(in_.data());
      // The bad header stays in in_, so every later call fails the same way.
      if (length < 16) return false;
      if (in_.size() >= length) {
        out.commandId = get32(in_.data() + 4);
        out.status = get32(in_.data() + 8);
        out.sequence = get32(in_.data() + 12);
        out.body.assign(in_.begin() + 16, in_.begin() + length);
        // Only the consumed PDU is erased; bytes of the following one stay.
        in_.erase(in_.begin(), in_.begin() + length);
        return true;
      }
    }
    if (fd_ == -1) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // A timeout or interrupted poll loops back to the deadline check.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    uint8_t buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // End of stream or an error ends the wait; a partial PDU remains in in_.
    if (n <= 0) return false;
    in_.insert(in_.end(), buf, buf + n);
  }
}

bool EsmeClient::closedByPeer(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (fd_ != -1 && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    // Waits in 50 ms slices; data that arrives is read and discarded.
    if (::poll(&p, 1, 50) <= 0) continue;
    uint8_t buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // Both an orderly close and a receive error such as a reset count as closed.
    if (n <= 0) return true;
  }
  return false;
}

bool EsmeClient::waitFor(const std::function<bool(const Pdu&)>& match, Pdu& out,
                         std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Each round hands next only the time left, so many unmatched PDUs cannot stretch the wait
    // past limit.
    if (left.count() <= 0) return false;
    Pdu pdu;
    if (!next(pdu, left)) return false;
    if (match(pdu)) {
      out = std::move(pdu);
      return true;
    }
    // skipped_ is never cleared here, so it keeps growing across calls in arrival order.
    skipped_.push_back(std::move(pdu));
  }
}

}  // namespace testsupport
