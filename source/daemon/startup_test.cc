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
  // pos moves past the end of each match, so a text that appears only before the previous one
  // counts as missing: for {"a", "b"} in "ba", "a" is found at 1, pos becomes 2 and "b" is not
  // found.
  size_t pos = 0;
  for (const auto& t : texts) {
    size_t found = out.find(t, pos);
    if (found == std::string::npos) {
      // ADD_FAILURE marks the test failed here, so callers that ignore the returned bool still
      // fail.
      ADD_FAILURE() << "missing or out of order: " << t << "\n--- output ---\n" << out;
      return false;
    }
    pos = found + t.size();
  }
  return true;
}

// The files a run left in dir, without the captured output of the helper.
std::vector<std::string> filesLeft(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& f : listDir(dir.path())) {
    // rfind(prefix, 0) == 0 is a prefix test; only the helper's capture files are dropped, so any
    // log, backup or default configuration a run writes still shows up.
    if (f.rfind(".stdout-", 0) != 0 && f.rfind(".stderr-", 0) != 0) names.push_back(f);
  }
  return names;
}

// A listening socket on 127.0.0.1 that keeps its port busy; closed on exit.
class BusyPort {
 public:
  // addr keeps sin_port 0, so the kernel picks a free loopback port; getsockname reads it back
  // into addr. Listening keeps the port taken, so a daemon told to use it fails to bind it. If a
  // step fails, port_ ends up as whatever sin_port holds.
  BusyPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == -1 || listen(fd_, 1) == -1 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == -1) {
      ADD_FAILURE() << "cannot hold a port";
    }
    port_ = ntohs(addr.sin_port);
  }
  // Closing the socket frees the port when the object goes out of scope at the end of the test.
  ~BusyPort() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace

// `version` returns before the configuration is loaded, so the whole output must be the banner
// alone and no tandrel.conf may appear.
TEST(Startup, VersionPrintsOnlyTheBanner) {
  TempDir dir;
  std::string out;
  ASSERT_EQ(runToExit(TANDREL_EXE, {"version"}, dir.path(), &out), 0);
  // The pattern expects a date such as "Jan  5 2024" (three-letter month, space-padded day), a
  // time hh:mm:ss and a revision of seven lower-case hex digits.
  EXPECT_TRUE(std::regex_match(
      out, std::regex("Korvanix Tandrel \\| Build time: [A-Z][a-z]{2} [ 0-9]\\d \\d{4} "
                      "\\d\\d:\\d\\d:\\d\\d \\| Build [0-9a-f]{7}\\n")))
      << out;
  EXPECT_FALSE(fileExists(dir.file("tandrel.conf")));
}

// With no tandrel.conf, loading fails with fileMissing set: the default configuration is written,
// status stays 0 and the daemon is not started.
TEST(Startup, FirstRunWritesTheDefaultConfigurationAndExits) {
  TempDir dir;
  std::string out;
  ASSERT_EQ(runToExit(TANDREL_EXE, {}, dir.path(), &out), 0);
  EXPECT_NE(out.find("INFO Application::main Created configuration"), std::string::npos) << out;
  std::string text = readFile(dir.file("tandrel.conf"));
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // The saved file must begin with "base" and its "_product" member, keep "lookup" before
  // "routes-mo" before "routes-mt", and end in a newline.
  EXPECT_EQ(text.rfind("{\n  \"base\": {\n    \"_product\": \"Tandrel\",\n", 0), 0u) << text;
  EXPECT_LT(text.find("\"routes-mo\""), text.find("\"routes-mt\""));
  EXPECT_LT(text.find("\"lookup\""), text.find("\"routes-mo\""));
  struct stat st;
  ASSERT_EQ(stat(dir.file("tandrel.conf").c_str(), &st), 0);
  // Only the owner may read or write the created file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(out.find("Starting Tandrel"), std::string::npos);
}

