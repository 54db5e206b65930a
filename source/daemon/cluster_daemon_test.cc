// Several daemons on one Redis as one router, shown with the real daemon
// between a scripted SMSC and ESMEs: a receipt reaches its ESME whichever
// instance's bind the SMSC hands it to and whichever instance the ESME is
// bound to, and an instance killed with kill -9 loses none of the receipts
// the SMSC handed over to it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon_client.h"
#include "fake_smsc.h"
#include "redis_server.h"
#include "smpp_peers.h"
#include "test_support.h"

using namespace testsupport;
using Clock = std::chrono::steady_clock;

namespace {

class Cluster : public ::testing::Test {
 protected:
  struct Instance {
    TempDir dir;
    int smppPort = 0;
    int apiPort = 0;
    std::unique_ptr<Process> daemon;
  };

  void SetUp() override {
    ASSERT_TRUE(smsc_.ok());
    if (!redis_) redis_ = std::make_unique<RedisServer>();
  }
  // The base settings that put an instance on the cluster's Redis.
  virtual std::string redisSettings() const {
    return "\"state.redis.address\": \"" + redis_->address() + "\", ";
  }
  void TearDown() override {
    for (auto& i : instances_) {
      if (!i->daemon) continue;
      i->daemon->signal(SIGTERM);
      i->daemon->wait();
    }
  }

  // A new instance on the shared Redis; started, listening and bound to the
  // SMSC (its bind is the SMSC's newest connection) when this returns. Each
  // instance has a bind of its own here: the binds are not shared.
  Instance& add(const std::string& cdr = "{\"mode\": \"none\"}") {
    Instance& i = configure("\"cluster.shared_binds\": false, ", cdr);
    start(i);
    return i;
  }
  // An instance's configuration, with more base settings (each followed by
  // ", "); edit changes the text further.
  Instance& configure(const std::string& base, const std::string& cdr = "{\"mode\": \"none\"}",
                      const std::function<void(std::string&)>& edit = nullptr) {
    auto instance = std::make_unique<Instance>();
    instance->smppPort = freePort();
    instance->apiPort = freePort();
    const std::string name = "node" + std::to_string(instances_.size());
    std::string text = deliveryConfig("\"state.backend\": \"redis\", " + redisSettings() +
                                          "\"cluster.instance_id\": \"" + name + "\", " + base,
                                      instance->smppPort, instance->apiPort, smsc_.port(), cdr);
    if (edit) edit(text);
    writeFile(instance->dir.file("tandrel.conf"), text);
    instances_.push_back(std::move(instance));
    return *instances_.back();
  }

  void start(Instance& i, bool waitForBind = true) {
    const size_t binds = driver_.binds();
    i.daemon = std::make_unique<Process>(TANDREL_EXE, std::vector<std::string>{}, i.dir.path());
    ASSERT_TRUE(eventually([&] { return canConnect(i.smppPort); })) << i.daemon->out();
    if (!waitForBind) return;
    ASSERT_TRUE(eventually([&] {
      driver_.step();
      return driver_.binds() > binds;
    })) << i.daemon->out();
  }

  bool run(std::chrono::milliseconds limit, const std::function<bool()>& pred) {
    return runPeers(driver_, esmes_, limit, pred);
  }
  // The ids the transmitters were given whose receipt the SMSC handed
  // over, and how many of them the receiver missed.
  void tally(const Esme& receiver, size_t& owed, size_t& missing, size_t& duplicates) const {
    tallyReceipts(driver_, esmes_, receiver, owed, missing, duplicates);
  }

