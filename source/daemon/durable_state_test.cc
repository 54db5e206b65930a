// The delivery guarantee, shown on the real daemon between a scripted SMSC
// and an ESME: receipts the SMSC handed over (got a deliver_sm_resp for) and
// whose message id the ESME was given reach the ESME, through kill -9,
// offline spells and receivers that drop without answering.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fake_smsc.h"
#include "redis_server.h"
#include "test_support.h"

using namespace testsupport;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kBindTransceiver = 0x00000009, kBindReceiver = 0x00000001;
constexpr uint32_t kSubmitSM = 0x00000004, kDeliverSM = 0x00000005;
constexpr uint32_t kResp = 0x80000000;

void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}
uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
void putC(std::vector<uint8_t>& out, const std::string& s) {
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
    putC(body, "esme1");
    putC(body, "pw");
    putC(body, "");
    body.insert(body.end(), {0x34, 0, 0});
    putC(body, "");
    send(command, 0, body);
    bound_ = false;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!bound_ && connected() && Clock::now() < deadline) pump(50);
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
    if (command == (kBindTransceiver | kResp) || command == (kBindReceiver | kResp)) {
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

  int fd_ = -1;
  std::vector<uint8_t> in_;
  uint32_t nextSeq_ = 1;
  size_t outstanding_ = 0;
  bool bound_ = false;
};

// Drives the fake SMSC like a real one: a receipt for every id it gave out,
// sent until the daemon answers it with status 0 (again on the next bind
// when the daemon went away first).
class SmscDriver {
 public:
  explicit SmscDriver(FakeSMSC& smsc) : smsc_(smsc) {}

