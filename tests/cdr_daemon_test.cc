// Charging records end to end: the real daemon between an ESME (a blocking
// client written here) and the fake SMSC, with the CSV file and the HTTP
// backend (a real collector on loopback).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <set>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fake_smsc.h"
#include "http_collector.h"
#include "smpp/pdu_codec.h"
#include "smpp/pdu_header.h"
#include "test_support.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// A transceiver ESME that answers every deliver_sm and keeps what it got.
class Esme {
 public:
  // One decoded PDU as the ESME received it: the command id, status and sequence header words,
  // plus the body that followed the 16-octet header.
  struct PDU {
    uint32_t commandId = 0, status = 0, sequence = 0;
    std::vector<uint8_t> body;
  };

  // Binds as transceiver (0x00000009) with sequence 1. It succeeds only when a
  // bind_transceiver_resp (0x80000009) with status 0 arrives within waitFor's 10-second window. On
  // failure fd_ stays set, and the destructor closes it.
  bool connectAndBind(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    // The 100 ms receive timeout keeps pump from blocking, so waitFor re-checks its deadline at
    // least that often even when nothing arrives.
    timeval tv{0, 100000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<uint8_t> body;
    // Writes system_id, password and an empty system_type, each with its terminating NUL (strlen +
    // 1).
    for (const char* s : {"esme1", "pw", ""}) body.insert(body.end(), s, s + strlen(s) + 1);
    // Writes interface_version 0x34 (3.4), then addr_ton, addr_npi, and the single NUL of an empty
    // address_range.
    body.insert(body.end(), {0x34, 0, 0, 0});
    send(0x00000009, 1, body);
    return waitFor([](const PDU& p) { return p.commandId == 0x80000009 && p.status == 0; });
  }
  ~Esme() {
    if (fd_ != -1) close(fd_);
  }

  void submit(uint32_t sequence, const SMPP::T_SubmitSM& s) {
    uint8_t body[SMPP::kBodyBufferSize];
    size_t n = SMPP::encodeSubmitSM(s, false, body, 0);
    send(0x00000004, sequence, std::vector<uint8_t>(body, body + n));
  }

  // Counts matches over everything received so far, not only new PDUs, so earlier PDUs also
  // satisfy later calls. runTraffic relies on this by raising count (n, then n + 2) instead of
  // clearing got_. Returns false after 10 seconds.
  bool waitFor(const std::function<bool(const PDU&)>& match, size_t count = 1) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      size_t found = 0;
      for (const PDU& p : got_) found += match(p) ? 1 : 0;
      if (found >= count) return true;
      pump();
    }
    return false;
  }
  const std::vector<PDU>& got() const { return got_; }

 private:
  void send(uint32_t id, uint32_t seq, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> pdu(16 + body.size());
    SMPP::encodeHeader(pdu.data(), static_cast<uint32_t>(body.size()), id, 0, seq);
    std::copy(body.begin(), body.end(), pdu.begin() + 16);
    ::send(fd_, pdu.data(), pdu.size(), MSG_NOSIGNAL);
  }
  // Appends whatever one recv returns (nothing on timeout), then splits off every complete PDU. A
  // partial PDU stays in in_ for the next call.
  void pump() {
    uint8_t buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n > 0) in_.insert(in_.end(), buf, buf + n);
    while (in_.size() >= 16) {
      // command_length is big-endian and includes the 16 header octets, so a PDU is complete once
      // in_ holds len octets.
      uint32_t len = (in_[0] << 24) | (in_[1] << 16) | (in_[2] << 8) | in_[3];
      if (in_.size() < len) break;
      PDU p;
      p.commandId = (in_[4] << 24) | (in_[5] << 16) | (in_[6] << 8) | in_[7];
      p.status = (in_[8] << 24) | (in_[9] << 16) | (in_[10] << 8) | in_[11];
      p.sequence = (in_[12] << 24) | (in_[13] << 16) | (in_[14] << 8) | in_[15];
      p.body.assign(in_.begin() + 16, in_.begin() + len);
      in_.erase(in_.begin(), in_.begin() + len);
      // Each deliver_sm is answered at once with a deliver_sm_resp carrying the same sequence and
      // a one-NUL body (an empty message_id), before it is stored.
      if (p.commandId == 0x00000005) send(0x80000005, p.sequence, {0});
      got_.push_back(std::move(p));
    }
  }
  int fd_ = -1;
  std::vector<uint8_t> in_;
  std::vector<PDU> got_;
};

