// Faults injected around the real daemon: an SMSC that is killed or stalls,
// a target removed while submissions wait on it, a file system that is full
// while the configuration is changed, a malformed frame behind valid PDUs,
// and an ESME receiver that stops reading. Every wait has a deadline.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "esme_client.h"
#include "fake_smsc.h"
#include "test_support.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<uint8_t>;
using PDU = EsmeClient::Pdu;

constexpr uint32_t kBindReceiver = 0x00000001;
constexpr uint32_t kSubmitSM = 0x00000004;
constexpr uint32_t kSubmitSMResp = 0x80000004;
constexpr uint32_t kDeliverSM = 0x00000005;
constexpr uint32_t kDeliverSMResp = 0x80000005;
constexpr uint32_t kEnquireLink = 0x00000015;
constexpr uint32_t kEnquireLinkResp = 0x80000015;
constexpr uint32_t kStatusSystemError = 0x08;

Bytes pdu(uint32_t commandId, uint32_t sequence, const Bytes& body = {}) {
  return EsmeClient::encodePDU(commandId, 0, sequence, body);
}

struct HttpReply {
  int status = 0;
  std::string reason;
  std::string body;
};

HttpReply httpRequest(int port, const std::string& method, const std::string& path,
                      const std::string& contentType = "", const std::string& body = "",
                      const std::string& token = "") {
  HttpReply reply;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == -1) {
    ::close(fd);
    return reply;
  }
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!contentType.empty()) request += "Content-Type: " + contentType + "\r\n";
  if (!token.empty()) request += "Authorization: Bearer " + token + "\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return reply;
  }
  std::string text;
  char buf[65536];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // "HTTP/1.1 <status> <reason>\r\n"
  size_t firstBlank = text.find(' ');
  size_t lineEnd = text.find("\r\n");
  if (firstBlank == std::string::npos || lineEnd == std::string::npos) return reply;
  reply.status = std::atoi(text.c_str() + firstBlank + 1);
  size_t reasonAt = text.find(' ', firstBlank + 1);
  if (reasonAt != std::string::npos && reasonAt < lineEnd) {
    reply.reason = text.substr(reasonAt + 1, lineEnd - reasonAt - 1);
  }
  size_t bodyAt = text.find("\r\n\r\n");
  if (bodyAt != std::string::npos) reply.body = text.substr(bodyAt + 4);
  return reply;
}

// The value of one series in the daemon's /metrics; -1 when absent.
long long metricValue(int apiPort, const std::string& series) {
  std::string text = "\n" + httpRequest(apiPort, "GET", "/metrics").body;
  const std::string line = "\ntandrel_" + series + " ";
  size_t at = text.find(line);
  if (at == std::string::npos) return -1;
  return std::atoll(text.c_str() + at + line.size());
}

struct DaemonConfig {
  int apiPort = 0;
  int smppPort = 0;
  int smscPort = 0;          // 0: no target
  int bindqty = 1;
  std::string extraBase;     // more "base" members, each followed by ", "
};

std::string configText(const DaemonConfig& c) {
  std::string targets;
  if (c.smscPort != 0) {
    targets = R"({"name": "A", "host": "127.0.0.1", "port": )" + std::to_string(c.smscPort) +
              R"(, "bindqty": )" + std::to_string(c.bindqty) + R"(, "systemid": "up", "password": "uppw", "systemtype": "",
                 "weight": 1, "admindown": false})";
  }
  return R"({
  "base": {)" + c.extraBase +
         R"("api.address": "127.0.0.1", "api.port": )" + std::to_string(c.apiPort) +
         R"(, "smpp.port": )" + std::to_string(c.smppPort) + R"(,
           "auth.client_id": "ops", "auth.client_secret": "faults-secret"},
  "cdr": {"mode": "none"},
  "esme": [
    {"systemid": "esme1", "password": "pw", "sharedtargetsetid": "ts1", "inboundmo": ["12345"]},
    {"systemid": "sim1", "password": "pw", "sharedtargetsetid": "INTERNAL_SMSC_SIM"}
  ],
  "targetsets": [{"id": "ts1", "name": "Set 1", "submits_enabled": true, "targets": [)" +
         targets + R"(]}]
}
)";
}

// The real daemon in dir, started on construction and stopped (SIGTERM) on
// destruction.
class Daemon {
 public:
  Daemon(const std::string& dir, const DaemonConfig& config) : dir_(dir), config_(config) {
    if (!fileExists(dir + "/tandrel.conf")) writeFile(dir + "/tandrel.conf", configText(config));
    start();
  }
  ~Daemon() { stop(); }

