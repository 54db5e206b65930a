// Start-up flows, run against the real binary in a fresh directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "test_support.h"

using namespace testsupport;

namespace {

// A minimal valid configuration whose ports are free on this machine.
std::string configText(int apiPort, int smppPort, const std::string& extraBase = "",
                       const std::string& cdrMode = "none") {
  return "{\n  \"base\": {" + extraBase + "\"api.address\": \"127.0.0.1\", \"api.port\": " +
         std::to_string(apiPort) + ", \"smpp.port\": " + std::to_string(smppPort) +
         "},\n  \"cdr\": {\"mode\": \"" + cdrMode + "\"},\n  \"esme\": [], \"targetsets\": []\n}\n";
}

// True when every text appears in out, each after the previous one.
bool inOrder(const std::string& out, const std::vector<std::string>& texts) {
  // Each search starts just past the end of the previous match. So {"A", "B"} passes on "AB" but
  // fails on "BA".
  size_t pos = 0;
  for (const auto& t : texts) {
    size_t found = out.find(t, pos);
    if (found == std::string::npos) {
      // Failing through ADD_FAILURE means a caller that ignores the return value still fails the
      // test, which is how the tests below use it.
      ADD_FAILURE() << "missing or out of order: " << t << "\n--- output ---\n" << out;
      return false;
    }
    pos = found + t.size();
  }
  return true;
}

}  // namespace

TEST(Startup, VersionPrintsOnlyTheBanner) {
  TempDir dir;
  std::string out;
  ASSERT_EQ(runToExit(TANDREL_EXE, {"version"}, dir.path(), &out), 0);
  // regex_match must cover the whole output, so "version" prints exactly one banner line. The date
  // has the form "Mmm dd yyyy" with a space-padded day, and the revision is seven hex digits.
  EXPECT_TRUE(std::regex_match(
      out, std::regex("Korvanix Tandrel \\| Build time: [A-Z][a-z]{2} [ 0-9]\\d \\d{4} "
                      "\\d\\d:\\d\\d:\\d\\d \\| Build [0-9a-f]{7}\\n")))
      << out;
  // "version" returns before the configuration is loaded, so not even a default file is written.
  EXPECT_FALSE(fileExists(dir.file("tandrel.conf")));
}

TEST(Startup, FirstRunWritesTheDefaultConfigurationAndExits) {
  TempDir dir;
  std::string out;
  // With no file, the load fails and reports the file missing. The default is then written and the
  // process exits 0 without starting the daemon.
  ASSERT_EQ(runToExit(TANDREL_EXE, {}, dir.path(), &out), 0);
  EXPECT_NE(out.find("INFO Application::main Created configuration"), std::string::npos) << out;
  std::string text = readFile(dir.file("tandrel.conf"));
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.rfind("{\n  \"base\": {\n    \"_product\": \"Tandrel\",\n", 0), 0u) << text;
  EXPECT_LT(text.find("\"routes-mo\""), text.find("\"routes-mt\""));
  EXPECT_LT(text.find("\"lookup\""), text.find("\"routes-mo\""));
  struct stat st;
  ASSERT_EQ(stat(dir.file("tandrel.conf").c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits, leaving owner read and write only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(out.find("Starting Tandrel"), std::string::npos);
}

TEST(Startup, BadConfigurationsAreReportedAndChangeNothing) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;  // empty: no message at all
  } cases[] = {
      {"empty file", "", ""},
      {"not JSON", "{ \"base\": ", "WARNING ZorbelConfiguration::performLoad Exception "},
      {"invalid ESME", "{\"esme\": [{\"systemid\": \"a\"}]}",
       "WARNING ZorbelConfiguration::performLoad Configuration file tandrel.conf invalid"},
      {"wrong member type", "{\"esme\": [{\"systemid\": \"a\", \"sharedtargetsetid\": \"s\", "
                            "\"tpslimit\": \"10\"}]}",
       "WARNING ZorbelConfiguration::performLoad Exception "},
  };
  // Each file exists but does not load, so runProcess exits 0 without writing a default or
  // starting the daemon. The file stays byte for byte as written, and no "tandrel_" backup
  // appears.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeFile(dir.file("tandrel.conf"), c.text);
    std::string out;
    ASSERT_EQ(runToExit(TANDREL_EXE, {}, dir.path(), &out), 0);
    if (c.expected.empty()) {
      // The empty file is the one case that fails without any warning.
      EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
    } else {
      EXPECT_NE(out.find(c.expected), std::string::npos) << out;
    }
    EXPECT_EQ(out.find("Starting Tandrel"), std::string::npos);
    EXPECT_EQ(readFile(dir.file("tandrel.conf")), c.text);
    std::vector<std::string> files = listDir(dir.path());
    for (const auto& f : files) EXPECT_EQ(f.find("tandrel_"), std::string::npos) << f;
  }
}

