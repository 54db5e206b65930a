// Two instances on one Redis behind a real HAProxy in TCP mode, as the
// README lays a cluster out: the instance an ESME is bound to through the
// balancer is killed with kill -9, the ESME binds again through the
// balancer (which sends it to the survivor), and every receipt the SMSC
// handed over reaches it: those the dead instance held, adopted by the
// survivor once the dead one's heartbeat lapses, and those the SMSC handed
// to the survivor while the ESME was away.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "daemon_client.h"
#include "fake_smsc.h"
#include "redis_server.h"
#include "smpp_peers.h"
#include "test_support.h"

using namespace testsupport;
using Clock = std::chrono::steady_clock;

namespace {

// /usr/sbin is not on every PATH (a user's, CI's), so it is looked at first.
std::string findHAProxy() {
  if (::access("/usr/sbin/haproxy", X_OK) == 0) return "/usr/sbin/haproxy";
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/haproxy";
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

constexpr const char* kClientId = "ops";
constexpr const char* kClientSecret = "haproxy-test-secret";

class HAProxyCluster : public ::testing::Test {
 protected:
  struct Instance {
    std::string name;
    TempDir dir;
    int smppPort = 0;
    int apiPort = 0;
    size_t smscConnection = 0;  // its bind's index at the SMSC
    std::unique_ptr<Process> daemon;
  };

  void SetUp() override {
    haproxyExe_ = findHAProxy();
    if (haproxyExe_.empty()) {
      GTEST_SKIP() << "haproxy is not installed (scripts/install-deps.sh installs it)";
    }
    ASSERT_TRUE(smsc_.ok());
    redis_ = std::make_unique<RedisServer>();
  }

  void TearDown() override {
    if (haproxy_) {
      haproxy_->signal(SIGTERM);
      haproxy_->wait();
    }
    for (auto& i : instances_) {
      if (!i->daemon) continue;
      i->daemon->signal(SIGTERM);
      i->daemon->wait();
    }
  }

  // A new instance on the shared Redis, started, listening and bound to the
  // SMSC when this returns. Each has a bind of its own (the binds are not
  // shared), so that the SMSC can hand receipts to either. The REST client
  // is there to ask an instance which sessions it holds.
  Instance& add() {
    auto instance = std::make_unique<Instance>();
    instance->name = "node" + std::to_string(instances_.size());
    instance->smppPort = freePort();
    instance->apiPort = freePort();
    writeFile(instance->dir.file("tandrel.conf"),
              deliveryConfig("\"state.backend\": \"redis\", \"state.redis.address\": \"" +
                                 redis_->address() + "\", \"cluster.instance_id\": \"" +
                                 instance->name + "\", \"cluster.shared_binds\": false, "
                                 "\"auth.client_id\": \"" + kClientId +
                                 "\", \"auth.client_secret\": \"" + kClientSecret + "\", ",
                             instance->smppPort, instance->apiPort, smsc_.port()));
    Instance& i = *instance;
    instances_.push_back(std::move(instance));
    const size_t binds = driver_.binds();
    i.daemon = std::make_unique<Process>(TANDREL_EXE, std::vector<std::string>{}, i.dir.path());
    EXPECT_TRUE(eventually([&] { return canConnect(i.smppPort); })) << i.daemon->out();
    EXPECT_TRUE(eventually([&] {
      driver_.step();
      return driver_.binds() > binds;
    })) << i.daemon->out();
    i.smscConnection = smsc_.connectionsAccepted() - 1;
    return i;
  }

  // HAProxy in the foreground: one TCP frontend, both instances in the
  // backend with health checks. A connection that the chosen server refuses
  // is tried again on the other (redispatch), so an ESME reconnecting right
  // after a crash is not turned away while the checks catch up.
  void startHAProxy() {
    frontendPort_ = freePort();
    std::string servers;
    for (const auto& i : instances_) {
      servers += "    server " + i->name + " 127.0.0.1:" + std::to_string(i->smppPort) +
                 " check inter 500ms fall 2 rise 2\n";
    }
    const std::string cfg = haproxyDir_.file("haproxy.cfg");
    writeFile(cfg,
              "global\n"
              "    log stdout format raw local0 info\n"
              "defaults\n"
              "    mode tcp\n"
              "    log global\n"
              "    option tcplog\n"
              "    timeout connect 2s\n"
              "    timeout client 10m\n"
              "    timeout server 10m\n"
              "    retries 3\n"
              "    option redispatch\n"
              "frontend smpp\n"
              "    bind 127.0.0.1:" + std::to_string(frontendPort_) + "\n"
              "    default_backend tandrel\n"
              "backend tandrel\n"
              "    balance leastconn\n" + servers);
    std::string check;
    ASSERT_EQ(runToExit(haproxyExe_, {"-c", "-f", cfg}, haproxyDir_.path(), &check), 0) << check;
    haproxy_ = std::make_unique<Process>(haproxyExe_, std::vector<std::string>{"-db", "-f", cfg},
                                         haproxyDir_.path());
    ASSERT_TRUE(eventually([&] { return canConnect(frontendPort_); }, std::chrono::seconds(20)))
        << haproxy_->out() << haproxy_->err();
  }

  // Binds through HAProxy, again and again until a server takes it.
  bool bindThroughHAProxy(Esme& esme) {
    return run(std::chrono::seconds(30), [&] { return esme.bind(frontendPort_); });
  }

  // Whether the instance's /status.json lists a session of "esme1".
  bool holdsSession(const Instance& i) const {
    const std::string token = requestToken(i.apiPort, kClientId, kClientSecret);
    if (token.empty()) return false;
    const std::string reply = httpExchange(
        i.apiPort, "GET /status.json HTTP/1.1\r\nAuthorization: Bearer " + token + "\r\n\r\n");
    if (httpStatus(reply) != 200) return false;
    const nlohmann::json status = nlohmann::json::parse(httpBody(reply), nullptr, false);
    if (status.is_discarded() || !status.contains("esmes")) return false;
    for (const auto& session : status["esmes"]) {
      if (session.value("systemId", "") == "esme1") return true;
    }
    return false;
  }

  bool run(std::chrono::milliseconds limit, const std::function<bool()>& pred) {
    return runPeers(driver_, esmes_, limit, pred);
  }
  void tally(Esme& esme, size_t& owed, size_t& missing, size_t& duplicates) const {
    tallyReceipts(driver_, {&esme}, esme, owed, missing, duplicates);
  }

  std::string logs() const {
    std::string text;
    for (const auto& i : instances_) {
      if (i->daemon) text += i->name + ":\n" + i->daemon->out() + i->daemon->err() + "\n";
    }
    if (haproxy_) text += "haproxy:\n" + haproxy_->out() + haproxy_->err();
    return text;
  }

  std::string haproxyExe_;
  std::unique_ptr<RedisServer> redis_;
  FakeSMSC smsc_;
  SmscDriver driver_{smsc_};
  std::vector<std::unique_ptr<Instance>> instances_;
  TempDir haproxyDir_;
  int frontendPort_ = 0;
  std::unique_ptr<Process> haproxy_;
  std::vector<Esme*> esmes_;  // pumped by run
};

TEST_F(HAProxyCluster, KillNineOfTheESMEsInstanceLosesNoReceipt) {
  add();
  add();
  startHAProxy();
  Esme esme;
  esmes_ = {&esme};
  ASSERT_TRUE(bindThroughHAProxy(esme)) << logs();

  // The balancer chose; the instances say which.
  Instance* holder = nullptr;
  ASSERT_TRUE(eventually([&] {
    for (auto& i : instances_) {
      if (holdsSession(*i)) holder = i.get();
    }
    return holder != nullptr;
  }, std::chrono::seconds(20))) << logs();
  Instance* survivor = holder == instances_[0].get() ? instances_[1].get() : instances_[0].get();
  // Every receipt comes on the survivor's bind: before the kill each one
  // crosses to the holder through Redis, after it the survivor is all
  // there is.
  const size_t survivorConnection = survivor->smscConnection;
  driver_.receiptConnection = [survivorConnection](size_t) { return survivorConnection; };

  // The ESME stops answering, so that the first receipts pile up in the
  // holder's queue, sent and unanswered.
  esme.answerDeliveries = false;
  for (int i = 0; i < 150; ++i) esme.submit();
  ASSERT_TRUE(run(std::chrono::seconds(20), [&] { return esme.outstanding() == 0; })) << logs();
  ASSERT_TRUE(run(std::chrono::seconds(20), [&] {
    return driver_.submits() == 150 && driver_.allAcked();
  })) << logs();
  ASSERT_TRUE(run(std::chrono::seconds(20), [&] { return esme.deliveriesSeen >= 150; })) << logs();

  // The SMSC holds back the receipts of the next ones until the holder is
  // gone (the SMSC answers the submissions on its own; the driver, not
  // stepped, sends nothing).
  for (int i = 0; i < 150; ++i) esme.submit();
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (esme.outstanding() > 0 && Clock::now() < deadline) esme.pump(10);
  ASSERT_EQ(esme.outstanding(), 0u) << logs();
  ASSERT_EQ(esme.given.size(), 300u);

  holder->daemon->signal(SIGKILL);
  holder->daemon->wait();
  holder->daemon.reset();
  // HAProxy closes the ESME's side once the server side is gone.
  ASSERT_TRUE(run(std::chrono::seconds(20), [&] { return !esme.connected(); })) << logs();
  // None was answered: every one is still owed.
  esme.receipts.clear();
  esme.answerDeliveries = true;
  ASSERT_TRUE(bindThroughHAProxy(esme)) << logs();
  EXPECT_TRUE(eventually([&] { return holdsSession(*survivor); }, std::chrono::seconds(20)))
      << logs();

  size_t owed = 0, missing = 0, duplicates = 0;
  const bool done = run(std::chrono::seconds(60), [&] {
    tally(esme, owed, missing, duplicates);
    return owed == 300 && missing == 0;
  });
  std::printf("receipts owed %zu, missing %zu, duplicates %zu\n", owed, missing, duplicates);
  EXPECT_TRUE(done) << logs();
  EXPECT_EQ(owed, 300u);
  EXPECT_EQ(missing, 0u);
}

}  // namespace