// Builds the daemon's JSON configuration: SMPP open to loopback, and ESME "esme1" on target set
// "ts1", whose single target smscA is the fake SMSC with one bind. The cdr argument is spliced in
// raw, so it must itself be a JSON object.
std::string configText(int apiPort, int smppPort, int smscPort, const std::string& cdr) {
  return R"({"base": {"api.address": "127.0.0.1", "api.port": )" + std::to_string(apiPort) +
         R"(, "smpp.port": )" + std::to_string(smppPort) +
         R"(, "smpp.trusted_networks": ["127.0.0.0/8"]},
  "cdr": )" + cdr + R"(,
  "esme": [{"systemid": "esme1", "password": "pw", "sharedtargetsetid": "ts1", "inboundmo": ["12345"]}],
  "targetsets": [{"id": "ts1", "name": "ts1", "submits_enabled": true, "targets": [
    {"name": "smscA", "host": "127.0.0.1", "port": )" + std::to_string(smscPort) +
         R"(, "bindqty": 1, "systemid": "router", "password": "pw", "systemtype": "",
     "weight": 1, "admindown": false}]}]})";
}

// Builds a receipt text for the given id. Its done date 2311150101 is the value the correlate test
// expects in column 9.
std::string receiptText(const std::string& id) {
  return "id:" + id + " sub:001 dlvrd:001 submit date:2311150100 done date:2311150101 stat:DELIVRD err:000 text:";
}

// The daemon with its SMSC and ESME, traffic run through it: n plain
// submissions with receipts, one refusal, two UDH parts with receipts, one MO.
class CDRDaemon {
 public:
  // Starts the daemon with no arguments in the temporary directory, after tandrel.conf has been
  // written there. The receipts sent later quote ids made of this "m" prefix plus a number.
  explicit CDRDaemon(const std::string& cdrSection) {
    smsc_.setMessageIdPrefix("m");
    smscPort_ = smsc_.port();
    smppPort_ = freePort();
    writeFile(dir_.file("tandrel.conf"), configText(freePort(), smppPort_, smscPort_, cdrSection));
    daemon_ = std::make_unique<Process>(TANDREL_EXE, std::vector<std::string>{}, dir_.path());
  }
  bool ready() {
    // Submissions sent before the upstream bind is answered would be refused,
    // so the traffic waits for the daemon to report the bind.
    return smsc_.waitForCount(0x00000009, 1, 20s) &&
           daemon_->waitForOutput("Bind resp smscA", 20s) &&
           eventually([&] { return canConnect(smppPort_); }, 20s) && esme_.connectAndBind(smppPort_);
  }
  // Answers the number of messages accepted by the SMSC.
  int runTraffic(int n) {
    uint32_t seq = 100;
    SMPP::T_SubmitSM s;
    s.source_addr = "447700900001";
    s.registered_delivery = 1;
    s.short_message = {'h', 'i'};
    for (int i = 0; i < n; ++i) {
      // Gives each submission its own destination; for i = 3 this is "4477009" + "10003".
      s.destination_addr = "4477009" + std::to_string(10000 + i);
      esme_.submit(seq++, s);
    }
    EXPECT_TRUE(esme_.waitFor([](const Esme::PDU& p) { return p.commandId == 0x80000004; }, n));
    // The next submission is refused with status 0x58. The correlate test later finds it as "88",
    // its decimal form, in column 10.
    smsc_.setSubmitMode(FakeSMSC::SubmitMode::Refuse, 0x58);
    s.destination_addr = "447700999999";
    esme_.submit(seq++, s);
    EXPECT_TRUE(esme_.waitFor([](const Esme::PDU& p) { return p.commandId == 0x80000004 && p.status == 0x58; }));
    smsc_.setSubmitMode(FakeSMSC::SubmitMode::Accept);
    // esm_class 0x40 marks a UDH at the start of short_message. Each part's header is 5 octets
    // long: element 0, length 3, reference 0x2A (42), 2 parts in all, then the part number,
    // followed by the text 'x'.
    s.esm_class = 0x40;
    s.destination_addr = "447700888888";
    for (uint8_t part = 1; part <= 2; ++part) {
      s.short_message = {5, 0x00, 3, 0x2A, 2, part, 'x'};
      esme_.submit(seq++, s);
    }
    // Counts over all responses received so far, so n + 2 means the n earlier acceptances plus
    // both parts.
    EXPECT_TRUE(esme_.waitFor([](const Esme::PDU& p) { return p.commandId == 0x80000004 && p.status == 0; }, n + 2));
    // The bind that carried the traffic is the newest connection.
    const size_t conn = smsc_.connectionsAccepted() - 1;
    // Sends one receipt per accepted message, quoting "m1" to "m<n+2>", with sequences from 5001
    // and esm_class 0x04. The refused submission gets none.
    for (int i = 1; i <= n + 2; ++i) {
      EXPECT_TRUE(smsc_.sendDeliverSM(conn, 5000 + i, receiptText("m" + std::to_string(i)), 0x04));
    }
    // With esm_class 0 this is an ordinary message, not a receipt. The next wait therefore expects
    // n + 3 deliver_sm at the ESME: the receipts plus this one.
    EXPECT_TRUE(smsc_.sendDeliverSM(conn, 6000, "HELLO", 0));
    EXPECT_TRUE(esme_.waitFor([](const Esme::PDU& p) { return p.commandId == 0x00000005; }, n + 3));
    // The refusal is not counted, so 20 submissions plus the two parts give 22.
    return n + 2;
  }
  // Returns what Process::wait reports after SIGTERM; the tests require 0.
  int stop() {
    daemon_->signal(SIGTERM);
    return daemon_->wait(30s);
  }
  std::string cdrDir() const { return dir_.file("cdrs"); }
  Process& daemon() { return *daemon_; }