// Each case runs the daemon with no word in a fresh directory; a configuration that fails to load
// without being missing must exit 1, leave the file as it was and write no "tandrel_" backup.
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeFile(dir.file("tandrel.conf"), c.text);
    std::string out;
    // A supervisor must see that the daemon cannot run.
    ASSERT_EQ(runToExit(TANDREL_EXE, {}, dir.path(), &out), 1);
    if (c.expected.empty()) {
      EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
    } else {
      EXPECT_NE(out.find(c.expected), std::string::npos) << out;
    }
    const char* refusal = "SEVERE Application::main Configuration file tandrel.conf is not valid; not starting";
    EXPECT_NE(out.find(refusal), std::string::npos) << out;
    // The refusal goes to application.log as well as to standard output.
    EXPECT_NE(readFile(dir.file("application.log")).find(refusal), std::string::npos);
    EXPECT_EQ(out.find("Starting Tandrel"), std::string::npos);
    EXPECT_EQ(readFile(dir.file("tandrel.conf")), c.text);
    std::vector<std::string> files = listDir(dir.path());
    for (const auto& f : files) EXPECT_EQ(f.find("tandrel_"), std::string::npos) << f;
  }
}

// With CDR mode "none", shutdown skips the CDR manager, so its shutdown line must not appear.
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
  inOrder(daemon.out(), {"Starting Tandrel", "SIGINT/SIGTERM (15)",
                         "Waiting on upstream connections closing\n",
                         "INFO Application::http_stop Waiting on HTTP server to close",
                         "INFO Application::main Stopped Tandrel"});
  EXPECT_EQ(daemon.out().find("Shutting down CDR Manager"), std::string::npos);
}

// The REST API must listen before SMPP starts: with its port taken the run stops before the
// upstream starts, so no "Waiting on upstream connections closing", and "correlate" makes the CDR
// manager's shutdown the last line.
TEST(Startup, BusyApiPortStopsWithoutStartingSmpp) {
  TempDir dir;
  BusyPort busy;
  writeFile(dir.file("tandrel.conf"), configText(busy.port(), freePort(), "", "correlate"));
  std::string out;
  EXPECT_EQ(runToExit(TANDREL_EXE, {}, dir.path(), &out), 1);
  std::string cause = "SEVERE Application::main Cannot serve the REST API on 127.0.0.1:" +
                      std::to_string(busy.port()) + " (bind: Address already in use); SMPP not started";
  inOrder(out, {"Setting CDR mode to CORRELATE", "SEVERE Application::http_main fatal error getting listening socket",
                cause, "Waiting on HTTP server to close", "Stopped Tandrel", "Shutting down CDR Manager"});
  EXPECT_EQ(out.find("Waiting on upstream connections closing"), std::string::npos);
  EXPECT_NE(readFile(dir.file("application.log")).find(cause), std::string::npos);
}

// SMPP fails after the upstream started, so the upstream is still stopped and the HTTP server
// closed, in that order, and the exit status is 1.
TEST(Startup, BusySmppPortStopsInOrderAndFails) {
  TempDir dir;
  BusyPort busy;
  writeFile(dir.file("tandrel.conf"), configText(freePort(), busy.port()));
  std::string out;
  EXPECT_EQ(runToExit(TANDREL_EXE, {}, dir.path(), &out), 1);
  std::string cause = "SEVERE SMPPServer::run Failed to listen on SMPP port " + std::to_string(busy.port()) +
                      " ([::]:" + std::to_string(busy.port()) + "): Address already in use";
  inOrder(out, {"Starting Tandrel", cause, "Waiting on upstream connections closing\n",
                "Waiting on HTTP server to close", "Stopped Tandrel"});
  EXPECT_NE(readFile(dir.file("application.log")).find(cause), std::string::npos);
}

// 70000 is outside 1..65535 and is refused during validation, before anything starts.
TEST(Startup, OutOfRangeSmppPortIsRefused) {
  TempDir dir;
  writeFile(dir.file("tandrel.conf"), configText(freePort(), 70000));
  std::string out;
  EXPECT_EQ(runToExit(TANDREL_EXE, {}, dir.path(), &out), 1);
  EXPECT_NE(out.find("SEVERE Application::main Setting smpp.port 70000 is not a TCP port"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("Starting Tandrel"), std::string::npos);
}

// A TLS listener that cannot get its certificate and key stops the start,
// naming the file; `check` says the same without starting.
TEST(Startup, UnusableTlsFilesStopTheStartNamingTheFile) {
  TempDir certs;
  // The helper returns an empty string when it wrote the test certificates and keys.
  ASSERT_EQ(testsupport::makeTestCertificates(certs.path()), "");
  struct Case {
    const char* name;
    std::string cert;
    std::string key;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"missing certificate", certs.file("absent.pem"), certs.file("server.key"),
       "cannot read certificate \"" + certs.file("absent.pem") + "\""},
      {"missing key", certs.file("server.pem"), certs.file("absent.key"),
       "cannot read private key \"" + certs.file("absent.key") + "\""},
      {"key of another certificate", certs.file("server.pem"), certs.file("other.key"),
       "private key \"" + certs.file("other.key") + "\" does not match certificate"},
      {"key protected by a passphrase", certs.file("server.pem"), certs.file("encrypted.key"),
       "cannot read private key \"" + certs.file("encrypted.key") + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    int tlsPort = freePort();
    writeFile(dir.file("tandrel.conf"),
              configText(freePort(), freePort(),
                         "\"smpp.tls_port\": " + std::to_string(tlsPort) + ", \"smpp.tls_cert\": \"" +
                             c.cert + "\", \"smpp.tls_key\": \"" + c.key + "\", "));
    // Each case runs once as `check` and once as a plain start (empty word: no operands); both
    // validate the same way, so both exit 1 with the same message and leave the TLS port closed.
    for (const char* word : {"check", ""}) {
      std::string out;
      std::vector<std::string> args;
      if (*word) args.push_back(word);
      EXPECT_EQ(runToExit(TANDREL_EXE, args, dir.path(), &out), 1) << out;
      EXPECT_NE(out.find("SEVERE Application::main SMPP over TLS (smpp.tls_port " +
                         std::to_string(tlsPort) + ") cannot start: smpp.tls_cert/smpp.tls_key: " +
                         c.reason),
                std::string::npos)
          << out;
      EXPECT_FALSE(canConnect(tlsPort));
    }
  }
  // The REST API's certificate and key are checked alike.
  TempDir dir;
  // A key that does not match the API certificate stops the start too, so the API port is never
  // opened.
  int apiPort = freePort();
  writeFile(dir.file("tandrel.conf"),
            configText(apiPort, freePort(),
                       "\"api.tls_cert\": \"" + certs.file("server.pem") + "\", \"api.tls_key\": \"" +
                           certs.file("other.key") + "\", "));
  std::string out;
  EXPECT_EQ(runToExit(TANDREL_EXE, {}, dir.path(), &out), 1) << out;
  EXPECT_NE(out.find("SEVERE Application::main HTTPS for the REST API cannot start: api.tls_cert/api.tls_key: "
                     "private key \"" + certs.file("other.key") + "\" does not match certificate"),
            std::string::npos)
      << out;
  EXPECT_FALSE(canConnect(apiPort));
}

// Words that are decided without starting anything.
TEST(Startup, HelpCheckAndOptionsExitWithoutStarting) {
  // Ports 1 and 2 are in range, so configText(1, 2) validates; no case listens on them.
  const std::string valid = configText(1, 2);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string config;  // empty: no tandrel.conf
    int status;
    std::string out;  // expected on standard output
    std::string err;  // expected on standard error
  } cases[] = {
      {"help", {"help"}, "", 0, "  esmeAdd <systemid> <targetset-name>", ""},
      {"--help", {"--help", "x"}, "", 0, "  check  ", ""},
      {"unknown option", {"-x"}, valid, 2, "", "Unknown option -x\nUsage: tandrel"},
      {"unknown long option", {"--version"}, "", 2, "", "Unknown option --version\n"},
      {"check valid", {"check"}, valid, 0, "Configuration file tandrel.conf is valid\n", ""},
      {"check missing", {"check"}, "", 1,
       "WARNING ZorbelConfiguration::performLoad Unable to open configuration file tandrel.conf", ""},
      {"check missing verdict", {"check"}, "", 1,
       "Configuration file tandrel.conf not found: the daemon would not start\n", ""},
      {"check invalid", {"check"}, "{\"esme\": [{\"systemid\": \"a\"}]}", 1,
       "Configuration file tandrel.conf invalid", ""},
      {"check invalid verdict", {"check"}, "{ \"base\": ", 1,
       "Configuration file tandrel.conf is not valid: the daemon would not start\n", ""},
      {"check bad port", {"check"}, configText(1, 0), 1, "Setting smpp.port 0 is not a TCP port", ""},
      {"check bad messaging port", {"check"}, configText(1, 2775, "\"messaging.port\": 70000, "), 1,
       "Setting messaging.port 70000 is not a TCP port", ""},
      {"check messaging address", {"check"}, configText(1, 2775, "\"messaging.address\": \"web.example\", "), 1,
       "Setting messaging.address \"web.example\" is not an IPv4 or IPv6 address", ""},
      {"check unknown state backend", {"check"}, configText(1, 2775, "\"state.backend\": \"disk\", "), 1,
       "Setting state.backend must be \"journal\" or \"redis\"", ""},
      {"check redis host name", {"check"},
       configText(1, 2775, "\"state.backend\": \"redis\", \"state.redis.address\": \"redis.example:6379\", "),
       1, "Redis address \"redis.example:6379\": the host must be an IP address or localhost", ""},
      {"check sentinels without master", {"check"},
       configText(1, 2775, "\"state.backend\": \"redis\", \"state.redis.sentinels\": [\"127.0.0.1:26379\"], "),
       1, "Setting state.redis.sentinels needs state.redis.master_name", ""},
      {"check redis valid", {"check"},
       configText(1, 2775, "\"state.backend\": \"redis\", \"state.redis.address\": \"unix:/run/redis.sock\", "),
       0, "Configuration file tandrel.conf is valid\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (!c.config.empty()) writeFile(dir.file("tandrel.conf"), c.config);
    Process run(TANDREL_EXE, c.args, dir.path());
    ASSERT_EQ(run.wait(), c.status);
    EXPECT_NE(run.out().find(c.out), std::string::npos) << run.out();
    EXPECT_NE(run.err().find(c.err), std::string::npos) << run.err();
    EXPECT_EQ(run.out().find("Starting Tandrel"), std::string::npos);
    // Nothing written: no default configuration, no log file, no backup.
    std::vector<std::string> expected;
    if (!c.config.empty()) expected.push_back("tandrel.conf");
    // `check` turns off the log file, so the directory holds exactly what the case wrote: no
    // default configuration, no application.log, no backup.
    EXPECT_EQ(filesLeft(dir), expected);
    if (!c.config.empty()) {
      EXPECT_EQ(readFile(dir.file("tandrel.conf")), c.config);
    }
  }
}

// The other signals whose default would kill the process go through the
// orderly shutdown.
TEST(Startup, OtherTerminatingSignalsStopInOrder) {
  // Each of these signals must end with status 0 through the same orderly shutdown as SIGTERM.
  for (int sig : {SIGQUIT, SIGUSR1, SIGALRM}) {
    SCOPED_TRACE(sig);
    TempDir dir;
    int smppPort = freePort();
    writeFile(dir.file("tandrel.conf"), configText(freePort(), smppPort));
    Process daemon(TANDREL_EXE, {}, dir.path());
    ASSERT_TRUE(eventually([&] { return canConnect(smppPort); })) << daemon.out();
    daemon.signal(sig);
    EXPECT_EQ(daemon.wait(), 0);
    inOrder(daemon.out(), {"Stopping on signal (" + std::to_string(sig) + ")\n",
                           "Waiting on upstream connections closing\n", "Waiting on HTTP server to close",
                           "Stopped Tandrel"});
  }
}

// "noSuchWord" is not a client command, so the run goes on to the daemon; the upper-case mode
// "CORRELATE" matches no mode name and the CDR mode falls back to NONE.
TEST(Startup, SettingsThatOnlyMatchExactly) {
  TempDir dir;
  // Upper-case "CORRELATE" is not a mode; version and client words are not
  // needed for this, so ask for an unknown word and stop the daemon at once.
  int smppPort = freePort();
  writeFile(dir.file("tandrel.conf"), configText(freePort(), smppPort, "", "CORRELATE"));
  Process daemon(TANDREL_EXE, {"noSuchWord"}, dir.path());
  ASSERT_TRUE(eventually([&] { return canConnect(smppPort); })) << daemon.out();
  daemon.signal(SIGINT);
  EXPECT_EQ(daemon.wait(), 0);
  std::string out = daemon.out();
  EXPECT_NE(out.find("Setting CDR mode to NONE"), std::string::npos) << out;
  EXPECT_NE(out.find("SIGINT/SIGTERM (2)"), std::string::npos) << out;
}

// Client words with the wrong number of operands exit 2 with their usage line and never start the
// daemon; a tandrel.conf is present because client words run after the load.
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
  TempDir dir;
  writeFile(dir.file("tandrel.conf"), configText(freePort(), freePort()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.usage);
    std::string out;
    ASSERT_EQ(runToExit(TANDREL_EXE, c.args, dir.path(), &out), 2);
    EXPECT_NE(out.find(c.usage), std::string::npos) << out;
    EXPECT_EQ(out.find("Starting Tandrel"), std::string::npos);
  }
}

namespace {

// One plain HTTP/1.0-style exchange: the server answers and closes.
std::string httpGet(int port, const std::string& path) {
  // Returns "" when the connection or the send fails, so a caller's status check fails on an empty
  // reply.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == -1) {
    close(fd);
    return "";
  }
  // The 10-second receive timeout ends the read loop if the server keeps the connection open
  // instead of closing it.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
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

class RunningDaemon : public ::testing::Test {
 protected:
  // Credentials go into the daemon's configuration; the client runs read the same file, so they
  // authenticate with them. SMPP listens only after the REST API does, so a connectable SMPP port
  // means the API is up too.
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
    // A test that already stopped the daemon resets daemon_, so it is not signalled twice.
    if (daemon_) {
      daemon_->signal(SIGTERM);
      EXPECT_EQ(daemon_->wait(), 0);
    }
  }
  // Runs the binary in the daemon's directory, so client words reach the daemon on the API port of
  // the shared tandrel.conf.
  std::string client(const std::vector<std::string>& args, int status = 0) {
    std::string out;
    EXPECT_EQ(runToExit(TANDREL_EXE, args, dir_.path(), &out), status);
    return out;
  }

  TempDir dir_;
  int apiPort_ = 0, smppPort_ = 0;
  std::unique_ptr<Process> daemon_;
};

}  // namespace

