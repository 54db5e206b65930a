// A small blocking ESME for process tests: connects to the daemon on
// 127.0.0.1, binds, sends submit_sm and reads the PDUs that come back. Every
// read is bounded by a deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

class EsmeClient {
 public:
  struct Pdu {
    uint32_t commandId = 0;
    uint32_t status = 0;
    uint32_t sequence = 0;
    std::vector<uint8_t> body;
    // The leading C-octet string of the body (message id of a submit_sm_resp).
    std::string firstCString() const;
    // The short_message of a deliver_sm, as text.
    std::string shortMessage() const;
  };

  explicit EsmeClient(int port);
  // beforeConnect runs on the socket before it connects (buffer sizes).
  EsmeClient(int port, const std::function<void(int fd)>& beforeConnect);
  ~EsmeClient();
  EsmeClient(const EsmeClient&) = delete;
  EsmeClient& operator=(const EsmeClient&) = delete;

  bool connected() const { return fd_ != -1; }
  // bind_transceiver (or the bind command given); answers the bind_resp
  // status, 0xFFFFFFFF on no answer.
  uint32_t bind(const std::string& systemId, const std::string& password,
                uint32_t commandId = 0x00000009);
  // Sends a submit_sm (or data_sm when commandId says so) with this sequence.
  bool submit(uint32_t sequence, const std::string& destination, uint8_t registeredDelivery = 0,
              const std::string& text = "hello");
  bool sendPDU(uint32_t commandId, uint32_t status, uint32_t sequence,
               const std::vector<uint8_t>& body);
  // Bytes as they are, in one send: several PDUs (or broken ones) that the
  // daemon then finds in one read.
  bool sendBytes(const std::vector<uint8_t>& bytes);
  static std::vector<uint8_t> encodePDU(uint32_t commandId, uint32_t status, uint32_t sequence,
                                        const std::vector<uint8_t>& body = {});
  static std::vector<uint8_t> submitBody(const std::string& destination,
                                         uint8_t registeredDelivery = 0,
                                         const std::string& text = "hello");
  // The next PDU within limit; false on time-out or a closed connection.
  bool next(Pdu& out, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Reads until a PDU matches (the ones before are kept in skipped()).
  bool waitFor(const std::function<bool(const Pdu&)>& match, Pdu& out,
               std::chrono::milliseconds limit = std::chrono::seconds(10));
  const std::vector<Pdu>& skipped() const { return skipped_; }
  // True when the daemon closes the connection within limit; PDUs that come
  // before the close are dropped.
  bool closedByPeer(std::chrono::milliseconds limit = std::chrono::seconds(10));
  void close();

 private:
  int fd_ = -1;
  std::vector<uint8_t> in_;
  std::vector<Pdu> skipped_;
};

}  // namespace testsupport