  void start() {
    process_ = std::make_unique<Process>(TANDREL_EXE, std::vector<std::string>{}, dir_);
    started_ = eventually([&] { return canConnect(config_.smppPort); }, 20s);
    EXPECT_TRUE(started_) << process_->out();
  }
  void stop() {
    if (!process_) return;
    process_->signal(SIGTERM);
    EXPECT_EQ(process_->wait(), 0);
    process_.reset();
  }
  bool started() const { return started_; }
  std::string out() const { return process_ ? process_->out() : ""; }

  // A fresh bearer token for the API client of the configuration.
  std::string token() {
    HttpReply r = httpRequest(config_.apiPort, "POST", "/oauth2/v1/token",
                              "application/x-www-form-urlencoded",
                              "grant_type=client_credentials&scope=api&client_id=ops&"
                              "client_secret=faults-secret");
    const std::string key = "\"access_token\":\"";
    size_t at = r.body.find(key);
    if (r.status != 200 || at == std::string::npos) return "";
    return r.body.substr(at + key.size(), 32);
  }
  HttpReply api(const std::string& method, const std::string& path, const std::string& body = "") {
    if (token_.empty()) token_ = token();
    return httpRequest(config_.apiPort, method, path, body.empty() ? "" : "application/json",
                       body, token_);
  }
  // The upstream binds are up when /status reports them bound.
  bool upstreamBound(std::chrono::milliseconds limit = 20s, int binds = 1) {
    const std::string bound = "\"bindTRX\":" + std::to_string(binds);
    return eventually(
        [&] {
          return httpRequest(config_.apiPort, "GET", "/status").body.find(bound) !=
                 std::string::npos;
        },
        limit);
  }
  void signal(int sig) { process_->signal(sig); }

 private:
  std::string dir_;
  DaemonConfig config_;
  std::unique_ptr<Process> process_;
  bool started_ = false;
  std::string token_;
};

DaemonConfig freshConfig(int smscPort) {
  DaemonConfig c;
  c.apiPort = freePort();
  c.smppPort = freePort();
  c.smscPort = smscPort;
  return c;
}

}  // namespace

// ---------------------------------------------------------------------------
// Every submission gets exactly one answer when its upstream bind goes away.

TEST(Faults, SubmissionsInFlightOnABindThatGoesAwayAreAllAnsweredOnce) {
  struct Case {
    const char* name;
    std::function<void(FakeSMSC&, Daemon&)> fault;
  } cases[] = {
      {"SMSC killed", [](FakeSMSC& smsc, Daemon&) { smsc.reset(0); }},
      {"target removed through the API",
       [](FakeSMSC&, Daemon& daemon) {
         HttpReply r = daemon.api("DELETE", "/targetsets/ts1/targets/A");
         EXPECT_EQ(r.status, 200) << r.reason;
       }},
  };
  constexpr uint32_t kInFlight = 16;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSMSC smsc;
    ASSERT_TRUE(smsc.ok());
    smsc.setSubmitMode(FakeSMSC::SubmitMode::Ignore);  // the SMSC stalls
    TempDir dir;
    DaemonConfig config = freshConfig(smsc.port());
    Daemon daemon(dir.path(), config);
    ASSERT_TRUE(daemon.started());
    ASSERT_TRUE(daemon.upstreamBound()) << daemon.out();

    EsmeClient esme(config.smppPort);
    ASSERT_EQ(esme.bind("esme1", "pw"), 0u);
    for (uint32_t seq = 1; seq <= kInFlight; ++seq) {
      ASSERT_TRUE(esme.submit(seq, "447700900123", 0, "in flight " + std::to_string(seq)));
    }
    ASSERT_TRUE(smsc.waitForCount(kSubmitSM, kInFlight));

    c.fault(smsc, daemon);

    std::vector<int> answers(kInFlight + 1, 0);
    for (uint32_t i = 0; i < kInFlight; ++i) {
      PDU answer;
      ASSERT_TRUE(esme.next(answer)) << "answer " << i;
      EXPECT_EQ(answer.commandId, kSubmitSMResp);
      EXPECT_EQ(answer.status, kStatusSystemError);
      ASSERT_GE(answer.sequence, 1u);
      ASSERT_LE(answer.sequence, kInFlight);
      answers[answer.sequence] += 1;
    }
    for (uint32_t seq = 1; seq <= kInFlight; ++seq) EXPECT_EQ(answers[seq], 1) << seq;
    // Nothing else is owed: the next PDU is the answer to a probe.
    ASSERT_TRUE(esme.sendPDU(kEnquireLink, 0, 99, {}));
    PDU next;
    ASSERT_TRUE(esme.next(next));
    EXPECT_EQ(next.commandId, kEnquireLinkResp);
    EXPECT_EQ(next.sequence, 99u);
    EXPECT_EQ(metricValue(config.apiPort, "smppSubmitSMUnanswered"), kInFlight);
    EXPECT_EQ(metricValue(config.apiPort, "smppSubmitSMUnanswered_SMSC{smsc=\"A\"}"), kInFlight);
  }
}