  // Submits from esme (window 32) while `during` runs once after a second
  // of load, goes on for another second, then waits until every receipt
  // the SMSC handed over has reached the ESME. Checks that nothing owed is
  // missing and that every submission the SMSC saw was answered with its id
  // (none was sent upstream and then refused).
  void loadThrough(Esme& esme, int port, const std::function<void()>& during) {
    esmes_ = {&esme};
    ASSERT_TRUE(esme.bind(port));
    auto submitFor = [&](std::chrono::milliseconds span) {
      run(span, [&] {
        if (!esme.connected()) esme.bind(port);
        while (esme.connected() && esme.outstanding() < 32) esme.submit();
        return false;
      });
    };
    submitFor(std::chrono::milliseconds(1000));
    during();
    submitFor(std::chrono::milliseconds(1000));
    size_t owed = 0, missing = 0, duplicates = 0;
    const bool done = run(std::chrono::seconds(60), [&] {
      tally(esme, owed, missing, duplicates);
      return esme.outstanding() == 0 && missing == 0 && driver_.allAcked() &&
             driver_.submits() == esme.given.size();
    });
    std::printf("submitted to the SMSC %zu, ids given %zu, refused 0x58 %zu; receipts owed %zu, "
                "missing %zu, duplicates %zu\n",
                driver_.submits(), esme.given.size(), esme.submitStatuses[0x58], owed, missing,
                duplicates);
    EXPECT_TRUE(done);
    EXPECT_GT(owed, 100u);
    EXPECT_EQ(missing, 0u);
    EXPECT_EQ(driver_.submits(), esme.given.size());
  }

