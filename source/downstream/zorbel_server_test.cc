#include "downstream/zorbel_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "smpp/pdu_header.h"

using testsupport::ScopedCwd;
using testsupport::TempDir;

namespace {

// What the test sessions report back; the loop runs on the test thread
// except in the run() test, so plain fields do.
struct Probe {
  int runs = 0;
  int checks = 0;
  bool closeOnCheck = false;
  bool closeOnDeliver = false;
  int queued = 0;                    // deliver_sm waiting for the ESME
  std::vector<uint64_t> deliveries;  // session ids in delivery order
  std::vector<uint64_t> ids;         // sessions in creation order
  // Sessions say they cannot tell their next deadline, so the loop checks
  // them every kWaitMs; false: their real deadlines (closing time, ...).
  bool pollChecks = true;
};

// A server session whose traffic the test controls: "close" ends it, "big"
// makes it queue more output than a socket takes at once.
class TestSession : public SMPPSessionServer {
 public:
  TestSession(Clock& clock, int fd, Probe& probe, const char* systemId, uint32_t bindState)
      : SMPPSessionServer(clock, fd, true, false), probe_(probe) {
    setSystemId(systemId);
    setBindState(bindState);
  }

  bool run() override {
    ++probe_.runs;
    char buf[256];
    ssize_t n = ::recv(fd(), buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return false;
    std::string text(buf, static_cast<size_t>(n));
    if (text.find("close") != std::string::npos) return true;
    if (text.find("big") != std::string::npos) {
      std::vector<uint8_t> body(60000, 0x41);
      for (int i = 0; i < 40; ++i) {
        if (!sendPDU(nextSequence(), SMPP::DATA_SM, 0, body.data(), body.size())) return true;
      }
    }
    return false;
  }

  bool timedCheck() override {
    ++probe_.checks;
    return probe_.closeOnCheck;
  }
  uint64_t nextDeadlineUs() const override {
    return probe_.pollChecks ? 0 : SMPPSessionServer::nextDeadlineUs();
  }

  bool deliverPending(uint64_t /*nowUs*/, bool& sent) override {
    sent = false;
    if (probe_.closeOnDeliver) return true;
    if (probe_.queued == 0) return false;
    static const uint8_t body[] = {0, 0, 0};
    if (!sendPDU(nextSequence(), SMPP::DELIVER_SM, 0, body, sizeof body)) return true;
    --probe_.queued;
    probe_.deliveries.push_back(id());
    sent = true;
    return false;
  }

 private:
  Probe& probe_;
};

int logCount(const std::string& text) {
  std::istringstream in(testsupport::readFile("application.log"));
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    if (line.find(text) != std::string::npos) ++n;
  }
  return n;
}

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd == -1) return -1;
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == -1) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when the peer closed fd (a read sees end of stream), waiting at most
// the deadline while the server keeps running.
template <typename Pump>
bool peerClosed(int fd, Pump&& pump) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    pump();
    char c;
    ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n == -1 && errno != EAGAIN && errno != EWOULDBLOCK) return true;  // reset
  }
  return false;
}

class ZorbelServerTest : public testing::Test {
 protected:
  ZorbelServerTest() {
    server_.setStopFlag(stop_);
    // The tests change sessions behind the loop's back (no wake-up), then
    // run a pass: a pass must not sleep towards a far deadline first.
    server_.setMaxWaitMs(1);
    EXPECT_TRUE(server_.start(ZorbelServer::kAnyPort));
    port_ = server_.boundPort();
    EXPECT_GT(port_, 0);
  }
  ~ZorbelServerTest() override {
    for (int fd : clients_) ::close(fd);
  }

  std::shared_ptr<SMPPSessionServer> make(int fd) {
    auto s = std::make_shared<TestSession>(clock_, fd, probe_, systemId_, bindState_);
    probe_.ids.push_back(s->id());
    return s;
  }