// ---------------------------------------------------------------------------
// An SMSC that freezes, dies and comes back: every submission is answered
// once, and relaying resumes on its own.

namespace {

// tandrel-bench's SMSC as a process of its own, so that it can be frozen
// and killed like a real one.
class SMSCProcess {
 public:
  SMSCProcess(const std::string& dir, int port) : dir_(dir), port_(port) { start(); }
  void start() {
    process_ = std::make_unique<Process>(
        TANDREL_BENCH, std::vector<std::string>{"fake-smsc", "--port", std::to_string(port_)}, dir_);
    EXPECT_TRUE(eventually([&] { return canConnect(port_); }, 20s)) << process_->out();
  }
  void signal(int sig) { process_->signal(sig); }
  void kill() {
    process_->signal(SIGKILL);
    process_->wait();
    process_.reset();
  }

 private:
  std::string dir_;
  int port_;
  std::unique_ptr<Process> process_;
};

// An ESME that keeps `window` submissions in flight and counts the answer of
// each sequence.
class WindowedSender {
 public:
  WindowedSender(int port, uint32_t window) : esme_(port), window_(window) {}
  bool bind() { return esme_.bind("esme1", "pw") == 0; }
  // Sends and reads for `duration`; with send false it only reads.
  void run(std::chrono::milliseconds duration, bool send = true) {
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end) {
      while (send && inFlight() < window_) {
        if (!esme_.submit(++lastSent_, "447700900123", 0, "m")) return;
      }
      PDU answer;
      if (!esme_.next(answer, 50ms)) continue;
      if (answer.commandId != kSubmitSMResp) continue;
      answers_.resize(lastSent_ + 1, {});
      if (answer.sequence == 0 || answer.sequence > lastSent_) {
        ++strays_;
        continue;
      }
      if (answers_[answer.sequence].empty()) ++answered_;
      answers_[answer.sequence].push_back(answer.status);
      if (answer.status == 0) {
        lastAcceptedAt_ = std::chrono::steady_clock::now();
      } else {
        std::this_thread::sleep_for(2ms);  // no bind: do not spin on refusals
      }
    }
  }
  uint32_t inFlight() const { return lastSent_ - answered_; }
  uint32_t answered() const { return answered_; }
  uint32_t lastSent() const { return lastSent_; }
  const std::vector<std::vector<uint32_t>>& answers() const { return answers_; }
  int strays() const { return strays_; }
  std::chrono::steady_clock::time_point lastAcceptedAt() const { return lastAcceptedAt_; }

 private:
  EsmeClient esme_;
  uint32_t window_;
  uint32_t lastSent_ = 0;
  uint32_t answered_ = 0;  // sequences with at least one answer
  std::vector<std::vector<uint32_t>> answers_;  // by sequence
  int strays_ = 0;
  std::chrono::steady_clock::time_point lastAcceptedAt_{};
};

}  // namespace