  void step() {
    for (const auto& r : smsc_.receivedSince(seen_)) {
      ++seen_;
      if (r.commandId == kSubmitSM) {
        // The fake SMSC numbers its ids in the order it answers.
        const std::string id = "msg" + std::to_string(++submits_);
        acked_[id] = false;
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
    const size_t connection = smsc_.connectionsAccepted() - 1;
    std::vector<std::string> left;
    for (const std::string& id : toSend_) {
      const uint32_t seq = nextSeq_++;
      const std::string text =
          "id:" + id + " sub:001 dlvrd:001 submit date:2401011200 done date:2401011201 "
          "stat:DELIVRD err:000 text:";
      if (smsc_.sendDeliverSM(connection, seq, text, 0x04)) {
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
  std::vector<std::string> toSend_;
};

// Each case runs on both stores of the state: the journal and Redis.
class DurableDelivery : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(smsc_.ok());
    smppPort_ = freePort();
    std::string backend;
    if (GetParam() == "redis") {
      redis_ = std::make_unique<RedisServer>();
      backend = "\"state.backend\": \"redis\", \"state.redis.address\": \"" + redis_->address() +
                "\", \"cluster.instance_id\": \"test\", " + extraBase_;
    }
    writeFile(dir_.file("tandrel.conf"),
              "{\"base\": {" + backend + "\"api.address\": \"127.0.0.1\", \"api.port\": " +
                  std::to_string(freePort()) + ", \"smpp.port\": " + std::to_string(smppPort_) +
                  ", \"log.level\": \"WARNING\", \"smpp.trusted_networks\": [\"127.0.0.0/8\"]},"
                  " \"cdr\": {\"mode\": \"none\"},"
                  " \"esme\": [{\"systemid\": \"esme1\", \"password\": \"pw\","
                  " \"sharedtargetsetid\": \"ts1\"}],"
                  " \"targetsets\": [{\"id\": \"ts1\", \"name\": \"ts1\", \"submits_enabled\": true,"
                  " \"targets\": [{\"name\": \"t1\", \"host\": \"127.0.0.1\", \"port\": " +
                  std::to_string(smsc_.port()) +
                  ", \"bindqty\": 1, \"systemid\": \"x\", \"password\": \"x\", \"systemtype\": \"\","
                  " \"weight\": 1, \"admindown\": false}]}]}\n");
  }
  void TearDown() override {
    if (daemon_) {
      daemon_->signal(SIGTERM);
      daemon_->wait();
    }
  }

  // Starts the daemon and waits until it listens and has bound upstream.
  void start() {
    const size_t binds = driver_.binds();
    daemon_ = std::make_unique<Process>(TANDREL_EXE, std::vector<std::string>{}, dir_.path());
    ASSERT_TRUE(eventually([&] { return canConnect(smppPort_); })) << daemon_->out();
    ASSERT_TRUE(eventually([&] {
      driver_.step();
      return driver_.binds() > binds;
    })) << daemon_->out();
  }
  void kill9() {
    daemon_->signal(SIGKILL);
    daemon_->wait();
    daemon_.reset();
    esme_.close();
    driver_.resendUnanswered();
  }

  // Runs the SMSC and the ESME (submitting up to `window` at a time when
  // submitting) until pred holds or limit passes.
  bool run(std::chrono::milliseconds limit, bool submitting, size_t window,
           const std::function<bool()>& pred) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      if (!esme_.connected()) esme_.bind(smppPort_);
      while (submitting && esme_.connected() && esme_.outstanding() < window) esme_.submit();
      esme_.pump(5);
      driver_.step();
      if (pred()) return true;
    }
    return false;
  }

  // Ids the ESME was given whose receipt the SMSC handed over, and how many
  // of them the ESME received.
  void tally(size_t& owed, size_t& missing, size_t& duplicates) const {
    owed = missing = duplicates = 0;
    for (const auto& [id, acked] : driver_.acked()) {
      if (!acked || !esme_.given.count(id)) continue;
      ++owed;
      auto got = esme_.receipts.find(id);
      if (got == esme_.receipts.end()) ++missing;
      else duplicates += static_cast<size_t>(got->second - 1);
    }
  }
  bool allReceived() const {
    size_t owed, missing, duplicates;
    tally(owed, missing, duplicates);
    return missing == 0 && driver_.allAcked();
  }

  std::string extraBase_;  // more base settings of a case, each followed by ", "
  std::unique_ptr<RedisServer> redis_;  // before the daemon, gone after it
  TempDir dir_;
  FakeSMSC smsc_;
  SmscDriver driver_{smsc_};
  Esme esme_;
  int smppPort_ = 0;
  std::unique_ptr<Process> daemon_;
};

TEST_P(DurableDelivery, KillNineUnderLoadLosesNoReceipt) {
  start();
  for (int cycle = 0; cycle < 10; ++cycle) {
    SCOPED_TRACE(cycle);
    // About a second of load with receipts flowing, then the crash.
    run(std::chrono::milliseconds(700), true, 64, [] { return false; });
    kill9();
    start();
  }
  const bool done = run(std::chrono::seconds(60), false, 0, [&] { return allReceived(); });
  size_t owed, missing, duplicates;
  tally(owed, missing, duplicates);
  std::printf("receipts owed %zu, missing %zu, duplicates %zu, ids given %zu\n", owed, missing,
              duplicates, esme_.given.size());
  EXPECT_TRUE(done);
  EXPECT_GT(owed, 1000u);
  EXPECT_EQ(missing, 0u);
}

TEST_P(DurableDelivery, OfflineESMEGetsItsQueueAtBindAfterARestart) {
  start();
  ASSERT_TRUE(esme_.bind(smppPort_));
  // 200 accepted submissions; the ESME leaves before taking their receipts.
  // One sent before the daemon has read its upstream bind_resp is refused
  // (no bind yet) and made again.
  esme_.answerDeliveries = false;
  const auto until = Clock::now() + std::chrono::seconds(20);
  while ((esme_.given.size() < 200 || esme_.outstanding() != 0) && Clock::now() < until) {
    while (esme_.given.size() + esme_.outstanding() < 200) esme_.submit();
    esme_.pump(5);
    driver_.step();
  }
  ASSERT_EQ(esme_.given.size(), 200u);
  esme_.close();
  const size_t before = esme_.receipts.size();
  // The SMSC hands every receipt over while the ESME is away. The driver
  // may not have read the last submissions yet when their answers are in:
  // "all acknowledged" counts only once it has seen all 200.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while ((driver_.submits() < 200 || !driver_.allAcked()) && Clock::now() < deadline) {
    driver_.step();
    usleep(2000);
  }
  ASSERT_EQ(driver_.submits(), 200u);
  ASSERT_TRUE(driver_.allAcked());
  kill9();
  start();
  esme_.answerDeliveries = true;
  ASSERT_TRUE(esme_.bind(smppPort_, kBindReceiver));
  EXPECT_TRUE(run(std::chrono::seconds(20), false, 0, [&] { return allReceived(); }));
  size_t owed, missing, duplicates;
  tally(owed, missing, duplicates);
  EXPECT_EQ(owed, 200u) << "ids given " << esme_.given.size() << ", answers 0x0 "
                        << esme_.submitStatuses[0] << ", SMSC saw " << driver_.submits();
  EXPECT_EQ(missing, 0u);
  EXPECT_LE(before, 200u);
}