  std::unique_ptr<RedisServer> redis_;  // made by SetUp unless a fixture made its own
  FakeSMSC smsc_;
  SmscDriver driver_{smsc_};
  std::vector<std::unique_ptr<Instance>> instances_;
  std::vector<Esme*> esmes_;  // pumped by run
};

// Submissions through two instances, each receipt handed to the SMSC bind
// of the next instance, the ESME's receiver bound to the third: every
// receipt arrives there.
TEST_F(Cluster, ReceiptsFindTheirESMEWhicheverInstanceGetsThem) {
  Instance& a = add();
  Instance& b = add();
  Instance& c = add();
  driver_.receiptConnection = [](size_t submittedOn) { return (submittedOn + 1) % 3; };
  Esme viaA, viaB, receiver;
  esmes_ = {&viaA, &viaB, &receiver};
  ASSERT_TRUE(receiver.bind(c.smppPort, kBindReceiver));
  ASSERT_TRUE(viaA.bind(a.smppPort, kBindTransmitter));
  ASSERT_TRUE(viaB.bind(b.smppPort, kBindTransmitter));
  for (int i = 0; i < 100; ++i) {
    viaA.submit();
    viaB.submit();
  }
  ASSERT_TRUE(run(std::chrono::seconds(20), [&] {
    return viaA.outstanding() == 0 && viaB.outstanding() == 0;
  }));
  EXPECT_EQ(viaA.given.size() + viaB.given.size(), 200u);
  size_t owed = 0, missing = 0, duplicates = 0;
  EXPECT_TRUE(run(std::chrono::seconds(30), [&] {
    tally(receiver, owed, missing, duplicates);
    return owed == 200 && missing == 0 && driver_.allAcked();
  }));
  tally(receiver, owed, missing, duplicates);
  EXPECT_EQ(owed, 200u);
  EXPECT_EQ(missing, 0u);
  EXPECT_EQ(duplicates, 0u);
}

// An instance killed under load with receipts flowing: its ESME binds to
// another instance, and every receipt the SMSC handed over arrives, those
// the dead one had queued included (duplicates allowed, and counted).
TEST_F(Cluster, KillNineOfAnInstanceLosesNoReceipt) {
  Instance& a = add();
  Instance& b = add();
  Esme esme;
  esmes_ = {&esme};
  ASSERT_TRUE(esme.bind(a.smppPort));
  // The ESME stops answering for a while, so that the receipts pile up in
  // the instance it is bound to.
  esme.answerDeliveries = false;
  for (int i = 0; i < 300; ++i) esme.submit();
  ASSERT_TRUE(run(std::chrono::seconds(20), [&] { return esme.outstanding() == 0; }));
  ASSERT_TRUE(run(std::chrono::seconds(20), [&] { return driver_.submits() == 300 && driver_.allAcked(); }));

  ASSERT_TRUE(run(std::chrono::seconds(20), [&] { return esme.deliveriesSeen >= 300; }));
  a.daemon->signal(SIGKILL);
  a.daemon->wait();
  a.daemon.reset();
  esme.close();
  // None was answered: every one is still owed.
  esme.receipts.clear();
  esme.answerDeliveries = true;
  ASSERT_TRUE(esme.bind(b.smppPort));
  size_t owed = 0, missing = 0, duplicates = 0;
  const bool done = run(std::chrono::seconds(60), [&] {
    tally(esme, owed, missing, duplicates);
    return owed == 300 && missing == 0;
  });
  std::printf("receipts owed %zu, missing %zu, duplicates %zu\n", owed, missing, duplicates);
  EXPECT_TRUE(done) << b.daemon->err();
  EXPECT_EQ(owed, 300u);
  EXPECT_EQ(missing, 0u);
}

// Charging records that wait for the receipt (CORRELATE) are completed by
// the instance that sent the message, whichever instance's bind the
// receipt comes on: one record per message, with its receipt, and none on
// the instance that only received the receipts.
TEST_F(Cluster, ReceiptsCompleteTheChargingRecordsOfTheSendingInstance) {
  const std::string cdr = "{\"mode\": \"correlate\", \"batch_flush_interval\": 1}";
  Instance& a = add(cdr);
  Instance& b = add(cdr);
  driver_.receiptConnection = [](size_t submittedOn) { return (submittedOn + 1) % 2; };
  Esme esme;
  esmes_ = {&esme};
  ASSERT_TRUE(esme.bind(a.smppPort));
  for (int i = 0; i < 50; ++i) esme.submit();
  size_t owed = 0, missing = 0, duplicates = 0;
  ASSERT_TRUE(run(std::chrono::seconds(20), [&] {
    tally(esme, owed, missing, duplicates);
    return esme.outstanding() == 0 && owed == 50 && missing == 0;
  }));
  // The charges travel with the cluster pass, the records with the flush.
  EXPECT_TRUE(eventually([&] { return readCDRFiles(a.dir.file("cdrs")).size() >= 50; },
                         std::chrono::seconds(20))) << a.daemon->err() << b.daemon->err();
  for (auto* i : {&a, &b}) {
    i->daemon->signal(SIGTERM);
    EXPECT_EQ(i->daemon->wait(), 0);
    i->daemon.reset();
  }
  std::set<std::string> completed;
  for (const auto& row : readCDRFiles(a.dir.file("cdrs"))) {
    ASSERT_EQ(row.size(), 27u);
    EXPECT_EQ(row[13], "2") << row[0];  // DELIVRD
    EXPECT_EQ(row[9], "2401011201") << row[0];
    completed.insert(row[0]);
  }
  EXPECT_EQ(completed, std::set<std::string>(esme.given.begin(), esme.given.end()));
  EXPECT_TRUE(readCDRFiles(b.dir.file("cdrs")).empty());
}

// The API credentials of these instances (a base setting).
const char* const kApiAuth = "\"auth.client_id\": \"cid\", \"auth.client_secret\": \"csec\", ";

// A metric of an instance from its /metrics (-1 when it has none).
long long metricOf(int apiPort, const std::string& name) {
  const std::string body = httpBody(httpExchange(apiPort, "GET /metrics HTTP/1.1\r\n\r\n"));
  const std::string series = "\ntandrel_" + name + " ";
  const size_t at = body.find(series);
  return at == std::string::npos ? -1 : std::atoll(body.c_str() + at + series.size());
}

// Adds ESME "esme2" (password "pw2") through an instance's REST API; the
// API's reply.
std::string addEsme2(int apiPort) {
  const std::string body = R"({"systemid": "esme2", "password": "pw2", "targetset": "ts1"})";
  return httpExchange(apiPort, "POST /esme HTTP/1.1\r\nAuthorization: Bearer " +
                                   requestToken(apiPort, "cid", "csec") +
                                   "\r\nContent-Type: application/json\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n" + body);
}

// "/status.json" of an instance, parsed (null when it does not answer).
nlohmann::json statusOf(int apiPort) {
  const std::string reply = httpExchange(
      apiPort, "GET /status.json HTTP/1.1\r\nAuthorization: Bearer " +
                   requestToken(apiPort, "cid", "csec") + "\r\n\r\n");
  if (httpStatus(reply) != 200) return nullptr;
  return nlohmann::json::parse(httpBody(reply), nullptr, false);
}

// The targets of these instances have two binds, shared by the cluster.
void twoBinds(std::string& config) {
  const std::string one = "\"bindqty\": 1";
  config.replace(config.find(one), one.size(), "\"bindqty\": 2");
}

// An ESME submitting through two instances at once, each offered 150 a
// second, with a "tpslimit" of 100: over ten seconds the SMSC sees at
// most 10% above the limit, and neither instance starves the other.
TEST_F(Cluster, TpsLimitHoldsForTheESMEAcrossInstances) {
  auto edit = [](std::string& config) {
    twoBinds(config);
    const std::string esme = "\"systemid\": \"esme1\",";
    config.replace(config.find(esme), esme.size(), esme + " \"tpslimit\": 100,");
  };
  Instance& a = configure("", "{\"mode\": \"none\"}", edit);
  Instance& b = configure("", "{\"mode\": \"none\"}", edit);
  start(a, false);
  start(b, false);
  // Each instance holds one of the two binds.
  ASSERT_TRUE(run(std::chrono::seconds(15), [&] { return smsc_.connectionsOpen() == 2; }));
  Esme viaA, viaB;
  esmes_ = {&viaA, &viaB};
  ASSERT_TRUE(viaA.bind(a.smppPort));
  ASSERT_TRUE(viaB.bind(b.smppPort));
  const auto begin = Clock::now();
  size_t offered = 0;
  size_t atStart = 0, atEnd = 0;
  auto paced = [&](std::chrono::milliseconds span) {
    run(span, [&] {
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
      while (offered < static_cast<size_t>(elapsed.count()) * 150 / 1000) {
        viaA.submit();
        viaB.submit();
        ++offered;
      }
      return false;
    });
  };
  paced(std::chrono::milliseconds(3000));  // the shares settle
  atStart = driver_.submits();
  paced(std::chrono::milliseconds(10000));
  atEnd = driver_.submits();
  const size_t passed = atEnd - atStart;
  std::printf("offered %zu per instance; the SMSC saw %zu in 10 s (limit 100/s); through A %zu, "
              "through B %zu, throttled %zu + %zu\n",
              offered, passed, viaA.given.size(), viaB.given.size(), viaA.submitStatuses[0x58],
              viaB.submitStatuses[0x58]);
  EXPECT_LE(passed, 1100u);
  EXPECT_GE(passed, 800u);
  // Both instances carry their share.
  EXPECT_GT(viaA.given.size(), 300u);
  EXPECT_GT(viaB.given.size(), 300u);
}

// A target with two binds and three instances: the SMSC never sees more
// than two binds; when an instance holding one dies, another takes its
// bind over within 15 s. The status page of every instance lists all.
TEST_F(Cluster, BindQtyHoldsForTheClusterAndMovesWhenAnInstanceDies) {
  Instance& a = configure(kApiAuth, "{\"mode\": \"none\"}", twoBinds);
  Instance& b = configure(kApiAuth, "{\"mode\": \"none\"}", twoBinds);
  Instance& c = configure(kApiAuth, "{\"mode\": \"none\"}", twoBinds);
  for (Instance* i : {&a, &b, &c}) start(*i, false);
  size_t most = 0;
  auto watch = [&](const std::function<bool()>& pred) {
    return [&, pred] {
      most = std::max(most, smsc_.connectionsOpen());
      return pred();
    };
  };
  // The instances holding a bind, as their own status pages say, once
  // each holds one at most.
  auto holders = [&] {
    std::vector<Instance*> out;
    for (Instance* i : {&a, &b, &c}) {
      const nlohmann::json status = statusOf(i->apiPort);
      if (!status.is_object()) return std::vector<Instance*>{};
      size_t bound = 0;
      for (const auto& set : status["targetSets"])
        for (const auto& target : set["targets"])
          for (const auto& bind : target["binds"]) bound += bind["state"] == "bound";
      if (bound > 1) return std::vector<Instance*>{};
      if (bound == 1) out.push_back(i);
    }
    return out;
  };
  ASSERT_TRUE(run(std::chrono::seconds(15), watch([&] {
    const nlohmann::json status = statusOf(c.apiPort);
    return smsc_.connectionsOpen() == 2 && status.is_object() && status.contains("cluster") &&
           status["cluster"]["instances"].size() == 3 && holders().size() == 2;
  }))) << smsc_.connectionsOpen() << " binds open; " << statusOf(c.apiPort).dump();
  most = smsc_.connectionsOpen();
  run(std::chrono::seconds(3), watch([] { return false; }));  // settled: nothing moves
  EXPECT_EQ(most, 2u);
  long long leases = 0;
  for (Instance* i : {&a, &b, &c}) {
    EXPECT_EQ(metricOf(i->apiPort, "clusterInstances"), 3);
    leases += metricOf(i->apiPort, "clusterBindLeases");
  }
  EXPECT_EQ(leases, 2);

  const std::vector<Instance*> holding = holders();
  ASSERT_EQ(holding.size(), 2u);
  Instance& victim = *holding[0];
  victim.daemon->signal(SIGKILL);
  victim.daemon->wait();
  victim.daemon.reset();
  const auto killed = Clock::now();
  ASSERT_TRUE(run(std::chrono::seconds(20), [&] { return smsc_.connectionsOpen() == 1; }));
  const bool takenOver = run(std::chrono::seconds(20), watch([&] { return smsc_.connectionsOpen() == 2; }));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed);
  std::printf("the dead instance's bind was taken over after %lld ms\n", (long long)took.count());
  EXPECT_TRUE(takenOver);
  EXPECT_LE(took.count(), 15000);
  EXPECT_EQ(most, 2u);
}