TEST(Faults, AnSMSCFrozenKilledAndRestartedLosesNoAnswer) {
  constexpr uint32_t kWindow = 16;
  TempDir dir;
  const int smscPort = freePort();
  ASSERT_GT(smscPort, 0);
  SMSCProcess smsc(dir.path(), smscPort);
  DaemonConfig config = freshConfig(smscPort);
  config.bindqty = 2;
  TempDir daemonDir;
  Daemon daemon(daemonDir.path(), config);
  ASSERT_TRUE(daemon.started());
  ASSERT_TRUE(daemon.upstreamBound(20s, 2)) << daemon.out();

  WindowedSender esme(config.smppPort, kWindow);
  ASSERT_TRUE(esme.bind());
  esme.run(1s);
  ASSERT_GT(esme.answered(), 0u) << daemon.out();
  smsc.signal(SIGSTOP);
  esme.run(1s);
  EXPECT_EQ(esme.inFlight(), kWindow);  // the frozen SMSC holds the window
  smsc.kill();
  esme.run(5s);
  const auto restarted = std::chrono::steady_clock::now();
  smsc.start();
  // Relaying resumes once the back-off lets a bind reconnect.
  for (int i = 0; i < 40 && esme.lastAcceptedAt() < restarted; ++i) esme.run(1s);
  EXPECT_GT(esme.lastAcceptedAt(), restarted) << daemon.out();
  std::printf("relaying resumed %.1f s after the SMSC came back\n",
              std::chrono::duration<double>(esme.lastAcceptedAt() - restarted).count());
  esme.run(10s, false);  // what is still in flight comes back

  EXPECT_EQ(esme.inFlight(), 0u);
  EXPECT_EQ(esme.strays(), 0);
  uint32_t systemErrors = 0;
  ASSERT_EQ(esme.answers().size(), esme.lastSent() + 1u);
  for (uint32_t seq = 1; seq <= esme.lastSent(); ++seq) {
    const auto& a = esme.answers()[seq];
    ASSERT_EQ(a.size(), 1u) << "sequence " << seq;
    if (a[0] == kStatusSystemError) ++systemErrors;
  }
  // The window that was in flight when the SMSC died, and nothing else.
  EXPECT_EQ(systemErrors, kWindow);
  EXPECT_EQ(metricValue(config.apiPort, "smppSubmitSMUnanswered"), kWindow);
}

// ---------------------------------------------------------------------------
// Answers given before a malformed frame leave before the close.

TEST(Faults, AnswersToPDUsBeforeAMalformedFrameAreSentBeforeTheClose) {
  struct Case {
    const char* name;
    const char* systemId;  // esme1 goes through the SMSC, sim1 to the simulator
  } cases[] = {{"relayed to the SMSC", "esme1"}, {"answered by the simulator", "sim1"}};
  FakeSMSC smsc;
  ASSERT_TRUE(smsc.ok());
  smsc.setMessageIdPrefix("up-");
  TempDir dir;
  DaemonConfig config = freshConfig(smsc.port());
  Daemon daemon(dir.path(), config);
  ASSERT_TRUE(daemon.started());
  ASSERT_TRUE(daemon.upstreamBound()) << daemon.out();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EsmeClient esme(config.smppPort);
    ASSERT_EQ(esme.bind(c.systemId, "pw"), 0u);
    // All in one write, so that the daemon finds them in one read.
    Bytes stream = pdu(kSubmitSM, 7, EsmeClient::submitBody("447700900123", 0, "before"));
    Bytes probe = pdu(kEnquireLink, 8);
    stream.insert(stream.end(), probe.begin(), probe.end());
    // A header whose command_length is shorter than a header.
    Bytes bad = pdu(kEnquireLink, 9);
    bad[3] = 8;
    stream.insert(stream.end(), bad.begin(), bad.end());
    ASSERT_TRUE(esme.sendBytes(stream));

    bool submitAnswered = false, probeAnswered = false;
    for (int i = 0; i < 2; ++i) {
      PDU answer;
      ASSERT_TRUE(esme.next(answer)) << "answer " << i;
      if (answer.commandId == kSubmitSMResp && answer.sequence == 7) {
        EXPECT_EQ(answer.status, 0u);
        std::string id = answer.firstCString();
        if (std::string(c.systemId) == "esme1") {
          EXPECT_EQ(id.rfind("up-", 0), 0u) << id;
        }
        EXPECT_FALSE(id.empty());
        submitAnswered = true;
      } else if (answer.commandId == kEnquireLinkResp && answer.sequence == 8) {
        probeAnswered = true;
      } else {
        ADD_FAILURE() << "unexpected command 0x" << std::hex << answer.commandId;
      }
    }
    EXPECT_TRUE(submitAnswered);
    EXPECT_TRUE(probeAnswered);
    EXPECT_TRUE(esme.closedByPeer());
  }
}

// ---------------------------------------------------------------------------
// Delivery goes on over a receiver that reads while another one does not.

