// `make run-cluster` as a user runs it, through the Makefile and its script
// with this build's executable: Redis and two instances of the demo
// configuration act as one router (the receipt of a message submitted
// through one instance reaches the ESME bound to the other), and a SIGTERM
// to the process group stops everything it started.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "esme_client.h"
#include "test_support.h"

using namespace testsupport;

namespace {

constexpr uint32_t kBindReceiver = 0x00000001, kBindTransmitter = 0x00000002;
constexpr uint32_t kSubmitSMResp = 0x80000004, kDeliverSM = 0x00000005,
                   kDeliverSMResp = 0x80000005;

std::string realPath(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) != nullptr ? resolved : path;
}

// The processes working in dir or below it: what the cluster started there
// (Redis and each daemon run in a directory of their own). Found through
// /proc because Redis runs in a session of its own, outside the group.
std::vector<pid_t> processesUnder(const std::string& dir) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    char cwd[PATH_MAX];
    const std::string link = "/proc/" + std::string(entry->d_name) + "/cwd";
    const ssize_t n = ::readlink(link.c_str(), cwd, sizeof cwd - 1);
    if (n <= 0) continue;
    const std::string path(cwd, static_cast<size_t>(n));
    if (path == dir || path.rfind(dir + "/", 0) == 0) found.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return found;
}

class RunCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    clusterDir_ = realPath(runDir_.path()) + "/cluster";
    for (int* port : {&smppA_, &smppB_, &apiA_, &apiB_, &httpA_, &httpB_, &redisPort_}) {
      *port = freePort();
      ASSERT_GT(*port, 0);
    }
  }

  // Whatever a failed check left running is stopped as Ctrl-C would, and
  // anything still alive after that is killed: no test leaves a cluster
  // behind.
  void TearDown() override {
    if (make_ && !stopped_) stop();
    for (pid_t pid : processesUnder(clusterDir_)) ::kill(pid, SIGKILL);
  }

  // make in a session and process group of its own, as a terminal would run
  // it, with no make settings inherited from a make that runs the tests.
  void start() {
    const std::vector<std::string> args = {
        "-u", "MAKEFLAGS", "-u", "MAKELEVEL", "-u", "MFLAGS",
        "setsid", "make", "--no-print-directory", "-C", TANDREL_SOURCE_DIR, "run-cluster",
        std::string("TANDREL=") + TANDREL_EXE, "CLUSTER_DIR=" + clusterDir_,
        "SMPP_PORT_A=" + std::to_string(smppA_), "SMPP_PORT_B=" + std::to_string(smppB_),
        "API_PORT_A=" + std::to_string(apiA_), "API_PORT_B=" + std::to_string(apiB_),
        "HTTP_PORT_A=" + std::to_string(httpA_), "HTTP_PORT_B=" + std::to_string(httpB_),
        "REDIS_PORT=" + std::to_string(redisPort_)};
    make_ = std::make_unique<Process>("/usr/bin/env", args, logs_.path());
  }

  // SIGTERM to make's process group (make, the script, the daemons); the
  // script stops the daemons, then Redis. make's status, -1000 when it
  // did not end.
  int stop() {
    stopped_ = true;
    ::kill(-make_->pid(), SIGTERM);
    return make_->wait(std::chrono::seconds(90));
  }

  std::string logs() const {
    std::string text =
        "make, standard output:\n" + make_->out() + "\nstandard error:\n" + make_->err();
    for (const char* name : {"a", "b"}) {
      const std::string log = clusterDir_ + "/" + name + "/application.log";
      if (fileExists(log)) text += "\n" + log + ":\n" + readFile(log);
    }
    return text;
  }

  TempDir runDir_, logs_;
  std::string clusterDir_;
  int smppA_ = 0, smppB_ = 0, apiA_ = 0, apiB_ = 0, httpA_ = 0, httpB_ = 0, redisPort_ = 0;
  std::unique_ptr<Process> make_;
  bool stopped_ = false;
};

TEST_F(RunCluster, ReceiptOfASubmissionThroughOneInstanceReachesTheESMEOnTheOther) {
  start();
  // Printed once Redis and both SMPP listeners answer.
  ASSERT_TRUE(make_->waitForOutput("Tandrel cluster running", std::chrono::seconds(120))) << logs();
  // One connection each: localhost is no trusted network in the demo
  // configuration, so probing in a loop would trip the flood screening.
  ASSERT_TRUE(canConnect(smppA_)) << logs();
  ASSERT_TRUE(canConnect(smppB_)) << logs();

  for (const char* id : {"a", "b"}) {
    const std::string conf = clusterDir_ + "/" + id + "/tandrel.conf";
    const std::string text = readFile(conf);
    EXPECT_NE(text.find("\"cluster.instance_id\": \"" + std::string(id) + "\""), std::string::npos)
        << text;
    EXPECT_NE(
        text.find("\"state.redis.address\": \"127.0.0.1:" + std::to_string(redisPort_) + "\""),
        std::string::npos)
        << text;
    struct stat st {};
    ASSERT_EQ(::stat(conf.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << conf;
  }

  // The demo ESME receives on b and submits on a: a's receipt has no
  // receiver there and must travel through Redis.
  EsmeClient receiver(smppB_);
  ASSERT_EQ(receiver.bind("demo", "demo", kBindReceiver), 0u) << logs();
  EsmeClient sender(smppA_);
  ASSERT_EQ(sender.bind("demo", "demo", kBindTransmitter), 0u) << logs();

  ASSERT_TRUE(sender.submit(2, "447700900123", 1, "across the cluster"));
  EsmeClient::Pdu resp;
  ASSERT_TRUE(sender.waitFor([](const EsmeClient::Pdu& p) { return p.commandId == kSubmitSMResp; },
                             resp, std::chrono::seconds(20)))
      << logs();
  ASSERT_EQ(resp.status, 0u);
  const std::string id = resp.firstCString();
  ASSERT_FALSE(id.empty());

  EsmeClient::Pdu receipt;
  const bool arrived = receiver.waitFor(
      [&](const EsmeClient::Pdu& p) {
        return p.commandId == kDeliverSM &&
               p.shortMessage().find("id:" + id + " ") != std::string::npos;
      },
      receipt, std::chrono::seconds(60));
  ASSERT_TRUE(arrived) << "no receipt for " << id << " on instance b\n" << logs();
  EXPECT_NE(receipt.shortMessage().find("stat:DELIVRD"), std::string::npos)
      << receipt.shortMessage();
  ASSERT_TRUE(receiver.sendPDU(kDeliverSMResp, 0, receipt.sequence, {0}));
  receiver.close();
  sender.close();

  const std::string group = std::to_string(make_->pid());
  EXPECT_NE(stop(), -1000) << logs();
  const std::string out = make_->out();
  EXPECT_NE(out.find("instance a stopped (exit status 0)"), std::string::npos) << logs();
  EXPECT_NE(out.find("instance b stopped (exit status 0)"), std::string::npos) << logs();
  EXPECT_NE(out.find("redis-server stopped (exit status 0)"), std::string::npos) << logs();
  EXPECT_NE(out.find("Cluster stopped"), std::string::npos) << logs();
  // Nothing of the group, and nothing working in the run directory, is left.
  EXPECT_TRUE(::kill(-make_->pid(), 0) == -1 && errno == ESRCH) << "process group " << group;
  EXPECT_TRUE(processesUnder(clusterDir_).empty()) << logs();
  EXPECT_FALSE(canConnect(smppA_));
  EXPECT_FALSE(canConnect(smppB_));
  EXPECT_FALSE(canConnect(redisPort_));
}

}  // namespace