// A change made through the REST API of one instance is applied by the
// others within a second and written to their own tandrel.conf; an
// instance that was down when it was made catches up when it starts. Each
// keeps its own "base" (ports, identity).
TEST_F(Cluster, ARestChangeReachesEveryInstance) {
  Instance& a = configure(kApiAuth);
  Instance& b = configure(kApiAuth);
  Instance& c = configure(kApiAuth);
  for (Instance* i : {&a, &b, &c}) start(*i, false);
  c.daemon->signal(SIGTERM);
  EXPECT_EQ(c.daemon->wait(), 0);
  c.daemon.reset();
  // Every instance has published or read the configuration by now.
  run(std::chrono::seconds(2), [] { return false; });

  const std::string reply = addEsme2(a.apiPort);
  ASSERT_EQ(httpStatus(reply), 200) << reply;
  const auto changed = Clock::now();
  const std::string bToken = requestToken(b.apiPort, "cid", "csec");
  auto knows = [&](const Instance& i, const std::string& token) {
    const std::string view = httpExchange(
        i.apiPort, "GET /esme/esme2 HTTP/1.1\r\nAuthorization: Bearer " + token + "\r\n\r\n");
    return httpStatus(view) == 200 && httpBody(view).find("esme2") != std::string::npos;
  };
  const bool seen = eventually([&] { return knows(b, bToken); }, std::chrono::seconds(5));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - changed);
  std::printf("the other instance had the new ESME after %lld ms\n", (long long)took.count());
  ASSERT_TRUE(seen) << b.daemon->out();
  EXPECT_LE(took.count(), 1000);
  int fd = -1;
  EXPECT_EQ(bindAndWait(b.smppPort, "esme2", "pw2", fd), 0);
  if (fd != -1) ::close(fd);
  EXPECT_TRUE(eventually([&] { return readFile(b.dir.file("tandrel.conf")).find("esme2") != std::string::npos; }));
  EXPECT_GT(metricOf(a.apiPort, "clusterConfigVersion"), 1);
  EXPECT_TRUE(eventually([&] {
    return metricOf(b.apiPort, "clusterConfigVersion") == metricOf(a.apiPort, "clusterConfigVersion");
  }));
  // b keeps its own listeners and name.
  const std::string bConf = readFile(b.dir.file("tandrel.conf"));
  EXPECT_NE(bConf.find("\"node1\""), std::string::npos);
  EXPECT_NE(bConf.find(std::to_string(b.smppPort)), std::string::npos);

  // c was down: it starts from its own copy and catches up.
  EXPECT_EQ(readFile(c.dir.file("tandrel.conf")).find("esme2"), std::string::npos);
  start(c, false);
  const std::string cToken = requestToken(c.apiPort, "cid", "csec");
  EXPECT_TRUE(eventually([&] { return knows(c, cToken); }, std::chrono::seconds(10)));
  EXPECT_NE(readFile(c.dir.file("tandrel.conf")).find("esme2"), std::string::npos);
  EXPECT_NE(readFile(c.dir.file("tandrel.conf")).find("\"node2\""), std::string::npos);
}