TEST(Startup, DaemonStartsAndStopsInOrderOnSigterm) {
  TempDir dir;
  int smppPort = freePort();
  writeFile(dir.file("tandrel.conf"), configText(freePort(), smppPort, "\"log.level\": \"info\", "));
  Process daemon(TANDREL_EXE, {}, dir.path());
  // Signals are handled once the SMPP service runs; before that the default
  // disposition applies.
  ASSERT_TRUE(eventually([&] { return canConnect(smppPort); })) << daemon.out();
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(), 0);
  // The result is not checked here because inOrder already records its own failure. 15 is
  // SIGTERM's number as printed by onTerminationSignal.
  inOrder(daemon.out(), {"Starting Tandrel", "SIGINT/SIGTERM (15)",
                         "Waiting on upstream connections closing\n",
                         "INFO Application::http_stop Waiting on HTTP server to close",
                         "INFO Application::main Stopped Tandrel"});
  // With CDR mode "none", shutdownTail skips the CDR manager's shutdown.
  EXPECT_EQ(daemon.out().find("Shutting down CDR Manager"), std::string::npos);
}

TEST(Startup, BusyApiPortStopsWithoutStartingSmpp) {
  TempDir dir;
  int blocker = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free loopback port, which getsockname then reads back. The
  // listening socket keeps the daemon's API port taken.
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(blocker, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(blocker, reinterpret_cast<sockaddr*>(&addr), &len);
  writeFile(dir.file("tandrel.conf"), configText(ntohs(addr.sin_port), freePort(), "", "correlate"));
  std::string out;
  // The HTTP server never listens, so SMPP and the upstream are never started. That is why the
  // upstream-closing line must be absent below.
  EXPECT_EQ(runToExit(TANDREL_EXE, {}, dir.path(), &out), 0);
  // The blocker stays open until the daemon has exited, so the port is busy for the daemon's whole
  // run.
  close(blocker);
  // Mode "correlate" makes shutdownTail shut the CDR manager down after "Stopped Tandrel".
  inOrder(out, {"Setting CDR mode to CORRELATE", "SEVERE Application::http_main fatal error getting listening socket",
                "Waiting on HTTP server to close", "Stopped Tandrel", "Shutting down CDR Manager"});
  EXPECT_EQ(out.find("Waiting on upstream connections closing"), std::string::npos);
}

TEST(Startup, SettingsThatOnlyMatchExactly) {
  TempDir dir;
  // Upper-case "CORRELATE" is not a mode; version and client words are not
  // needed for this, so ask for an unknown word and stop the daemon at once.
  int smppPort = freePort();
  writeFile(dir.file("tandrel.conf"), configText(freePort(), smppPort, "", "CORRELATE"));
  // runDaemon is reached here, so an unknown word is not taken as a client command, and the daemon
  // runs as it would with no arguments.
  Process daemon(TANDREL_EXE, {"noSuchWord"}, dir.path());
  ASSERT_TRUE(eventually([&] { return canConnect(smppPort); })) << daemon.out();
  daemon.signal(SIGINT);
  EXPECT_EQ(daemon.wait(), 0);
  std::string out = daemon.out();
  // Mode matching is case-sensitive, so "CORRELATE" falls back to NONE.
  EXPECT_NE(out.find("Setting CDR mode to NONE"), std::string::npos) << out;
  // 2 is SIGINT's number.
  EXPECT_NE(out.find("SIGINT/SIGTERM (2)"), std::string::npos) << out;
}

TEST(Startup, ClientWordsWithWrongOperandCountsPrintUsage) {
  struct Case {
    std::vector<std::string> args;
    const char* usage;
  } cases[] = {
      {{"esmeAdd", "only-one"}, "Usage: esmeAdd <systemid> <targetset-name>\n"},
      {{"esmeModify"}, "Usage: esmeModify <systemid> <targetset-name>\n"},
      {{"esmeRemove", "a", "b"}, "Usage: esmeRemove <systemid>\n"},
      {{"esmeView"}, "Usage: esmeView <systemid>\n"},
      {{"targetSetRemove"}, "Usage: targetSetRemove <name>\n"},
  };
  // One directory and configuration serve every case, because none of these runs gets past
  // printing its usage.
  TempDir dir;
  writeFile(dir.file("tandrel.conf"), configText(freePort(), freePort()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.usage);
    std::string out;
    ASSERT_EQ(runToExit(TANDREL_EXE, c.args, dir.path(), &out), 0);
    EXPECT_NE(out.find(c.usage), std::string::npos) << out;
    EXPECT_EQ(out.find("Starting Tandrel"), std::string::npos);
  }
}

namespace {

// One plain HTTP/1.0-style exchange: the server answers and closes.
std::string httpGet(int port, const std::string& path) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // An empty reply stands for a failed connect or send, and the callers' status-line assertion
  // then fails.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == -1) {
    close(fd);
    return "";
  }
  // The 10 s receive timeout bounds the read loop if the server never closes.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // MSG_NOSIGNAL keeps a reset connection from killing the test process with SIGPIPE.
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    close(fd);
    return "";
  }
  std::string reply;
  char buf[65536];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
  close(fd);
  return reply;
}

