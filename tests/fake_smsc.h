// A scriptable SMSC for tests: listens on 127.0.0.1 on a reserved port (see
// freePort) and serves every connection on its own thread. It answers binds (or refuses them, or stays
// silent), answers submit_sm with message ids or refusals (or not at all),
// answers enquire_link and unbind, and records every PDU it receives. Tests
// can push deliver_sm, raw bytes (garbage, oversized headers) and resets.
//
// Every wait is bounded; the thread stops and every socket closes on
// destruction.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class FakeSMSC {
 public:
  enum class BindMode { Accept, Refuse, Ignore };
  enum class SubmitMode { Accept, Refuse, Ignore };

  struct Received {
    size_t connection = 0;  // index in accept order
    uint32_t commandId = 0;
    uint32_t commandStatus = 0;
    uint32_t sequence = 0;
    std::vector<uint8_t> body;
  };

  FakeSMSC();
  ~FakeSMSC();
  FakeSMSC(const FakeSMSC&) = delete;
  FakeSMSC& operator=(const FakeSMSC&) = delete;

  // False when the listening socket could not be opened.
  bool ok() const { return listenFd_ != -1; }
  int port() const { return port_; }

  void setBindMode(BindMode mode, uint32_t refuseStatus = 0x0D);
  void setSubmitMode(SubmitMode mode, uint32_t refuseStatus = 0x45);
  // Message ids are prefix + a counter starting at 1.
  void setMessageIdPrefix(const std::string& prefix);
  // Answer enquire_link (default true).
  void setAnswerEnquireLink(bool on);

  // Sends a PDU on a connection (accept order); false when it is gone.
  bool sendPDU(size_t connection, uint32_t commandId, uint32_t status, uint32_t sequence,
               const std::vector<uint8_t>& body = {});
  // A deliver_sm with the given short message and esm_class.
  bool sendDeliverSM(size_t connection, uint32_t sequence, const std::string& shortMessage,
                     uint8_t esmClass = 0);
  bool sendRaw(size_t connection, const std::vector<uint8_t>& bytes);
  // Closes a connection with a reset (SO_LINGER 0).
  void reset(size_t connection);
  // Closes a connection normally.
  void close(size_t connection);

  size_t connectionsAccepted() const;
  size_t connectionsOpen() const;
  std::vector<Received> received() const;
  // The PDUs received after the first `from` ones (for polling long runs).
  std::vector<Received> receivedSince(size_t from) const;
  size_t count(uint32_t commandId) const;
  // Waits until pred holds over the received PDUs, at most limit.
  bool waitFor(const std::function<bool(const std::vector<Received>&)>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool waitForCount(uint32_t commandId, size_t n,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  struct Connection {
    int fd = -1;
    std::vector<uint8_t> in;
  };
  void loop();
  void acceptAll();
  void serve(size_t index);
  void answer(size_t index, const Received& pdu);
  bool writeAllLocked(int fd, const uint8_t* data, size_t length);

  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;

  mutable std::mutex mutex_;  // everything below
  std::vector<Connection> connections_;
  std::vector<Received> received_;
  BindMode bindMode_ = BindMode::Accept;
  uint32_t bindRefuseStatus_ = 0x0D;
  SubmitMode submitMode_ = SubmitMode::Accept;
  uint32_t submitRefuseStatus_ = 0x45;
  std::string messageIdPrefix_ = "msg";
  uint64_t nextMessageId_ = 1;
  bool answerEnquireLink_ = true;
};

}  // namespace testsupport