// Redis killed and restarted under load, with every write on its disk
// before it answers: what was answered survives, submissions during the
// outage are refused with 0x58 before they reach the SMSC, and every
// receipt arrives (handed to the other instance's bind, so each one also
// crosses between the instances through Redis).
class ClusterOnAppendOnlyRedis : public Cluster {
 protected:
  ClusterOnAppendOnlyRedis() {
    RedisServer::Options options;
    options.appendOnly = true;
    redis_ = std::make_unique<RedisServer>(options);
  }
};

TEST_F(ClusterOnAppendOnlyRedis, RedisRestartedUnderLoadLosesNothing) {
  Instance& a = add();
  add();
  driver_.receiptConnection = [](size_t submittedOn) { return (submittedOn + 1) % 2; };
  Esme esme;
  loadThrough(esme, a.smppPort, [&] {
    redis_->kill();
    run(std::chrono::milliseconds(2500), [] { return false; });  // past the 2 s time-out
    // The window is full of answers waiting for Redis: these are new.
    for (int i = 0; i < 10; ++i) esme.submit();
    run(std::chrono::seconds(10), [&] { return esme.submitStatuses[0x58] == 10; });
    redis_->start();
  });
  // Those, and any made before the instances are back with Redis.
  EXPECT_GE(esme.submitStatuses[0x58], 10u);
}

