// The two peers of the delivery-guarantee tests, blocking and small: an
// ESME that submits asking for receipts and counts the receipts it gets,
// and a driver that makes the fake SMSC behave like a real one (a receipt
// for every id it gave out, offered until the daemon answers it).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fake_smsc.h"

namespace testsupport {

constexpr uint32_t kBindTransceiver = 0x00000009, kBindReceiver = 0x00000001,
                   kBindTransmitter = 0x00000002;
constexpr uint32_t kSubmitSM = 0x00000004, kDeliverSM = 0x00000005;
constexpr uint32_t kResp = 0x80000000;

inline void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}
inline uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void putC(std::vector<uint8_t>& out, const std::string& s) {
  out.insert(out.end(), s.begin(), s.end());
  out.push_back(0);
}

// A blocking SMPP ESME, just enough for the checks: submits asking for
// receipts, remembers the ids it was given, counts the receipts it gets.
class Esme {
 public:
  ~Esme() { close(); }
  void close() {
    if (fd_ != -1) ::close(fd_);
    fd_ = -1;
    in_.clear();
    outstanding_ = 0;
  }
  bool connected() const { return fd_ != -1; }

  explicit Esme(std::string systemId = "esme1") : systemId_(std::move(systemId)) {}

  bool bind(int port, uint32_t command = kBindTransceiver) {
    close();
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close();
      return false;
    }
    std::vector<uint8_t> body;
    putC(body, systemId_);
    putC(body, "pw");
    putC(body, "");
    body.insert(body.end(), {0x34, 0, 0});
    putC(body, "");
    send(command, 0, body);
    bound_ = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!bound_ && connected() && std::chrono::steady_clock::now() < deadline) pump(50);
    return bound_;
  }

  void submit() {
    std::vector<uint8_t> body;
    putC(body, "");
    body.insert(body.end(), {1, 1});
    putC(body, "12345");
    body.insert(body.end(), {1, 1});
    putC(body, "447700900123");
    body.insert(body.end(), {0, 0, 0});
    putC(body, "");
    putC(body, "");
    body.insert(body.end(), {1, 0, 0, 0, 2, 'h', 'i'});  // registered_delivery 1
    send(kSubmitSM, 0, body);
    ++outstanding_;
  }

  // Reads what arrives within timeoutMs and answers it. False once closed.
  bool pump(int timeoutMs) {
    if (fd_ == -1) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return true;
    uint8_t buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      close();
      return false;
    }
    in_.insert(in_.end(), buf, buf + n);
    size_t off = 0;
    while (in_.size() - off >= 16) {
      const uint32_t len = get32(&in_[off]);
      if (len < 16 || in_.size() - off < len) break;
      handle(get32(&in_[off + 4]), get32(&in_[off + 8]), get32(&in_[off + 12]), &in_[off + 16],
             len - 16);
      off += len;
    }
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(off));
    return fd_ != -1;
  }

  size_t outstanding() const { return outstanding_; }
  // Answer deliver_sm (false: leave them unanswered, as a receiver that
  // dies mid-burst).
  bool answerDeliveries = true;
  std::set<std::string> given;            // ids from accepted submit_sm_resp
  std::map<uint32_t, size_t> submitStatuses;  // submit_sm_resp by command_status
  std::map<std::string, int> receipts;    // id -> times received
  size_t deliveriesSeen = 0;

 private:
  void send(uint32_t command, uint32_t status, const std::vector<uint8_t>& body,
            uint32_t sequence = 0) {
    std::vector<uint8_t> pdu;
    put32(pdu, static_cast<uint32_t>(16 + body.size()));
    put32(pdu, command);
    put32(pdu, status);
    put32(pdu, sequence != 0 ? sequence : nextSeq_++);
    pdu.insert(pdu.end(), body.begin(), body.end());
    if (::send(fd_, pdu.data(), pdu.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(pdu.size())) {
      close();
    }
  }
  void handle(uint32_t command, uint32_t status, uint32_t seq, const uint8_t* body, size_t len) {
    if (command == (kBindTransceiver | kResp) || command == (kBindReceiver | kResp) ||
        command == (kBindTransmitter | kResp)) {
      bound_ = status == 0;
    } else if (command == (kSubmitSM | kResp)) {
      if (outstanding_ > 0) --outstanding_;
      ++submitStatuses[status];
      if (status == 0 && len > 0) given.insert(std::string(reinterpret_cast<const char*>(body)));
    } else if (command == kDeliverSM) {
      ++deliveriesSeen;
      const std::string text(reinterpret_cast<const char*>(body), len);
      size_t at = text.find("id:");
      if (at != std::string::npos) {
        size_t end = text.find(' ', at);
        ++receipts[text.substr(at + 3, end - at - 3)];
      }
      if (answerDeliveries) send(kDeliverSM | kResp, 0, {0}, seq);
    }
  }

  std::string systemId_;
  int fd_ = -1;
  std::vector<uint8_t> in_;
  uint32_t nextSeq_ = 1;
  size_t outstanding_ = 0;
  bool bound_ = false;
};

// Drives the fake SMSC like a real one: a receipt for every id it gave out,
// sent until the daemon answers it with status 0 (again on the next bind
// when the daemon went away first). By default a receipt goes on the
// newest connection; `receiptConnection` picks another, from the
// connection its submission came on (it may answer a closed one: the
// receipt then goes on the newest).
class SmscDriver {
 public:
  explicit SmscDriver(FakeSMSC& smsc) : smsc_(smsc) {}
  std::function<size_t(size_t submittedOn)> receiptConnection;