// Each test gets its own directory, its own ports and a configuration with API credentials. SetUp
// returns only once SMPP accepts, which in turn happens only after the HTTP server listens.
class RunningDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    apiPort_ = freePort();
    smppPort_ = freePort();
    writeFile(dir_.file("tandrel.conf"),
              configText(apiPort_, smppPort_,
                         "\"auth.client_id\": \"ops\", \"auth.client_secret\": \"s3cret-value\", "));
    daemon_ = std::make_unique<Process>(TANDREL_EXE, std::vector<std::string>{}, dir_.path());
    ASSERT_TRUE(eventually([&] { return canConnect(smppPort_); })) << daemon_->out();
  }
  void TearDown() override {
    // A test that already stopped the daemon resets the pointer, so the daemon is not signalled a
    // second time.
    if (daemon_) {
      daemon_->signal(SIGTERM);
      EXPECT_EQ(daemon_->wait(), 0);
    }
  }
  // The client runs in the daemon's directory, so it reads the same tandrel.conf. Exit status 0 is
  // expected even when the command reports a failure.
  std::string client(const std::vector<std::string>& args) {
    std::string out;
    EXPECT_EQ(runToExit(TANDREL_EXE, args, dir_.path(), &out), 0);
    return out;
  }

  TempDir dir_;
  int apiPort_ = 0, smppPort_ = 0;
  std::unique_ptr<Process> daemon_;
};

}  // namespace

TEST_F(RunningDaemon, ClientWordsChangeTheSavedConfiguration) {
  EXPECT_NE(client({"targetSetAdd", "ts 1", "First set", "true"}).find("Successfully added\n"),
            std::string::npos);
  EXPECT_NE(client({"esmeAdd", "alice", "ts 1"}).find("Successfully added\n"), std::string::npos);
  std::string listing = client({"esmeList"});
  EXPECT_NE(listing.find("\"systemid\": \"alice\""), std::string::npos) << listing;
  EXPECT_NE(client({"esmeView", "alice"}).find("\"ts 1\""), std::string::npos);
  // Removing an unknown systemid still exits 0 and prints "Remove failed".
  EXPECT_NE(client({"esmeRemove", "nobody"}).find("Remove failed\n"), std::string::npos);

  std::string saved = readFile(dir_.file("tandrel.conf"));
  EXPECT_NE(saved.find("\"systemid\": \"alice\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"id\": \"ts 1\""), std::string::npos) << saved;
  int backups = 0;
  for (const auto& f : listDir(dir_.path())) backups += f.rfind("tandrel_", 0) == 0;
  // The two successful changes leave exactly two "tandrel_" backups. The listing, the view and the
  // failed removal leave none.
  EXPECT_EQ(backups, 2);
  // The secret never reaches standard output.
  EXPECT_EQ(daemon_->out().find("s3cret-value"), std::string::npos);
}

TEST_F(RunningDaemon, StoppedDaemonMakesClientWordsFail) {
  daemon_->signal(SIGTERM);
  EXPECT_EQ(daemon_->wait(), 0);
  daemon_.reset();
  // With no daemon answering, a client word prints "Failed" and still exits 0.
  std::string out = client({"esmeList"});
  EXPECT_NE(out.find("Failed\n"), std::string::npos) << out;
}

TEST_F(RunningDaemon, MetricsParseWithThePrometheusTextParser) {
  std::string reply = httpGet(apiPort_, "/metrics");
  ASSERT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply.substr(0, 200);
  // The body starts after the first blank line that ends the headers.
  size_t body = reply.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  writeFile(dir_.file("metrics.txt"), reply.substr(body + 4));
  writeFile(dir_.file("parse.py"),
            "import sys\n"
            "from prometheus_client.parser import text_string_to_metric_families\n"
            "names = [f.name for f in text_string_to_metric_families(open(sys.argv[1]).read())]\n"
            "assert 'tandrel_smppSubmitSMTotal' in names, names\n"
            "assert 'tandrel_downstreamSMPPSessions' in names, names\n"
            "print(len(names))\n");
  std::string out;
  // This step needs python3 at /usr/bin with the prometheus_client package installed.
  int status = runToExit("/usr/bin/python3", {dir_.file("parse.py"), dir_.file("metrics.txt")},
                         dir_.path(), &out);
  EXPECT_EQ(status, 0) << out;
  // atoi reads the family count that the script prints. A script that fails prints a traceback
  // instead, so atoi gives 0 and the check fails.
  EXPECT_GE(std::atoi(out.c_str()), 91) << out;
}
