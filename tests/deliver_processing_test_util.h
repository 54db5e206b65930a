// Shared by the relay and deliver_sm tests: building deliver_sm bodies, a
// connected loopback socket pair, reading one PDU with a deadline, and the
// set of real components the relay works on (tracker, deliver queue,
// configuration, an upstream session and a downstream session, each with the
// far end of its socket in the test's hands).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/configuration.h"
#include "downstream/deliver_queue.h"
#include "metrics/metrics_registry.h"
#include "relay/owed_answer.h"
#include "smpp/pdu_header.h"
#include "smpp/session.h"
#include "smpp/smpp_socket.h"
#include "test_support.h"
#include "upstream/smsc_entry.h"
#include "upstream/tracker.h"
#include "upstream/upstream_session.h"

namespace relaytest {

using Bytes = std::vector<uint8_t>;

inline Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline void appendTLV(Bytes& out, uint16_t tag, const Bytes& value) {
  out.push_back(uint8_t(tag >> 8));
  out.push_back(uint8_t(tag));
  out.push_back(uint8_t(value.size() >> 8));
  out.push_back(uint8_t(value.size()));
  out.insert(out.end(), value.begin(), value.end());
}

struct DeliverSMSpec {
  std::string serviceType;
  uint8_t sourceTon = 1, sourceNpi = 1;
  std::string source = "447700900001";
  uint8_t destTon = 1, destNpi = 1;
  std::string destination = "12345";
  uint8_t esmClass = 0;
  uint8_t dataCoding = 0;
  Bytes shortMessage;
  Bytes tlvs;  // encoded TLV list appended after short_message
};

inline Bytes encodeDeliverSM(const DeliverSMSpec& s) {
  Bytes b;
  auto cstr = [&](const std::string& v) {
    b.insert(b.end(), v.begin(), v.end());
    b.push_back(0);
  };
  cstr(s.serviceType);
  b.push_back(s.sourceTon);
  b.push_back(s.sourceNpi);
  cstr(s.source);
  b.push_back(s.destTon);
  b.push_back(s.destNpi);
  cstr(s.destination);
  b.push_back(s.esmClass);
  b.push_back(0);  // protocol_id
  b.push_back(0);  // priority_flag
  cstr("");        // schedule_delivery_time
  cstr("");        // validity_period
  b.push_back(0);  // registered_delivery
  b.push_back(0);  // replace_if_present_flag
  b.push_back(s.dataCoding);
  b.push_back(0);  // sm_default_msg_id
  b.push_back(uint8_t(s.shortMessage.size()));
  b.insert(b.end(), s.shortMessage.begin(), s.shortMessage.end());
  b.insert(b.end(), s.tlvs.begin(), s.tlvs.end());
  return b;
}

inline DeliverSMSpec receiptSpec(const std::string& text, uint8_t esmClass = 0x04) {
  DeliverSMSpec s;
  s.esmClass = esmClass;
  s.shortMessage = bytesOf(text);
  return s;
}

inline std::string receiptText(const std::string& id, const std::string& stat = "DELIVRD") {
  return "id:" + id + " sub:001 dlvrd:001 submit date:2401011200 done date:2401011201 stat:" +
         stat + " err:000 text:hello";
}

// Two connected TCP sockets on 127.0.0.1 (listener on port 0, closed again).
inline bool loopbackPair(int& a, int& b) {
  a = b = -1;
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener == -1) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bool ok = ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::listen(listener, 1) == 0 &&
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  if (ok) {
    a = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ok = a != -1 && ::connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  if (ok) {
    b = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ok = b != -1;
  }
  ::close(listener);
  return ok;
}

struct PDU {
  uint32_t commandId = 0;
  uint32_t status = 0;
  uint32_t sequence = 0;
  Bytes body;
  Bytes wire;  // the whole PDU as received
};

// Reads exactly n octets, waiting at most until deadline.
inline bool readExactly(int fd, uint8_t* out, size_t n, std::chrono::steady_clock::time_point deadline) {
  size_t got = 0;
  while (got < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                      std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r == -1 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t k = ::recv(fd, out + got, n - got, 0);
    if (k <= 0) return false;
    got += static_cast<size_t>(k);
  }
  return true;
}

// One whole PDU from fd, within 5 seconds.
inline bool readPDU(int fd, PDU& pdu) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  uint8_t header[SMPP::kHeaderLength];
  if (!readExactly(fd, header, sizeof header, deadline)) return false;
  uint32_t length = SMPP::readU32(header);
  if (length < SMPP::kHeaderLength || length > SMPP::kMaxPDULength) return false;
  pdu.commandId = SMPP::readU32(header + 4);
  pdu.status = SMPP::readU32(header + 8);
  pdu.sequence = SMPP::readU32(header + 12);
  pdu.body.assign(length - SMPP::kHeaderLength, 0);
  if (!pdu.body.empty() && !readExactly(fd, pdu.body.data(), pdu.body.size(), deadline)) return false;
  pdu.wire.assign(header, header + sizeof header);
  pdu.wire.insert(pdu.wire.end(), pdu.body.begin(), pdu.body.end());
  return true;
}