// An instance that starts while Redis is down reads its own tandrel.conf,
// says in its log that it waits for Redis (its state is there) and does
// not serve meanwhile; once Redis is back it serves, with the cluster's
// configuration changed while it was away, written to its tandrel.conf.
TEST_F(ClusterOnAppendOnlyRedis, AnInstanceStartedWhileRedisIsDownCatchesUpWhenItIsBack) {
  Instance& a = configure(kApiAuth);
  Instance& c = configure(kApiAuth);
  start(a, false);
  const std::string reply = addEsme2(a.apiPort);
  ASSERT_EQ(httpStatus(reply), 200) << reply;
  // The change is published on a's next cluster pass.
  ASSERT_TRUE(eventually([&] {
    Process cli("/usr/bin/redis-cli", {"-p", std::to_string(redis_->port()), "HGET", "tandrel:config", "doc"}, "/");
    cli.wait();
    return cli.out().find("esme2") != std::string::npos;
  }));
  redis_->kill();

  c.daemon = std::make_unique<Process>(TANDREL_EXE, std::vector<std::string>{}, c.dir.path());
  EXPECT_TRUE(eventually([&] {
    return readFile(c.dir.file("application.log")).find("Waiting for Redis at " + redis_->address()) !=
           std::string::npos;
  }, std::chrono::seconds(15))) << readFile(c.dir.file("application.log"));
  EXPECT_FALSE(canConnect(c.smppPort));
  EXPECT_FALSE(canConnect(c.apiPort));

  redis_->start();
  ASSERT_TRUE(eventually([&] { return canConnect(c.apiPort); }, std::chrono::seconds(15))) << c.daemon->out();
  const std::string cToken = requestToken(c.apiPort, "cid", "csec");
  EXPECT_TRUE(eventually([&] {
    const std::string view = httpExchange(
        c.apiPort, "GET /esme/esme2 HTTP/1.1\r\nAuthorization: Bearer " + cToken + "\r\n\r\n");
    return httpStatus(view) == 200;
  }, std::chrono::seconds(5)));
  EXPECT_TRUE(eventually([&] { return readFile(c.dir.file("tandrel.conf")).find("esme2") != std::string::npos; }));
  int fd = -1;
  EXPECT_EQ(bindAndWait(c.smppPort, "esme2", "pw2", fd), 0);
  if (fd != -1) ::close(fd);
}