TEST(Faults, DeliveriesGoOnOverTheReadingReceiverWhileAnotherStopsReading) {
  FakeSMSC smsc;
  ASSERT_TRUE(smsc.ok());
  TempDir dir;
  DaemonConfig config = freshConfig(smsc.port());
  Daemon daemon(dir.path(), config);
  ASSERT_TRUE(daemon.started());
  ASSERT_TRUE(daemon.upstreamBound()) << daemon.out();

  // Small buffers on the stuck side (and a small segment size, which keeps
  // the daemon's send buffer for it small), so that what it does not read
  // soon backs up into the daemon's output for it.
  EsmeClient stuck(config.smppPort, [](int fd) {
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    int segment = 536;
    setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
  });
  ASSERT_EQ(stuck.bind("esme1", "pw", kBindReceiver), 0u);
  EsmeClient healthy(config.smppPort);
  ASSERT_EQ(healthy.bind("esme1", "pw", kBindReceiver), 0u);

  std::atomic<bool> stop{false};
  std::atomic<int> healthyGot{0};
  std::thread reader([&] {
    while (!stop.load()) {
      PDU p;
      if (!healthy.next(p, 100ms)) continue;
      if (p.commandId != kDeliverSM) continue;
      healthyGot.fetch_add(1);
      healthy.sendPDU(kDeliverSMResp, 0, p.sequence, Bytes{0});
    }
  });
  struct Joiner {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~Joiner() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
  } joiner{stop, reader};

  constexpr int kMessages = 3000;
  const std::string text(200, 'm');
  for (int i = 1; i <= kMessages; ++i) {
    ASSERT_TRUE(smsc.sendDeliverSM(0, static_cast<uint32_t>(i), text));
  }
  ASSERT_TRUE(smsc.waitForCount(kDeliverSMResp, kMessages, 30s));
  // Nothing stays queued behind the session that does not read.
  bool drained = eventually(
      [&] { return metricValue(config.apiPort, "sysDeliverSMQueue_fifo_queue_size") == 0; }, 20s);
  EXPECT_TRUE(drained) << "queued: "
                       << metricValue(config.apiPort, "sysDeliverSMQueue_fifo_queue_size")
                       << ", delivered on the reading session: " << healthyGot.load();

  // What was handed to either session is still on its way: the reading one
  // goes on reading while the stuck one now reads too.
  int stuckGot = 0;
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (healthyGot.load() + stuckGot < kMessages && std::chrono::steady_clock::now() < deadline) {
    PDU p;
    if (stuck.next(p, 200ms) && p.commandId == kDeliverSM) ++stuckGot;
  }
  stop = true;
  if (reader.joinable()) reader.join();
  EXPECT_EQ(healthyGot.load() + stuckGot, kMessages);
  EXPECT_GT(healthyGot.load(), kMessages / 2) << "stuck session got " << stuckGot;
}

// ---------------------------------------------------------------------------
// Configuration saves: bounded backups, and failed saves change nothing.

namespace {

std::vector<std::string> backupNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const std::string& n : listDir(dir)) {
    if (n.rfind("tandrel_", 0) == 0) names.push_back(n);
  }
  return names;  // sorted; the numbers have the same number of digits
}

}  // namespace