  // Runs passes until cond holds; bounded by a deadline.
  bool pumpUntil(const std::function<bool()>& cond) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      server_.runPass(true);
    }
    return true;
  }

  // Connects a client and runs the loop until its session exists.
  int addClient() {
    size_t before = server_.sessionCount();
    int fd = connectTo(port_);
    EXPECT_NE(fd, -1);
    clients_.push_back(fd);
    EXPECT_TRUE(pumpUntil([&] { return server_.sessionCount() > before; }));
    return fd;
  }

  TempDir dir_;
  ScopedCwd cwd_{dir_.path()};
  ManualClock clock_;
  IPWhitelist whitelist_{clock_};
  Probe probe_;
  const char* systemId_ = "esme1";
  uint32_t bindState_ = SMPP::kBoundTransceiver;
  std::atomic<bool> stop_{false};
  ZorbelServer server_{clock_, whitelist_, [this](int fd, const std::string&, int) { return make(fd); }};
  int port_ = 0;
  std::vector<int> clients_;
};

TEST_F(ZorbelServerTest, AdmittedConnectionGetsASessionThatRunsWhenReadable) {
  int client = addClient();
  EXPECT_EQ(server_.openConnections(), 1u);
  EXPECT_EQ(logCount("New SMPP connection"), 1);
  int runsBefore = probe_.runs;
  ASSERT_EQ(::send(client, "x", 1, 0), 1);
  EXPECT_TRUE(pumpUntil([&] { return probe_.runs > runsBefore; }));
}

TEST_F(ZorbelServerTest, SessionAnsweringTrueIsClosedAndItsSlotCleared) {
  int client = addClient();
  ASSERT_EQ(probe_.ids.size(), 1u);
  int sessionFd = -1;
  for (int fd = 0; fd < 4096 && sessionFd == -1; ++fd) {
    if (server_.sessionAt(fd) != nullptr) sessionFd = fd;
  }
  ASSERT_NE(sessionFd, -1);
  ASSERT_EQ(::send(client, "close", 5, 0), 5);
  EXPECT_TRUE(pumpUntil([&] { return server_.sessionCount() == 0; }));
  EXPECT_EQ(server_.sessionAt(sessionFd), nullptr);
  EXPECT_EQ(server_.openConnections(), 0u);
  EXPECT_TRUE(peerClosed(client, [&] { server_.runPass(true); }));
}

// A session that cannot tell its next deadline is supervised every
// kWaitMs of the loop's clock, and not while the clock stands still.
TEST_F(ZorbelServerTest, SupervisionRunsWhenTheClockReachesASessionsCheck) {
  addClient();
  addClient();
  int checks = probe_.checks;
  for (int i = 0; i < 5; ++i) server_.runPass(true);
  EXPECT_EQ(probe_.checks, checks);
  for (int i = 0; i < 5; ++i) {
    clock_.advanceUs(ZorbelServer::kWaitMs * 1000);
    server_.runPass(true);
  }
  EXPECT_EQ(probe_.checks, checks + 2 * 5);
}

TEST_F(ZorbelServerTest, SupervisionAnsweringTrueForceClosesTheSession) {
  int client = addClient();
  probe_.closeOnCheck = true;
  clock_.advanceUs(ZorbelServer::kWaitMs * 1000);
  server_.runPass(true);
  EXPECT_EQ(server_.sessionCount(), 0u);
  EXPECT_EQ(logCount("Force close on connection - "), 1);
  EXPECT_TRUE(peerClosed(client, [&] { server_.runPass(true); }));
}

TEST_F(ZorbelServerTest, DeliveryAlternatesOverAnESMEsReceiversWithinOnePass) {
  int a = addClient();
  int b = addClient();
  ASSERT_EQ(probe_.ids.size(), 2u);
  probe_.queued = 5;
  uint64_t passes = server_.passCount();
  server_.runPass(true);
  EXPECT_EQ(server_.passCount(), passes + 1);
  ASSERT_EQ(probe_.deliveries.size(), 5u);
  for (size_t i = 1; i < probe_.deliveries.size(); ++i) {
    EXPECT_NE(probe_.deliveries[i], probe_.deliveries[i - 1]) << i;
  }
  // Both peers received their deliver_sm PDUs (19 octets each).
  size_t got = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char buf[256];
  while (got < 5 * 19 && std::chrono::steady_clock::now() < deadline) {
    for (int fd : {a, b}) {
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) got += static_cast<size_t>(n);
    }
  }
  EXPECT_EQ(got, 5u * 19u);
}