// The Redis primary killed under load: the Sentinel promotes its replica
// and the instances follow it. With "state.redis.wait_replicas" 1 an
// answer waits until the replica has its write, so nothing answered is
// lost; the old primary, back, becomes the new one's replica (until then
// the answers wait).
class ClusterOnSentinels : public Cluster {
 protected:
  ClusterOnSentinels() {
    RedisServer::Options options;
    options.appendOnly = true;
    primary_ = std::make_unique<RedisServer>(options);
    options.replicaOf = primary_->port();
    replica_ = std::make_unique<RedisServer>(options);
    sentinel_ = std::make_unique<RedisSentinel>("tandrel", primary_->port());
  }
  void SetUp() override {
    ASSERT_TRUE(smsc_.ok());
    // The Sentinel must know the replica before the primary dies.
    ASSERT_TRUE(eventually([&] { return sentinelKnowsReplica(); }, std::chrono::seconds(10)));
  }
  bool sentinelKnowsReplica() const {
    const std::string address = sentinel_->address();
    Process cli("/usr/bin/redis-cli",
                {"-p", address.substr(address.rfind(':') + 1), "SENTINEL", "replicas", "tandrel"}, "/");
    cli.wait();
    return cli.out().find(std::to_string(replica_->port())) != std::string::npos;
  }
  std::string redisSettings() const override {
    return "\"state.redis.sentinels\": [\"" + sentinel_->address() +
           "\"], \"state.redis.master_name\": \"tandrel\", \"state.redis.wait_replicas\": 1, ";
  }

  std::unique_ptr<RedisServer> primary_, replica_;
  std::unique_ptr<RedisSentinel> sentinel_;
};

TEST_F(ClusterOnSentinels, FailoverUnderLoadLosesNothingThatWasAnswered) {
  Instance& a = add();
  add();
  driver_.receiptConnection = [](size_t submittedOn) { return (submittedOn + 1) % 2; };
  Esme esme;
  loadThrough(esme, a.smppPort, [&] {
    primary_->kill();
    run(std::chrono::milliseconds(3000), [] { return false; });  // the Sentinel promotes
    primary_->start();  // and turns the old primary into a replica
  });
}

}  // namespace