  void step() {
    for (const auto& r : smsc_.receivedSince(seen_)) {
      ++seen_;
      if (r.commandId == kSubmitSM) {
        // The fake SMSC numbers its ids in the order it answers.
        const std::string id = "msg" + std::to_string(++submits_);
        acked_[id] = false;
        submittedOn_[id] = r.connection;
        toSend_.push_back(id);
      } else if (r.commandId == (kDeliverSM | kResp)) {
        auto it = sentSeq_.find(r.sequence);
        if (it == sentSeq_.end()) continue;
        if (r.commandStatus == 0) {
          acked_[it->second] = true;
        } else {
          toSend_.push_back(it->second);
        }
        sentSeq_.erase(it);
      } else if (r.commandId == kBindTransceiver) {
        ++binds_;
      }
    }
    if (smsc_.connectionsAccepted() == 0) return;
    const size_t newest = smsc_.connectionsAccepted() - 1;
    std::vector<std::string> left;
    for (const std::string& id : toSend_) {
      const uint32_t seq = nextSeq_++;
      const std::string text =
          "id:" + id + " sub:001 dlvrd:001 submit date:2401011200 done date:2401011201 "
          "stat:DELIVRD err:000 text:";
      const size_t chosen = receiptConnection ? receiptConnection(submittedOn_[id]) : newest;
      if (smsc_.sendDeliverSM(chosen, seq, text, 0x04) ||
          (chosen != newest && smsc_.sendDeliverSM(newest, seq, text, 0x04))) {
        sentSeq_[seq] = id;
      } else {
        left.push_back(id);
      }
    }
    toSend_.swap(left);
  }

  // The daemon went away: whatever it did not answer is offered again.
  void resendUnanswered() {
    std::set<std::string> pending(toSend_.begin(), toSend_.end());
    for (const auto& [seq, id] : sentSeq_) pending.insert(id);
    sentSeq_.clear();
    toSend_.assign(pending.begin(), pending.end());
  }

  size_t binds() const { return binds_; }
  size_t submits() const { return submits_; }
  const std::map<std::string, bool>& acked() const { return acked_; }
  bool allAcked() const {
    for (const auto& [id, ok] : acked_)
      if (!ok) return false;
    return true;
  }

 private:
  FakeSMSC& smsc_;
  size_t seen_ = 0, submits_ = 0, binds_ = 0;
  uint32_t nextSeq_ = 1;
  std::map<uint32_t, std::string> sentSeq_;
  std::map<std::string, bool> acked_;
  std::map<std::string, size_t> submittedOn_;
  std::vector<std::string> toSend_;
};


// Runs the SMSC driver and pumps the ESMEs until pred holds or limit passes.
inline bool runPeers(SmscDriver& driver, const std::vector<Esme*>& esmes,
                     std::chrono::milliseconds limit, const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    for (Esme* e : esmes) e->pump(2);
    driver.step();
    if (pred()) return true;
  }
  return false;
}

// The ids any of `givers` was given whose receipt the SMSC handed over
// (owed), how many of them `receiver` has not received, and how many it
// received more than once.
inline void tallyReceipts(const SmscDriver& driver, const std::vector<Esme*>& givers, const Esme& receiver,
                          size_t& owed, size_t& missing, size_t& duplicates) {
  owed = missing = duplicates = 0;
  for (const auto& [id, acked] : driver.acked()) {
    bool given = false;
    for (const Esme* e : givers) given = given || e->given.count(id) != 0;
    if (!acked || !given) continue;
    ++owed;
    auto got = receiver.receipts.find(id);
    if (got == receiver.receipts.end()) ++missing;
    else duplicates += static_cast<size_t>(got->second - 1);
  }
}

// The configuration of these tests: ESME "esme1" (password "pw") relaying
// to one bind of the SMSC on smscPort; base holds more base settings, each
// followed by ", "; cdr is the "cdr" section.
inline std::string deliveryConfig(const std::string& base, int smppPort, int apiPort, int smscPort,
                                  const std::string& cdr = "{\"mode\": \"none\"}") {
  return "{\"base\": {" + base + "\"api.address\": \"127.0.0.1\", \"api.port\": " +
         std::to_string(apiPort) + ", \"smpp.port\": " + std::to_string(smppPort) +
         ", \"log.level\": \"WARNING\", \"smpp.trusted_networks\": [\"127.0.0.0/8\"]},"
         " \"cdr\": " + cdr + ","
         " \"esme\": [{\"systemid\": \"esme1\", \"password\": \"pw\", \"sharedtargetsetid\": \"ts1\"}],"
         " \"targetsets\": [{\"id\": \"ts1\", \"name\": \"ts1\", \"submits_enabled\": true,"
         " \"targets\": [{\"name\": \"t1\", \"host\": \"127.0.0.1\", \"port\": " +
         std::to_string(smscPort) +
         ", \"bindqty\": 1, \"systemid\": \"x\", \"password\": \"x\", \"systemtype\": \"\","
         " \"weight\": 1, \"admindown\": false}]}]}\n";
}

}  // namespace testsupport