 private:
  TempDir dir_;
  FakeSMSC smsc_;
  int smscPort_ = 0;
  int smppPort_ = 0;
  std::unique_ptr<Process> daemon_;
  Esme esme_;
};

}  // namespace

TEST(CDRDaemonTest, CorrelateWritesOneCompletedRecordPerMessage) {
  // Correlate mode should yield one row per accepted message plus one for the refusal and one for
  // the MO. With runTraffic(20) that is 22 + 2 = 24 rows.
  CDRDaemon d(R"({"mode": "correlate", "batch_flush_interval": 1})");
  ASSERT_TRUE(d.ready()) << d.daemon().out();
  const int accepted = d.runTraffic(20);
  ASSERT_EQ(d.stop(), 0);
  auto rows = readCDRFiles(d.cdrDir());
  ASSERT_EQ(rows.size(), size_t(accepted + 2)) << d.daemon().out();  // + refusal + MO
  std::map<std::string, int> byId;
  int refused = 0, mo = 0, concatenated = 0;
  for (const auto& r : rows) {
    ASSERT_EQ(r.size(), 27u);
    // The refusal is tested first because its row, like the MO's, has an empty column 0; with the
    // branches swapped it would be counted as the MO.
    if (r[10] == "88") {
      ++refused;
      EXPECT_EQ(r[0], "");
      EXPECT_EQ(r[2], "447700999999");
    } else if (r[0].empty()) {
      ++mo;
      EXPECT_EQ(r[2], "12345");
      EXPECT_EQ(r[15], "esme1");
    } else {
      // Counting rows per id lets the checks after the loop prove both that every accepted message
      // has a row and that none has two.
      ++byId[r[0]];
      EXPECT_EQ(r[13], "2");  // DELIVRD
      EXPECT_EQ(r[9], "2311150101");
      EXPECT_EQ(r[15], "esme1");
      EXPECT_EQ(r[16], "127.0.0.1");
      EXPECT_EQ(r[18], "smscA");
      // Column 23 set to "1" marks the two UDH parts. Columns 24 and 25 carry the reference 0x2A
      // (42) and the part total from the header built in runTraffic.
      if (r[23] == "1") {
        ++concatenated;
        EXPECT_EQ(r[24], "42");
        EXPECT_EQ(r[25], "2");
      }
    }
  }
  EXPECT_EQ(byId.size(), size_t(accepted));
  for (const auto& [id, n] : byId) EXPECT_EQ(n, 1) << id;
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(mo, 1);
  EXPECT_EQ(concatenated, 2);
}