TEST_F(ZorbelServerTest, DeliveryAnsweringTrueForceClosesAndTheOtherReceiverTakesOver) {
  addClient();
  addClient();
  probe_.closeOnDeliver = true;
  server_.runPass(true);
  EXPECT_EQ(server_.sessionCount(), 1u);
  EXPECT_EQ(logCount("Force close on connection - "), 1);
  probe_.closeOnDeliver = false;
  probe_.queued = 2;
  server_.runPass(true);
  ASSERT_EQ(probe_.deliveries.size(), 2u);
  EXPECT_EQ(probe_.deliveries[0], probe_.deliveries[1]);  // the survivor
}

TEST_F(ZorbelServerTest, DeliveryPassesOverAReceiverWhosePeerStoppedReading) {
  int stuck = addClient();
  addClient();
  ASSERT_EQ(probe_.ids.size(), 2u);
  const uint64_t stuckId = probe_.ids[0];
  // The first session never delivered, so it has waited longest; its peer
  // does not read what it is sent, so its output stays over the soft limit.
  ASSERT_EQ(::send(stuck, "big", 3, 0), 3);
  SMPPSession* stuckSession = nullptr;
  ASSERT_TRUE(pumpUntil([&] {
    for (int fd = 0; fd < 4096 && stuckSession == nullptr; ++fd) {
      SMPPSession* s = server_.sessionAt(fd);
      if (s != nullptr && s->id() == stuckId) stuckSession = s;
    }
    return stuckSession != nullptr && stuckSession->unsentBytes() >= SMPP::kDeliverySoftLimitBytes;
  }));
  probe_.queued = 6;
  ASSERT_TRUE(pumpUntil([&] { return probe_.queued == 0; }));
  ASSERT_EQ(probe_.deliveries.size(), 6u);
  for (uint64_t id : probe_.deliveries) EXPECT_NE(id, stuckId);
}

TEST_F(ZorbelServerTest, LoopClockMovesWithThePasses) {
  Clock& loop = server_.loopClock();
  uint64_t before = loop.nowUs();
  EXPECT_EQ(before, clock_.nowUs());
  clock_.advanceUs(5000);
  EXPECT_EQ(loop.nowUs(), before);  // sessions see the time of the pass
  server_.runPass(true);
  EXPECT_EQ(loop.nowUs(), before + 5000);
  EXPECT_EQ(loop.steadyNs(), clock_.steadyNs());
}

TEST_F(ZorbelServerTest, TransmitterOnlySessionsGetNoDeliveries) {
  bindState_ = SMPP::kBoundTransmitter;
  addClient();
  probe_.queued = 3;
  server_.runPass(true);
  EXPECT_TRUE(probe_.deliveries.empty());
  server_.runPass(false);  // delivery disabled: nothing either
  EXPECT_TRUE(probe_.deliveries.empty());
}

TEST_F(ZorbelServerTest, DeliveryGateSkipsTheDeliveryPass) {
  addClient();
  bool anyQueued = false;
  server_.setDeliveryGate([&] { return anyQueued; });
  probe_.queued = 2;
  server_.runPass(true);
  EXPECT_TRUE(probe_.deliveries.empty());
  anyQueued = true;
  server_.runPass(true);
  EXPECT_EQ(probe_.deliveries.size(), 2u);
}

TEST_F(ZorbelServerTest, OutputLeftOverIsWrittenWhenThePeerReads) {
  int client = addClient();
  ASSERT_EQ(::send(client, "big", 3, 0), 3);
  const size_t expected = 40u * (60000u + 16u);
  size_t got = 0;
  std::vector<char> buf(65536);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (got < expected && std::chrono::steady_clock::now() < deadline) {
    server_.runPass(true);
    ssize_t n = ::recv(client, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) got += static_cast<size_t>(n);
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(server_.sessionCount(), 1u);
}

TEST_F(ZorbelServerTest, RefusedConnectionsAreClosedAndCountsFollowCloses) {
  server_.setMaxConnectionsPerIP(1);
  int first = addClient();
  int second = connectTo(port_);
  ASSERT_NE(second, -1);
  clients_.push_back(second);
  EXPECT_TRUE(peerClosed(second, [&] { server_.runPass(true); }));
  EXPECT_EQ(logCount("DENYING connection - "), 1);
  EXPECT_EQ(server_.sessionCount(), 1u);

  ASSERT_EQ(::send(first, "close", 5, 0), 5);
  EXPECT_TRUE(pumpUntil([&] { return server_.sessionCount() == 0; }));
  addClient();  // the address's count went back down
  EXPECT_EQ(server_.sessionCount(), 1u);
}

// Answers learned on another thread reach the session they name, by id,
// on the loop thread; a session that closed meanwhile gets nothing, and the
// answer says so when it asks to.
TEST_F(ZorbelServerTest, SessionsAreCountedAndPostedAnswersReachThemById) {
  MetricsRegistry metrics(clock_);
  metrics.registerGauge("downstreamSMPPSessions", "sessions", false);
  server_.setSessionsGauge(metrics.gauge("downstreamSMPPSessions"));
  server_.setAnswerCounters(metrics);

  int gone = addClient();
  int live = addClient();
  ASSERT_EQ(probe_.ids.size(), 2u);
  EXPECT_EQ(metrics.gaugeValue("downstreamSMPPSessions"), 2u);
  ASSERT_EQ(::send(gone, "close", 5, 0), 5);
  EXPECT_TRUE(pumpUntil([&] { return server_.sessionCount() == 1; }));
  EXPECT_EQ(server_.sessionById(probe_.ids[0]), nullptr);
  EXPECT_NE(server_.sessionById(probe_.ids[1]), nullptr);
  EXPECT_EQ(metrics.gaugeValue("downstreamSMPPSessions"), 1u);

  // A short id kept inline and one longer than the inline room.
  const std::string shortId = "abc";
  const std::string longId(OwedAnswer::kInlineBody + 20, 'L');
  std::thread poster([&] {
    std::vector<OwedAnswer> batch(3);
    batch[0].sessionId = probe_.ids[1];
    batch[0].sequence = 7;
    batch[0].commandId = SMPP::SUBMIT_SM_RESP;
    batch[0].setBody(reinterpret_cast<const uint8_t*>(shortId.c_str()), shortId.size() + 1);
    batch[1] = batch[0];
    batch[1].sequence = 8;
    batch[1].setBody(reinterpret_cast<const uint8_t*>(longId.c_str()), longId.size() + 1);
    batch[2].sessionId = probe_.ids[0];
    batch[2].sequence = 9;
    batch[2].commandId = SMPP::SUBMIT_SM_RESP;
    batch[2].smscid = 0x42;
    batch[2].smscName = "smscA";
    batch[2].warnIfGone = true;
    server_.answerPost()->post(batch);
  });
  poster.join();

  auto pdu = [](uint32_t sequence, const std::string& id) {
    std::string out(SMPP::kHeaderLength, '\0');
    SMPP::encodeHeader(reinterpret_cast<uint8_t*>(out.data()), static_cast<uint32_t>(id.size() + 1),
                       SMPP::SUBMIT_SM_RESP, 0, sequence);
    return out + id + '\0';
  };
  const std::string expected = pdu(7, shortId) + pdu(8, longId);
  std::string received;
  EXPECT_TRUE(pumpUntil([&] {
    char buf[512];
    ssize_t n = ::recv(live, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) received.append(buf, static_cast<size_t>(n));
    return received.size() >= expected.size();
  }));
  EXPECT_EQ(received, expected);
  EXPECT_EQ(logCount("Unable to pass submit_sm_resp to ESME " + std::to_string(probe_.ids[0]) +
                     " from upstream smscA 66"),
            1);
  server_.finish();
  EXPECT_EQ(metrics.gaugeValue("downstreamSMPPSessions"), 0u);
}

// The loop sleeps until the nearest deadline of its sessions (rounded up to
// whole milliseconds) or the cap; a session already due makes it poll.
// The wait of a pass is the time to the nearest session deadline; one that
// comes nearer shortens it at once, one that moves later costs a single early
// wake (its timer finds nothing due and follows the new deadline).
TEST_F(ZorbelServerTest, WaitFollowsTheNearestSessionDeadline) {
  probe_.pollChecks = false;
  server_.setMaxWaitMs(ZorbelServer::kMaxWaitMs);
  server_.runPass(false);
  EXPECT_EQ(server_.nextWaitMs(), ZorbelServer::kMaxWaitMs);  // nothing to watch

  int client = addClient();
  (void)client;
  SMPPSession* session = nullptr;
  for (int fd = 0; fd < 4096 && session == nullptr; ++fd) session = server_.sessionAt(fd);
  ASSERT_NE(session, nullptr);
  struct Case {
    uint64_t closingInUs;
    int expectedMs;
  };
  for (const Case& c : {Case{900000, 250}, Case{30500, 31}, Case{1000, 1}, Case{1, 1}}) {
    SCOPED_TRACE(c.closingInUs);
    session->setClosingTimeUs(clock_.nowUs() + c.closingInUs);
    server_.runPass(false);
    EXPECT_EQ(server_.nextWaitMs(), c.expectedMs);
  }
  const int checks = probe_.checks;
  clock_.advanceUs(1);  // due now: supervised in the next pass
  server_.runPass(false);
  EXPECT_EQ(probe_.checks, checks + 1);
  session->setClosingTimeUs(clock_.nowUs() + 900000);  // later
  server_.runPass(false);  // the due timer finds the new deadline
  EXPECT_EQ(server_.nextWaitMs(), 250);
  clock_.advanceUs(850000);
  server_.runPass(false);
  EXPECT_EQ(server_.nextWaitMs(), 50);
  // Queued deliver_sm bring in the delivery map's refresh.
  session->setClosingTimeUs(0);
  server_.setDeliveryGate([] { return true; });
  clock_.advanceUs(300000);
  server_.runPass(true);  // rebuilds the map now
  EXPECT_EQ(server_.nextWaitMs(), 250);
  clock_.advanceUs(100000);
  server_.runPass(true);
  EXPECT_EQ(server_.nextWaitMs(), 150);
}

TEST_F(ZorbelServerTest, DescriptorAbove1024IsServed) {
  struct rlimit lim {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < 1200) GTEST_SKIP() << "hard limit too low";
  struct rlimit raised = lim;
  if (raised.rlim_cur != RLIM_INFINITY && raised.rlim_cur < 1200) raised.rlim_cur = 1200;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  // Occupy the low numbers so that the accepted socket lands above 1024.
  std::vector<int> fillers;
  for (;;) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_NE(fd, -1);
    fillers.push_back(fd);
    if (fd >= 1030) break;
  }
  int client = addClient();
  int sessionFd = -1;
  for (int fd = 1025; fd < 1200 && sessionFd == -1; ++fd) {
    if (server_.sessionAt(fd) != nullptr) sessionFd = fd;
  }
  EXPECT_GT(sessionFd, 1024);
  int runs = probe_.runs;
  ASSERT_EQ(::send(client, "x", 1, 0), 1);
  EXPECT_TRUE(pumpUntil([&] { return probe_.runs > runs; }));
  ASSERT_EQ(::send(client, "close", 5, 0), 5);
  EXPECT_TRUE(pumpUntil([&] { return server_.sessionCount() == 0; }));
  for (int fd : fillers) ::close(fd);
  setrlimit(RLIMIT_NOFILE, &lim);
}

TEST(ZorbelServerRunTest, RunServesUntilTheStopFlagAndClosesEverything) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  ManualClock clock;
  IPWhitelist whitelist(clock);
  Probe probe;
  std::atomic<bool> stop{false};
  std::atomic<int> made{0};
  ZorbelServer server(clock, whitelist, [&](int fd, const std::string&, int) {
    ++made;
    return std::make_shared<TestSession>(clock, fd, probe, "esme1", SMPP::kBoundReceiver);
  });
  server.setStopFlag(stop);
  int port = testsupport::freePort();
  std::thread loop([&] { server.run(port, true); });
  int client = -1;
  ASSERT_TRUE(testsupport::eventually([&] {
    if (client == -1) client = connectTo(port);
    return client != -1 && made.load() == 1;
  }));
  stop = true;
  loop.join();
  char c;
  EXPECT_EQ(::recv(client, &c, 1, 0), 0);  // the session's descriptor was closed
  ::close(client);
  EXPECT_EQ(logCount("No longer listening on port " + std::to_string(port)), 1);
  EXPECT_EQ(logCount("Listening for SMPP on port " + std::to_string(port)), 1);
}

// Real session supervision under the loop: a deadline that falls due
// closes its session on the first pass after it, whether that pass was woken
// by the clock alone or by a busy neighbour's traffic, and the wait before
// it is the time left to the deadline.
TEST(ZorbelServerDeadlineTest, DueDeadlinesAreActedOnWithOrWithoutOtherTraffic) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  ManualClock clock;
  IPWhitelist whitelist(clock);
  std::vector<std::shared_ptr<SMPPSessionServer>> made;
  ZorbelServer server(clock, whitelist, [&](int fd, const std::string&, int) {
    auto s = std::make_shared<SMPPSessionServer>(clock, fd, true, false);
    made.push_back(s);
    return s;
  });
  std::atomic<bool> stop{false};
  server.setStopFlag(stop);
  server.setMaxWaitMs(1);
  ASSERT_TRUE(server.start(ZorbelServer::kAnyPort));
  int clients[3];
  for (int& c : clients) {
    c = connectTo(server.boundPort());
    ASSERT_NE(c, -1);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (made.size() < 3 && std::chrono::steady_clock::now() < deadline) server.runPass(false);
  ASSERT_EQ(made.size(), 3u);
  // The session of each client, by its peer port.
  auto sessionOf = [&](int client) -> SMPPSessionServer* {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    getsockname(client, reinterpret_cast<sockaddr*>(&local), &len);
    for (auto& s : made) {
      if (s->peerPort() == ntohs(local.sin_port)) return s.get();
    }
    return nullptr;
  };
  SMPPSessionServer* quiet = sessionOf(clients[0]);
  SMPPSessionServer* neighbour = sessionOf(clients[1]);
  ASSERT_NE(quiet, nullptr);
  ASSERT_NE(neighbour, nullptr);
  const auto closed = [](int client) {
    char c;
    return ::recv(client, &c, 1, MSG_DONTWAIT) == 0;
  };

  // Alone: the wait is the time to the deadline, and the pass after it closes.
  quiet->setClosingTimeUs(clock.nowUs() + 2000000);
  server.setMaxWaitMs(ZorbelServer::kMaxWaitMs * 100);
  server.runPass(false);
  EXPECT_EQ(server.nextWaitMs(), 2000);
  server.setMaxWaitMs(1);
  // The neighbour wakes the pass that would sleep those 2 s of real time.
  const std::vector<uint8_t> enquire = {0, 0, 0, 16, 0, 0, 0, 0x15, 0, 0, 0, 0, 0, 0, 0, 1};
  ASSERT_EQ(::send(clients[1], enquire.data(), enquire.size(), 0), 16);
  clock.advanceUs(1999999);
  server.runPass(false);
  EXPECT_FALSE(closed(clients[0]));
  clock.advanceUs(1);
  server.runPass(false);
  EXPECT_TRUE(closed(clients[0]));
  EXPECT_EQ(server.sessionCount(), 2u);

  // Beside a neighbour that sends on every pass.
  neighbour->setClosingTimeUs(0);
  SMPPSessionServer* third = sessionOf(clients[2]);
  ASSERT_NE(third, nullptr);
  third->setClosingTimeUs(clock.nowUs() + 1000000);
  for (int step = 0; step < 10; ++step) {
    ASSERT_EQ(::send(clients[1], enquire.data(), enquire.size(), 0), 16);
    server.runPass(false);
    EXPECT_FALSE(closed(clients[2])) << "closed early at step " << step;
    clock.advanceUs(100000);
  }
  ASSERT_EQ(::send(clients[1], enquire.data(), enquire.size(), 0), 16);
  server.runPass(false);
  EXPECT_TRUE(closed(clients[2]));
  EXPECT_EQ(server.sessionCount(), 1u);
  for (int c : clients) ::close(c);
}

TEST(ZorbelServerListenTest, BusyPortIsReported) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  ManualClock clock;
  IPWhitelist whitelist(clock);
  ZorbelServer first(clock, whitelist, nullptr);
  ASSERT_TRUE(first.start(ZorbelServer::kAnyPort));
  ZorbelServer second(clock, whitelist, nullptr);
  EXPECT_EQ(second.dolisten(first.boundPort()), -1);
  EXPECT_FALSE(second.start(first.boundPort()));
}

}  // namespace