TEST(Faults, SavesKeepOnlyTheNewestBackups) {
  struct Case {
    const char* name;
    std::string setting;  // "base" member, or empty for the default
    int changes;
    size_t kept;
  } cases[] = {
      {"default keeps 20", "", 100, 20},
      {"config.backups 3", "\"config.backups\": 3, ", 10, 3},
      {"config.backups 0 keeps none", "\"config.backups\": 0, ", 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    DaemonConfig config = freshConfig(0);
    config.extraBase = c.setting;
    Daemon daemon(dir.path(), config);
    ASSERT_TRUE(daemon.started());
    for (int i = 1; i <= c.changes; ++i) {
      HttpReply r = daemon.api("PUT", "/esme/esme1", "{\"tpslimit\": " + std::to_string(i) + "}");
      ASSERT_EQ(r.status, 200) << i << " " << r.reason;
    }
    std::vector<std::string> names = backupNames(dir.path());
    ASSERT_EQ(names.size(), c.kept);
    // The newest ones stay: change i kept the version before it, whose limit
    // was i - 1, so the survivors hold changes - kept .. changes - 1.
    for (size_t k = 0; k < names.size(); ++k) {
      std::string text = readFile(dir.file(names[k]));
      int expected = c.changes - static_cast<int>(c.kept) + static_cast<int>(k);
      EXPECT_NE(text.find("\"tpslimit\": " + std::to_string(expected) + "\n"), std::string::npos)
          << names[k] << ": " << text;
    }
    EXPECT_NE(readFile(dir.file("tandrel.conf")).find("\"tpslimit\": " + std::to_string(c.changes)),
              std::string::npos);
    EXPECT_FALSE(fileExists(dir.file("tandrel.conf.tmp")));
  }
}

namespace {

// A small tmpfs mounted over a directory for the test's lifetime.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(const std::string& path) : path_(path) {
    if (geteuid() != 0) {
      why_ = "not running as root";
      return;
    }
    if (mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0700") == -1) {
      why_ = std::string("mount failed: ") + strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallFileSystem() {
    if (mounted_ && umount2(path_.c_str(), MNT_DETACH) == -1) {
      ADD_FAILURE() << "umount " << path_ << ": " << strerror(errno);
    }
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

  // Fills the file system with one file; returns false when it could not.
  bool fill() {
    FILE* f = fopen((path_ + "/filler").c_str(), "w");
    if (f == nullptr) return false;
    static const char block[4096] = {};
    while (fwrite(block, 1, sizeof block, f) == sizeof block) {
    }
    fclose(f);
    return true;
  }
  void release() { unlink((path_ + "/filler").c_str()); }

 private:
  std::string path_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace

TEST(Faults, ChangesThatCannotBeSavedAreRefusedAndUndone) {
  TempDir dir;
  const std::string root = dir.file("fs");
  ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
  SmallFileSystem fs(root);
  if (!fs.mounted()) GTEST_SKIP() << "needs a tmpfs mounted by the test: " << fs.why();

  DaemonConfig config = freshConfig(0);
  {
    Daemon daemon(root, config);
    ASSERT_TRUE(daemon.started());
    struct Step {
      const char* name;
      bool full;
      const char* method;
      const char* path;
      const char* body;
      int status;
    } steps[] = {
        {"add with room", false, "POST", "/esme", R"({"systemid": "a1", "targetset": "ts1"})", 200},
        {"add on a full disk", true, "POST", "/esme", R"({"systemid": "a2", "targetset": "ts1"})", 500},
        {"modify on a full disk", true, "PUT", "/esme/a1", R"({"tpslimit": 7})", 500},
        {"remove on a full disk", true, "DELETE", "/esme/a1", "", 500},
        {"target set on a full disk", true, "POST", "/targetsets",
         R"({"id": "ts2", "name": "Set 2", "submits_enabled": true})", 500},
        {"add again with room", false, "POST", "/esme", R"({"systemid": "a3", "targetset": "ts1"})", 200},
    };
    for (const Step& s : steps) {
      SCOPED_TRACE(s.name);
      std::string before = readFile(root + "/tandrel.conf");
      size_t backupsBefore = backupNames(root).size();
      if (s.full) {
        ASSERT_TRUE(fs.fill());
      }
      HttpReply r = daemon.api(s.method, s.path, s.body);
      fs.release();
      EXPECT_EQ(r.status, s.status) << r.reason;
      if (s.status == 500) {
        EXPECT_NE(r.reason.find("No space left on device"), std::string::npos) << r.reason;
        EXPECT_EQ(readFile(root + "/tandrel.conf"), before);
        EXPECT_EQ(backupNames(root).size(), backupsBefore);
      } else {
        EXPECT_NE(readFile(root + "/tandrel.conf"), before);
      }
      EXPECT_FALSE(fileExists(root + "/tandrel.conf.tmp"));
    }
    // Memory agrees with the file: what failed is not live.
    EXPECT_EQ(daemon.api("GET", "/esme/a2").status, 400);
    EXPECT_EQ(daemon.api("GET", "/targetsets/ts2").status, 400);
    HttpReply a1 = daemon.api("GET", "/esme/a1");
    EXPECT_EQ(a1.status, 200);
    EXPECT_EQ(a1.body.find("tpslimit"), std::string::npos) << a1.body;
  }
  // And after a restart the daemon has exactly what was answered 200.
  Daemon again(root, config);
  ASSERT_TRUE(again.started());
  HttpReply list = again.api("GET", "/esme");
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find("\"a1\""), std::string::npos) << list.body;
  EXPECT_NE(list.body.find("\"a3\""), std::string::npos) << list.body;
  EXPECT_EQ(list.body.find("\"a2\""), std::string::npos) << list.body;
  EXPECT_EQ(again.api("GET", "/esme/a1").body.find("tpslimit"), std::string::npos);
}