TEST(CDRDaemonTest, OperationWritesTheAnswerAndTheReceiptSeparately) {
  // Operation mode writes the answer and the receipt as separate rows. 10 submissions give 12
  // accepted, so 24 rows, plus the refusal and MO: 26. batch_size 7 does not divide 26, so the
  // count also covers a last partial batch.
  CDRDaemon d(R"({"mode": "operation", "batch_size": 7})");
  ASSERT_TRUE(d.ready()) << d.daemon().out();
  const int accepted = d.runTraffic(10);
  ASSERT_EQ(d.stop(), 0);
  auto rows = readCDRFiles(d.cdrDir());
  ASSERT_EQ(rows.size(), size_t(2 * accepted + 2)) << d.daemon().out();
  int submits = 0, receipts = 0;
  std::set<uint64_t> submitTargets, receiptTargets;  // smscId >> 8
  for (const auto& r : rows) {
    // Skips the refusal and MO rows, which carry no message id.
    if (r[0].empty()) continue;
    // A row with no status in column 13 belongs to a submission; receipt rows carry "2".
    if (r[13].empty()) {
      ++submits;
      EXPECT_NE(r[5], "");  // messageIdTime
      // Only column 17 shifted right by 8 is compared. Receipts and submissions must agree on that
      // part alone, and the set must end with one nonzero element.
      submitTargets.insert(std::stoull(r[17]) >> 8);
    } else {
      ++receipts;
      EXPECT_EQ(r[1], "");  // no submission columns
      EXPECT_EQ(r[13], "2");
      // The SMSC that sent the receipt: the target of the submission's record.
      EXPECT_EQ(r[18], "smscA");
      receiptTargets.insert(std::stoull(r[17]) >> 8);
    }
  }
  EXPECT_EQ(submits, accepted);
  EXPECT_EQ(receipts, accepted);
  EXPECT_EQ(receiptTargets, submitTargets);
  EXPECT_EQ(submitTargets.size(), 1u);
  EXPECT_EQ(submitTargets.count(0), 0u);
}

// The collector is down while the traffic runs; once it is back every record
// arrives exactly once.
TEST(CDRDaemonTest, RecordsReachACollectorThatWasDownOnceEach) {
  HttpCollector collector;
  collector.down();
  // batch_size 5 splits the records into several requests. Retries every 50 to 200 ms resume
  // delivery soon after the collector comes back.
  CDRDaemon d(R"({"mode": "correlate", "backend": "http", "batch_size": 5, "http_endpoint": ")" +
              collector.url() + R"(", "http_timeout": 2, "retry_interval_min_ms": 50, "retry_interval_max_ms": 200})");
  ASSERT_TRUE(d.ready()) << d.daemon().out();
  const int accepted = d.runTraffic(12);
  // This log line shows that a batch failed against the down collector before it is brought up, so
  // the retry path is exercised.
  ASSERT_TRUE(d.daemon().waitForOutput("Spooling CDR batches", 20s));
  collector.up();
  ASSERT_TRUE(d.daemon().waitForOutput("CDR spool empty", 30s)) << d.daemon().out();
  ASSERT_EQ(d.stop(), 0);
  std::map<std::string, int> seen;
  size_t records = 0;
  for (const auto& r : collector.requests()) {
    ASSERT_EQ(r.answeredStatus, 200);
    // Each request body is a JSON array of records. Objects with no messageId add to the total
    // only; with seen.size() equal to accepted, that leaves exactly the 2 extra records.
    for (const auto& o : nlohmann::json::parse(r.body)) {
      ++records;
      if (o.contains("messageId")) ++seen[o["messageId"]];
    }
  }
  EXPECT_EQ(records, size_t(accepted + 2));
  EXPECT_EQ(seen.size(), size_t(accepted));
  for (const auto& [id, n] : seen) EXPECT_EQ(n, 1) << id;
}

// kill -9 loses only what was not yet handed to the writer: records already
// flushed are in the file whole.
TEST(CDRDaemonTest, KillNineKeepsEveryFlushedRecord) {
  CDRDaemon d(R"({"mode": "correlate", "batch_flush_interval": 1})");
  ASSERT_TRUE(d.ready()) << d.daemon().out();
  const int accepted = d.runTraffic(10);
  // SIGKILL is sent only after all accepted + 2 rows are on disk, so the later checks test that
  // the killed process left every row whole, at 27 columns each.
  ASSERT_TRUE(eventually([&] { return readCDRFiles(d.cdrDir()).size() == size_t(accepted + 2); }, 20s));
  d.daemon().signal(SIGKILL);
  d.daemon().wait(10s);
  auto rows = readCDRFiles(d.cdrDir());
  EXPECT_EQ(rows.size(), size_t(accepted + 2));
  for (const auto& r : rows) EXPECT_EQ(r.size(), 27u);
}
