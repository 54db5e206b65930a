// Client side of process tests against the real daemon: raw TCP on
// loopback, a minimal SMPP client (bind, enquire_link, PDUs read with a
// deadline) and raw HTTP exchanges with the REST API. Every wait is bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace testsupport {

// A connected TCP socket to 127.0.0.1:port, or -1.
int connectLoopback(int port);
bool sendBytes(int fd, const std::string& bytes);

// One SMPP PDU as raw bytes.
std::string smppPDU(uint32_t commandId, uint32_t sequence, const std::string& body,
                    uint32_t status = 0);
// A bind PDU (bind_transceiver by default) for systemId / password.
std::string bindPDU(const std::string& systemId, const std::string& password, uint32_t sequence,
                    uint32_t commandId = 0x00000009, uint8_t version = 0x34);
// A submit_sm from "1000" to destination with a short text.
std::string submitPDU(uint32_t sequence, const std::string& destination);

struct PDU {
  uint32_t commandId = 0;
  uint32_t status = 0;
  uint32_t sequence = 0;
  std::string body;
};

enum class ReadResult { Ok, Closed, Timeout };

// Reads one whole PDU within limit.
ReadResult readPDU(int fd, PDU& out, std::chrono::milliseconds limit = std::chrono::seconds(10));
// True when nothing at all is waiting on fd right now (no data, no close).
bool nothingWaiting(int fd);

// Connects, binds and reads the bind_resp; answers its command_status, or
// -1 when no bind_resp came. fd receives the connection (closed by caller).
int64_t bindAndWait(int port, const std::string& systemId, const std::string& password, int& fd);

// Sends one HTTP request and reads until the server closes (or limit).
std::string httpExchange(int port, const std::string& request,
                         std::chrono::milliseconds limit = std::chrono::seconds(10));
// The status code of an HTTP reply ("HTTP/1.1 401 ..." gives 401); 0 if none.
int httpStatus(const std::string& reply);
// The body of an HTTP reply (after the blank line).
std::string httpBody(const std::string& reply);
// A token for the given client credentials; empty when refused.
std::string requestToken(int port, const std::string& clientId, const std::string& secret);

}  // namespace testsupport