TEST_P(DurableDelivery, ReceiverDroppingMidBurstLosesNothing) {
  start();
  ASSERT_TRUE(esme_.bind(smppPort_));
  // Takes the burst without answering, then drops the connection.
  esme_.answerDeliveries = false;
  for (int i = 0; i < 300; ++i) esme_.submit();
  ASSERT_TRUE(run(std::chrono::seconds(20), false, 0, [&] {
    return esme_.outstanding() == 0 && esme_.deliveriesSeen >= 50;
  }));
  const std::map<std::string, int> unanswered = esme_.receipts;
  esme_.close();
  esme_.answerDeliveries = true;
  // What went unanswered comes again once the daemon sees the drop.
  auto again = [&] {
    for (const auto& [id, n] : unanswered)
      if (esme_.receipts[id] <= n) return false;
    return true;
  };
  EXPECT_TRUE(run(std::chrono::seconds(30), false, 0, [&] { return allReceived() && again(); }));
  size_t owed, missing, duplicates;
  tally(owed, missing, duplicates);
  EXPECT_EQ(owed, 300u);
  EXPECT_EQ(missing, 0u);
  EXPECT_GE(duplicates, unanswered.size());
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Stores, DurableDelivery, ::testing::Values("journal", "redis"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// Redis away: after its time-out new submissions are refused with 0x58 and
// never reach the SMSC, receipts are answered 0x14 so that the SMSC keeps
// them; once Redis is back everything owed arrives.
class RedisStoreAway : public DurableDelivery {
 protected:
  RedisStoreAway() { extraBase_ = "\"state.redis.timeout_ms\": 300, "; }
};

TEST_P(RedisStoreAway, NewWorkIsRefusedAndNothingOwedIsLost) {
  start();
  ASSERT_TRUE(esme_.bind(smppPort_));
  for (int i = 0; i < 20; ++i) esme_.submit();
  ASSERT_TRUE(run(std::chrono::seconds(20), false, 0, [&] { return esme_.outstanding() == 0; }));
  ASSERT_EQ(esme_.given.size(), 20u);

  redis_->kill();
  // One submission every 50 ms: those that come before the time-out has
  // run out are sent and wait for their answers (held until their ids are
  // stored); after it, refusals.
  bool refused = false;
  for (int i = 0; i < 400 && !refused; ++i) {
    esme_.submit();
    refused = run(std::chrono::milliseconds(50), false, 0, [&] { return esme_.submitStatuses[0x58] > 0; });
  }
  ASSERT_TRUE(refused) << daemon_->err();
  run(std::chrono::milliseconds(500), false, 0, [] { return false; });  // orders on their way
  const size_t reachedSmsc = driver_.submits();
  const size_t refusedBefore = esme_.submitStatuses[0x58];
  for (int i = 0; i < 10; ++i) esme_.submit();
  ASSERT_TRUE(run(std::chrono::seconds(20), false, 0, [&] {
    return esme_.submitStatuses[0x58] == refusedBefore + 10;
  }));
  EXPECT_EQ(driver_.submits(), reachedSmsc);

  redis_->start();
  EXPECT_TRUE(run(std::chrono::seconds(30), false, 0, [&] { return allReceived(); }));
  size_t owed, missing, duplicates;
  tally(owed, missing, duplicates);
  EXPECT_GE(owed, 20u);
  EXPECT_EQ(missing, 0u);
}

INSTANTIATE_TEST_SUITE_P(Stores, RedisStoreAway, ::testing::Values("redis"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });
