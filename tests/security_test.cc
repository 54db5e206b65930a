// Authentication, admission and the admin API, tried from outside as an
// attacker would: the real daemon on loopback, raw SMPP and HTTP clients.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "daemon_client.h"
#include "test_support.h"

using namespace testsupport;

namespace {

constexpr uint32_t kBindFail = 0x0D;

// One daemon in a fresh directory; stopped with SIGTERM at the end.
class Daemon {
 public:
  // base: extra members of "base" (each followed by ", "); esmes: the
  // elements of the "esme" array.
  Daemon(const std::string& base, const std::string& esmes)
      : smppPort_(freePort()), apiPort_(freePort()) {
    writeFile(dir_.file("tandrel.conf"),
              "{\"base\": {" + base + "\"api.address\": \"127.0.0.1\", \"api.port\": " +
                  std::to_string(apiPort_) + ", \"smpp.port\": " + std::to_string(smppPort_) +
                  "}, \"esme\": [" + esmes + "], \"targetsets\": []}\n");
  }
  ~Daemon() {
    if (process_) {
      process_->signal(SIGTERM);
      process_->wait();
    }
  }

  bool start() {
    process_ = std::make_unique<Process>(TANDREL_EXE, std::vector<std::string>{}, dir_.path());
    return process_->waitForOutput("Listening for SMPP on port");
  }
  int smppPort() const { return smppPort_; }
  int apiPort() const { return apiPort_; }
  std::string log() const { return readFile(dir_.file("application.log")); }
  std::string out() const { return process_ ? process_->out() : std::string(); }
  const TempDir& dir() const { return dir_; }
  bool waitForLog(const std::string& text) {
    return eventually([&] { return log().find(text) != std::string::npos; });
  }
  std::string metrics() { return httpBody(httpExchange(apiPort_, "GET /metrics HTTP/1.1\r\n\r\n")); }

 private:
  TempDir dir_;
  int smppPort_;
  int apiPort_;
  std::unique_ptr<Process> process_;
};

std::string esme(const std::string& systemId, const std::string& password) {
  return "{\"systemid\": \"" + systemId + "\", \"password\": \"" + password +
         "\", \"sharedtargetsetid\": \"INTERNAL_SMSC_SIM\"}";
}

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A bind answered with status, on a connection of its own.
int64_t bindStatus(int port, const std::string& systemId, const std::string& password) {
  int fd = -1;
  int64_t status = bindAndWait(port, systemId, password, fd);
  if (fd != -1) close(fd);
  return status;
}

}  // namespace

// An ESME configured for one source address: a stranger elsewhere who knows
// its system_id used to bind through the open rule and share its receipts.
TEST(Security, OpenBindingNeverTakesTheIdOfAConfiguredESME) {
  Daemon d("\"default_binding_enabled\": true, ",
           esme("[10.9.9.9]acme", "right") + ", " + esme("plain", "right"));
  ASSERT_TRUE(d.start()) << d.out();
  EXPECT_NE(d.out().find("WARNING Application::main default_binding_enabled is on"),
            std::string::npos);

  struct Case {
    const char* systemId;
    const char* password;
    int64_t status;
  } cases[] = {
      {"acme", "wrong", kBindFail},     // the theft
      {"acme", "right", kBindFail},     // its password does not help from here either
      {"plain", "wrong", kBindFail},    // a configured id checks its password
      {"stranger", "any", 0},           // unknown ids still bind openly
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.systemId + std::string("/") + c.password);
    EXPECT_EQ(bindStatus(d.smppPort(), c.systemId, c.password), c.status);
  }
  EXPECT_TRUE(d.waitForLog(
      "Binding attempt rejected. ESME acme is configured for other addresses, not IP 127.0.0.1"));
}

// Three refused binds end the connection; more than ten from one address in
// a minute block it (once logged), trusted network or not, and a blocked
// address binds no more, whatever the password.
TEST(Security, PasswordGuessingIsCutShortAndBlocked) {
  Daemon d("\"smpp.trusted_networks\": [\"127.0.0.0/8\"], ", esme("victim", "secret"));
  ASSERT_TRUE(d.start()) << d.out();

  int fd = connectLoopback(d.smppPort());
  ASSERT_NE(fd, -1);
  for (uint32_t seq = 1; seq <= 3; ++seq) {
    ASSERT_TRUE(sendBytes(fd, bindPDU("victim", "guess" + std::to_string(seq), seq)));
    PDU pdu;
    ASSERT_EQ(readPDU(fd, pdu), ReadResult::Ok) << seq;
    EXPECT_EQ(pdu.status, kBindFail);
  }
  PDU after;
  EXPECT_EQ(readPDU(fd, after), ReadResult::Closed);
  close(fd);

  // 3 failures so far; 8 more on fresh connections pass the budget of 10.
  for (int i = 0; i < 8; ++i) {
    int64_t status = bindStatus(d.smppPort(), "victim", "nope" + std::to_string(i));
    if (status == -1) break;  // the block may already have closed the connection
    EXPECT_EQ(status, kBindFail);
  }
  EXPECT_TRUE(d.waitForLog("Connection IP blocked due to more than 10 failed binds within 60s [127.0.0.1]"));
  EXPECT_EQ(bindStatus(d.smppPort(), "victim", "secret"), -1);
  EXPECT_EQ(bindStatus(d.smppPort(), "victim", "secret"), -1);
  EXPECT_EQ(countOf(d.log(), "Connection IP blocked due to more than 10 failed binds"), 1u);
  EXPECT_NE(d.metrics().find("tandrel_smppDownstreamBindAttempt{result=\"fail\"} 11 "),
            std::string::npos)
      << d.metrics();
}

// Binds of ids that no record configures share one series; label values are
// escaped; the series of an ESME removed through the API leave /metrics.
TEST(Security, MetricSeriesStayBoundedAndEscaped) {
  Daemon d("\"default_binding_enabled\": true, \"auth.client_id\": \"cid\", "
           "\"auth.client_secret\": \"csec\", ",
           esme("q\\\"uote", "pw"));
  ASSERT_TRUE(d.start()) << d.out();
  for (const char* id : {"rand1", "rand2", "rand3"}) EXPECT_EQ(bindStatus(d.smppPort(), id, "x"), 0);
  EXPECT_EQ(bindStatus(d.smppPort(), "q\"uote", "pw"), 0);

  std::string metrics = d.metrics();
  EXPECT_EQ(metrics.find("rand"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("tandrel_smppSubmitSM_ESME{esme=\"(unconfigured)\"} 0"), std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("tandrel_smppSubmitSM_ESME{esme=\"q\\\"uote\"} 0"), std::string::npos)
      << metrics;

  std::string token = requestToken(d.apiPort(), "cid", "csec");
  ASSERT_FALSE(token.empty());
  std::string reply = httpExchange(d.apiPort(), "DELETE /esme/q%22uote HTTP/1.1\r\nAuthorization: Bearer " +
                                                    token + "\r\n\r\n");
  EXPECT_EQ(httpStatus(reply), 200) << reply;
  metrics = d.metrics();
  EXPECT_EQ(metrics.find("uote"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("esme=\"(unconfigured)\""), std::string::npos);
}

// A body announced as chunked is never decoded: refused with 411 rather
// than answered with the default "OK".
TEST(Security, ChunkedBodyWithoutLengthGets411) {
  Daemon d("", "");
  ASSERT_TRUE(d.start()) << d.out();
  std::string reply = httpExchange(
      d.apiPort(), "POST /esme HTTP/1.1\r\nContent-Type: application/json\r\n"
                   "Transfer-Encoding: chunked\r\n\r\n5\r\n{\"a\":\r\n0\r\n\r\n");
  EXPECT_EQ(httpStatus(reply), 411) << reply;
}

// The default document opens nothing: no built-in token, no open binding,
// no token without client credentials, and start-up says so.
TEST(Security, DefaultConfigurationOpensNothing) {
  TempDir dir;
  std::string out;
  ASSERT_EQ(runToExit(TANDREL_EXE, {}, dir.path(), &out), 0);
  std::string text = readFile(dir.file("tandrel.conf"));
  EXPECT_NE(text.find("\"default_binding_enabled\": false"), std::string::npos) << text;

  Daemon d("", "");
  ASSERT_TRUE(d.start()) << d.out();
  EXPECT_NE(d.out().find("WARNING Application::setClient No API client configured"),
            std::string::npos);
  for (const char* token : {"wvq", ""}) {
    SCOPED_TRACE(token);
    std::string reply = httpExchange(
        d.apiPort(), std::string("GET /esme HTTP/1.1\r\nAuthorization: Bearer ") + token + "\r\n\r\n");
    EXPECT_EQ(httpStatus(reply), 401) << reply;
  }
  EXPECT_TRUE(requestToken(d.apiPort(), "", "").empty());
  EXPECT_EQ(bindStatus(d.smppPort(), "anyone", "any"), kBindFail);
}

// No secret of the configuration or of any request reaches application.log,
// even at DEBUG, even from malformed bodies; logged bodies cannot forge lines.
TEST(Security, NoSecretReachesTheLog) {
  Daemon d("\"log.level\": \"DEBUG\", \"auth.client_id\": \"cid\", "
           "\"auth.client_secret\": \"ClientSecret1\", \"auth.builtin_token\": \"BuiltinTok2\", ",
           esme("e1", "EsmePw3"));
  ASSERT_TRUE(d.start()) << d.out();
  std::string token = requestToken(d.apiPort(), "cid", "ClientSecret1");
  ASSERT_FALSE(token.empty());
  auto post = [&](const std::string& path, const std::string& type, const std::string& body,
                  bool withToken) {
    return httpExchange(d.apiPort(), "POST " + path + " HTTP/1.1\r\nContent-Type: " + type +
                                         "\r\n" + (withToken ? "Authorization: Bearer " + token + "\r\n" : "") +
                                         "Content-Length: " + std::to_string(body.size()) +
                                         "\r\n\r\n" + body);
  };
  post("/esme", "application/json", "{\"systemid\": \"x\", \"password\": \"LeakPw4", true);
  post("/esme", "application/json", "{\"systemid\": \"x\", \"password\": \"LeakPw5\", \"tpslimit\": \"a\"}", true);
  post("/esme", "application/json; charset=utf-8", "{\"password\": \"LeakPw6\"}", true);
  post("/oauth2/v1/token", "application/x-www-form-urlencoded",
       "grant_type=refresh_token&scope=api&refresh_token=LeakTok7&client_secret=LeakPw8&x=1\r\nFORGED", false);
  httpExchange(d.apiPort(), "GET /esme HTTP/1.1\r\nAuthorization: Bearer " + token + "\r\n\r\n");

  // A configuration file that does not parse, holding a password.
  TempDir broken;
  writeFile(broken.file("tandrel.conf"), "{\"base\": {\"auth.client_secret\": \"FilePw9\" \"x\"");
  std::string brokenOut;
  runToExit(TANDREL_EXE, {}, broken.path(), &brokenOut);
  EXPECT_NE(brokenOut.find("Exception JSON parse error at byte"), std::string::npos) << brokenOut;

  ASSERT_TRUE(d.waitForLog("Body: "));
  std::string log = d.log() + readFile(broken.file("application.log")) + d.out() + brokenOut;
  for (const std::string& secret : {std::string("ClientSecret1"), std::string("BuiltinTok2"),
                                    std::string("EsmePw3"), std::string("LeakPw4"),
                                    std::string("LeakPw5"), std::string("LeakPw6"),
                                    std::string("LeakTok7"), std::string("LeakPw8"),
                                    std::string("FilePw9"), token}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
  }
  EXPECT_EQ(log.find("\nFORGED"), std::string::npos);
  EXPECT_NE(log.find("x=1\\r\\nFORGED"), std::string::npos) << log;
}

// A bcrypt check of cost 14 takes about a second of CPU. While one runs for
// a bind, another session is answered: its enquire_link_resp arrives while
// the bind_resp has not (the order, not a time, is what is checked).
TEST(Security, BcryptCheckDoesNotHoldOtherSessions) {
  const std::string hash = "$2b$14$w5K7YIg6dwm1IFw/NGnGC.xW7Ih/xICJpVspk2fO3N71/BfrBzbVK";
  Daemon d("", "{\"systemid\": \"slow\", \"password_hash\": \"" + hash +
                   "\", \"sharedtargetsetid\": \"INTERNAL_SMSC_SIM\"}, " + esme("quick", "pw"));
  ASSERT_TRUE(d.start()) << d.out();
  int other = -1;
  ASSERT_EQ(bindAndWait(d.smppPort(), "quick", "pw", other), 0);

  int binder = connectLoopback(d.smppPort());
  ASSERT_NE(binder, -1);
  ASSERT_TRUE(sendBytes(binder, bindPDU("slow", "slowpw", 7)));
  // The check has begun once the request is logged.
  ASSERT_TRUE(d.waitForLog("Bind request from ESME slow IP 127.0.0.1"));
  ASSERT_TRUE(sendBytes(other, smppPDU(0x00000015, 42, "")));
  PDU answer;
  ASSERT_EQ(readPDU(other, answer), ReadResult::Ok);
  EXPECT_EQ(answer.commandId, 0x80000015u);
  EXPECT_EQ(answer.sequence, 42u);
  EXPECT_TRUE(nothingWaiting(binder)) << "the bind was answered before the other session";

  PDU bindResp;
  ASSERT_EQ(readPDU(binder, bindResp, std::chrono::seconds(60)), ReadResult::Ok);
  EXPECT_EQ(bindResp.commandId, 0x80000009u);
  EXPECT_EQ(bindResp.sequence, 7u);
  EXPECT_EQ(bindResp.status, 0u);
  close(binder);
  close(other);
}

// A client that sends its bind and first submissions before reading is a
// client, not a flood: it binds, is answered in order, and its address stays
// open.
TEST(Security, PipelinedBindIsServed) {
  Daemon d("", esme("eager", "pw"));
  ASSERT_TRUE(d.start()) << d.out();
  std::string burst = bindPDU("eager", "pw", 1);
  for (uint32_t seq = 2; seq <= 10; ++seq) burst += submitPDU(seq, "4917000000" + std::to_string(seq));
  ASSERT_GT(burst.size(), 300u);
  int fd = connectLoopback(d.smppPort());
  ASSERT_NE(fd, -1);
  ASSERT_TRUE(sendBytes(fd, burst));
  PDU pdu;
  ASSERT_EQ(readPDU(fd, pdu), ReadResult::Ok) << d.log();
  EXPECT_EQ(pdu.commandId, 0x80000009u);
  EXPECT_EQ(pdu.status, 0u);
  for (uint32_t seq = 2; seq <= 10; ++seq) {
    ASSERT_EQ(readPDU(fd, pdu), ReadResult::Ok) << seq;
    EXPECT_EQ(pdu.commandId, 0x80000004u);
    EXPECT_EQ(pdu.sequence, seq);
    EXPECT_EQ(pdu.status, 0u);
  }
  close(fd);
  EXPECT_EQ(bindStatus(d.smppPort(), "eager", "pw"), 0);
  EXPECT_EQ(d.log().find("excessive number of bytes"), std::string::npos) << d.log();
}

// Idle clients cannot keep the API from its callers: with 100 connections
// held open and silent, /metrics and the command-line client answer.
TEST(Security, ApiAnswersWhileIdleConnectionsAreHeld) {
  Daemon d("\"auth.client_id\": \"cid\", \"auth.client_secret\": \"csec\", ", esme("e1", "pw"));
  ASSERT_TRUE(d.start()) << d.out();
  std::vector<int> idle;
  for (int i = 0; i < 100; ++i) {
    int fd = connectLoopback(d.apiPort());
    ASSERT_NE(fd, -1) << i;
    if (i % 2 == 1) sendBytes(fd, "GET /metrics HTTP/1.1\r\n");  // half a request
    idle.push_back(fd);
  }
  std::string reply = httpExchange(d.apiPort(), "GET /metrics HTTP/1.1\r\n\r\n");
  EXPECT_EQ(httpStatus(reply), 200) << reply.substr(0, 200);
  std::string out;
  EXPECT_EQ(runToExit(TANDREL_EXE, {"esmeList"}, d.dir().path(), &out, std::chrono::seconds(10)), 0);
  EXPECT_NE(out.find("e1"), std::string::npos) << out;
  for (int fd : idle) close(fd);
}
