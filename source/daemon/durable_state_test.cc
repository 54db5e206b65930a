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
#include "smpp_peers.h"
#include "test_support.h"

using namespace testsupport;
using Clock = std::chrono::steady_clock;

namespace {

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
    writeFile(dir_.file("tandrel.conf"), deliveryConfig(backend, smppPort_, freePort(), smsc_.port()));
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

  // Submits until the ESME has been given `n` ids. One sent before the
  // daemon has read its upstream bind_resp is refused (no bind yet) and
  // made again.
  bool submitAccepted(size_t n, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while ((esme_.given.size() < n || esme_.outstanding() != 0) && Clock::now() < deadline) {
      while (esme_.given.size() + esme_.outstanding() < n) esme_.submit();
      esme_.pump(5);
      driver_.step();
    }
    return esme_.given.size() == n;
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
  esme_.answerDeliveries = false;
  ASSERT_TRUE(submitAccepted(200, std::chrono::seconds(20))) << esme_.given.size();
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
  ASSERT_TRUE(submitAccepted(300, std::chrono::seconds(20))) << esme_.given.size();
  ASSERT_TRUE(run(std::chrono::seconds(20), false, 0, [&] { return esme_.deliveriesSeen >= 50; }));
  const std::map<std::string, int> unanswered = esme_.receipts;
  esme_.close();
  esme_.answerDeliveries = true;
  // What went unanswered comes again once the daemon sees the drop.
  auto again = [&] {
    for (const auto& [id, n] : unanswered)
      if (esme_.receipts[id] <= n) return false;
    return true;
  };
  EXPECT_TRUE(run(std::chrono::seconds(30), false, 0, [&] { return allReceived() && again(); }))
      << "SMSC saw " << driver_.submits() << ", all acknowledged " << driver_.allAcked();
  size_t owed, missing, duplicates;
  tally(owed, missing, duplicates);
  EXPECT_EQ(owed, 300u) << "answers 0x0 " << esme_.submitStatuses[0];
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