// Two changes succeed here, so exactly two "tandrel_" backups must appear; removing an unknown
// ESME exits 1 and adds none.
TEST_F(RunningDaemon, ClientWordsChangeTheSavedConfiguration) {
  EXPECT_NE(client({"targetSetAdd", "ts 1", "First set", "true"}).find("Successfully added\n"),
            std::string::npos);
  EXPECT_NE(client({"esmeAdd", "alice", "ts 1"}).find("Successfully added\n"), std::string::npos);
  std::string listing = client({"esmeList"});
  EXPECT_NE(listing.find("\"systemid\": \"alice\""), std::string::npos) << listing;
  EXPECT_NE(client({"esmeView", "alice"}).find("\"ts 1\""), std::string::npos);
  EXPECT_NE(client({"esmeRemove", "nobody"}, 1).find("Remove failed\n"), std::string::npos);

  std::string saved = readFile(dir_.file("tandrel.conf"));
  EXPECT_NE(saved.find("\"systemid\": \"alice\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"id\": \"ts 1\""), std::string::npos) << saved;
  int backups = 0;
  for (const auto& f : listDir(dir_.path())) backups += f.rfind("tandrel_", 0) == 0;
  EXPECT_EQ(backups, 2);
  // The secret never reaches standard output.
  EXPECT_EQ(daemon_->out().find("s3cret-value"), std::string::npos);
}