inline Bytes wirePDU(uint32_t commandId, uint32_t status, uint32_t sequence, const Bytes& body) {
  Bytes out(SMPP::kHeaderLength);
  SMPP::encodeHeader(out.data(), static_cast<uint32_t>(body.size()), commandId, status, sequence);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The downstream loop's part, played by the test thread: answers posted to
// it are sent at once to the sessions entered in it, with the delivery the
// server uses.
struct DirectAnswers final : AnswerPost {
  explicit DirectAnswers(MetricsRegistry& metrics) : counters(metrics) {}
  void post(std::vector<OwedAnswer>& batch) override {
    std::vector<std::shared_ptr<SMPPSession>> held;
    deliverOwedAnswers(
        batch,
        [&](uint64_t id) -> SMPPSession* {
          auto it = sessions.find(id);
          if (it == sessions.end()) return nullptr;
          std::shared_ptr<SMPPSession> s = it->second.lock();
          if (!s) return nullptr;
          held.push_back(s);
          return s.get();
        },
        &counters);
  }
  std::map<uint64_t, std::weak_ptr<SMPPSession>> sessions;
  AnswerSendCounters counters;
};

// The components one relay works on, all real. The upstream session is bound
// to target "smscA" (bind 0); the downstream session belongs to ESME
// "esme1". Logs and "msgtrack" go to a temporary working directory.
struct RelayEnv {
  testsupport::TempDir dir;
  testsupport::ScopedCwd cwd{dir.path()};
  ManualClock clock;
  MetricsRegistry metrics{clock};
  Tracker tracker{clock, metrics, dir.file("msgtrack")};
  DeliverSMQueue queue{metrics};
  ZorbelConfiguration config{clock};
  SMSCEntry entry;
  UpstreamSession upstream{clock, false};
  int smscFd = -1;  // the SMSC's end of the upstream session
  std::shared_ptr<DirectAnswers> answers = std::make_shared<DirectAnswers>(metrics);
  std::shared_ptr<SMPPSessionServer> esme;
  int esmeFd = -1;  // the ESME's end of the downstream session

  RelayEnv() {
    entry.name = "smscA";
    entry.smscid = upstream::smscidBase("smscA", 0, false);
    upstream.entry = &entry;
    upstream.smscid = entry.smscid;
    int ours = -1;
    if (loopbackPair(ours, smscFd)) {
      upstream.attach(std::make_unique<SMPPSocketUnencrypted>(ours), true);
    }
    esme = connectESME("esme1", esmeFd);
  }
  ~RelayEnv() {
    if (smscFd != -1) ::close(smscFd);
    if (esmeFd != -1) ::close(esmeFd);
  }
  bool ok() const { return smscFd != -1 && esmeFd != -1; }

  // A downstream session the answers can reach, of ESME systemId (its
  // receipts' key); peer receives the ESME's end.
  std::shared_ptr<SMPPSessionServer> connectESME(const std::string& systemId, int& peer) {
    int ours = -1;
    if (!loopbackPair(ours, peer)) return nullptr;
    auto session = std::make_shared<SMPPSessionServer>(clock, ours, true, false);
    answers->sessions[session->id()] = session;
    keys_[session->id()] = std::make_unique<std::string>(systemId);
    return session;
  }

  uint64_t smscid() const { return entry.smscid; }

  // What sendSubmitSM leaves behind for a submission of the ESME's sequence
  // esmeSequence sent upstream as upstreamSequence.
  void submitted(uint32_t esmeSequence, uint32_t upstreamSequence,
                 const std::shared_ptr<SMPPSessionServer>& session,
                 uint32_t responseCommandId = SMPP::SUBMIT_SM_RESP) {
    UpstreamSession::InFlight f;
    f.esmeSession = session->id();
    f.esmeKey = keys_[session->id()].get();
    f.esmeSequence = esmeSequence;
    f.responseCommandId = responseCommandId;
    f.sentUs = clock.nowUs();
    upstream.addSubmission(upstreamSequence, f);
    upstream.addOutstanding(upstreamSequence, clock.nowUs());
  }

  uint64_t counter(const std::string& series) const { return metrics.counterValue(series); }

 private:
  std::map<uint64_t, std::unique_ptr<std::string>> keys_;  // the manager interns them
};

}  // namespace relaytest