// With no daemon listening on the API port, client words exit 1 and print their failure line.
TEST_F(RunningDaemon, StoppedDaemonMakesClientWordsFail) {
  daemon_->signal(SIGTERM);
  EXPECT_EQ(daemon_->wait(), 0);
  daemon_.reset();
  std::string out = client({"esmeList"}, 1);
  EXPECT_NE(out.find("Failed\n"), std::string::npos) << out;
  out = client({"esmeAdd", "a", "b"}, 1);
  EXPECT_NE(out.find("Add failed\n"), std::string::npos) << out;
}

// A second directory with the same ports but a wrong secret gets its token refused; the output
// must hold "Failed" twice, one after the other.
TEST_F(RunningDaemon, RefusedTokenMakesClientWordsFail) {
  TempDir other;
  writeFile(other.file("tandrel.conf"),
            configText(apiPort_, smppPort_, "\"auth.client_id\": \"ops\", \"auth.client_secret\": \"wrong\", "));
  std::string out;
  EXPECT_EQ(runToExit(TANDREL_EXE, {"targetSetList"}, other.path(), &out), 1);
  inOrder(out, {"Failed\n", "Failed\n"});
}

// SIGHUP (logrotate) reopens the logs; the daemon and what it was told stay.
TEST_F(RunningDaemon, SighupReopensTheLogsAndKeepsServing) {
  EXPECT_NE(client({"targetSetAdd", "ts1", "First"}).find("Successfully added\n"), std::string::npos);
  // Renaming stands in for log rotation: until SIGHUP the daemon keeps writing to the renamed
  // file.
  ASSERT_EQ(rename(dir_.file("application.log").c_str(), dir_.file("application.log.1").c_str()), 0);
  daemon_->signal(SIGHUP);
  // Waiting for the notice ensures the logs were reopened before the next client word runs.
  ASSERT_TRUE(daemon_->waitForOutput("SIGHUP (1)\n")) << daemon_->out();
  EXPECT_NE(client({"esmeAdd", "alice", "ts1"}).find("Successfully added\n"), std::string::npos);
  std::string listing = client({"targetSetList"});
  EXPECT_NE(listing.find("\"ts1\""), std::string::npos) << listing;

  // The change after the signal went to the new file, behind the notice.
  inOrder(readFile(dir_.file("application.log")),
          {"INFO Application::reopenLogs Reopened log files", "::esmeAdd IN", "performSave Configuration file"});
  // Lines before the signal stay in the rotated file, and neither the later esmeAdd nor the reopen
  // notice reaches it.
  std::string rotated = readFile(dir_.file("application.log.1"));
  EXPECT_NE(rotated.find("Starting Tandrel"), std::string::npos);
  EXPECT_NE(rotated.find("performSave Configuration file"), std::string::npos) << rotated;
  EXPECT_EQ(rotated.find("::esmeAdd"), std::string::npos);
  EXPECT_EQ(rotated.find("Reopened log files"), std::string::npos);
  EXPECT_TRUE(canConnect(smppPort_));
}

TEST_F(RunningDaemon, MetricsParseWithThePrometheusTextParser) {
  // The body after the blank line that ends the headers is handed to the Prometheus text parser of
  // the Python client library, which raises on any malformed line.
  std::string reply = httpGet(apiPort_, "/metrics");
  ASSERT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply.substr(0, 200);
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
  int status = runToExit("/usr/bin/python3", {dir_.file("parse.py"), dir_.file("metrics.txt")},
                         dir_.path(), &out);
  EXPECT_EQ(status, 0) << out;
  // The script prints the number of metric families parsed; at least 91 are expected.
  EXPECT_GE(std::atoi(out.c_str()), 91) << out;
}
