// The command-line client against a real server, against a recording server
// that shows the exact requests, and against no server at all.
#include "management/admin_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "rest_test_env.h"
#include "runtime/log.h"

namespace {

using nlohmann::json;
using resttest::Env;

using Lines = std::vector<std::string>;

// The exit status a printed verdict stands for: a usage line 2, a failure 1.
int statusOfVerdict(const std::string& line) {
  // rfind at position 0 tests for a prefix: "Usage: esmeAdd ..." maps to 2, "Failed" or any "Add
  // failed"-style verdict to 1, and anything else, printed JSON included, to 0.
  if (line.rfind("Usage: ", 0) == 0) return 2;
  if (line == "Failed" || line.find(" failed") != std::string::npos) return 1;
  return 0;
}

// Accepts connections on 127.0.0.1, records each whole request and answers
// with a fixed reply.
class RecordingServer {
 public:
  explicit RecordingServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The zero port in addr lets the kernel pick a free one; getsockname then reads the chosen
    // port back into addr.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == -1 || listen(fd_, 8) == -1 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == -1) {
      // A setup failure marks the test failed, but construction goes on, so port_ is then
      // meaningless.
      ADD_FAILURE() << "cannot listen";
    }
    port_ = ntohs(addr.sin_port);
    // The serving thread starts only after fd_ and port_ are set, because serve reads fd_.
    thread_ = std::thread([this] { serve(); });
  }
  ~RecordingServer() {
    // serve sees stop_ within one poll timeout, so join returns promptly; the socket is closed
    // only after the thread has ended.
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  Lines requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy taken under the lock, so the test can inspect it while the server thread may
    // still append.
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms timeout keeps the loop rechecking stop_ even when no client connects.
      if (poll(&p, 1, 20) <= 0) continue;
      int client = accept(fd_, nullptr, nullptr);
      if (client == -1) continue;
      std::string data;
      char buffer[4096];
      // Reads until frameRequest no longer asks for more bytes, or the peer closes or fails, so
      // data holds the whole request, headers and body.
      while (http::frameRequest(data).status == http::FrameStatus::NeedMore) {
        ssize_t n = recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        data.append(buffer, static_cast<size_t>(n));
      }
      {
        // requests_ is shared with the test thread, which reads it through requests().
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(data);
      }
      // Each connection gets the same fixed reply and is closed, so one connection carries exactly
      // one request.
      testsupport::sendBytes(client, reply_);
      close(client);
    }
  }

  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  Lines requests_;
  std::thread thread_;
};

struct Collector {
  Lines lines;
  AdminClient::Output output() {
    // The lambda keeps a pointer to this Collector, so the Collector must outlive the client that
    // prints through it.
    return [this](std::string_view line) { lines.emplace_back(line); };
  }
};

TEST(AdminClient, CommandsAgainstARunningServer) {
  struct Case {
    const char* name;
    Lines args;
    Lines output;
    std::function<void(Env&)> check;
  };
  // As the expected listings show, each Env holds ESMEs e1 and "e 2" and target sets A and B; "e
  // 2" checks that a blank in an identifier survives the path.
  const Case cases[] = {
      {"esmeAdd", {"esmeAdd", "e3", "A"}, {"Successfully added"},
       [](Env& env) { EXPECT_EQ(env.config.confESME.at("e3").sharedTargetSetId, "A"); }},
      {"esmeAdd existing", {"esmeAdd", "e1", "B"}, {"Add failed"}, nullptr},
      {"esmeAdd usage", {"esmeAdd", "e3"}, {"Usage: esmeAdd <systemid> <targetset-name>"},
       [](Env& env) { EXPECT_EQ(env.config.confESME.count("e3"), 0u); }},
      {"esmeModify", {"esmeModify", "e 2", "A"}, {"Successfully modified"},
       [](Env& env) { EXPECT_EQ(env.config.confESME.at("e 2").sharedTargetSetId, "A"); }},
      {"esmeModify unknown", {"esmeModify", "zz", "A"}, {"Modify failed"}, nullptr},
      {"esmeModify usage", {"esmeModify", "e1", "A", "B"}, {"Usage: esmeModify <systemid> <targetset-name>"},
       nullptr},
      {"esmeRemove", {"esmeRemove", "e1"}, {"Successfully removed"},
       [](Env& env) { EXPECT_EQ(env.config.confESME.count("e1"), 0u); }},
      {"esmeRemove unknown", {"esmeRemove", "zz"}, {"Remove failed"}, nullptr},
      {"esmeRemove usage", {"esmeRemove"}, {"Usage: esmeRemove <systemid>"}, nullptr},
      {"esmeView", {"esmeView", "e1"},
       {"{\n  \"inboundmo\": [\n    \"111\"\n  ],\n  \"password\": \"********\",\n  \"sharedtargetsetid\": \"A\",\n"
        "  \"systemid\": \"e1\"\n}"},
       nullptr},
      {"esmeView with blank", {"esmeView", "e 2"}, {"{\n  \"sharedtargetsetid\": \"B\",\n  \"systemid\": \"e 2\"\n}"},
       nullptr},
      {"esmeView unknown", {"esmeView", "zz"}, {"Failed"}, nullptr},
      {"esmeView usage", {"esmeView"}, {"Usage: esmeView <systemid>"}, nullptr},
      {"esmeList ignores operands", {"esmeList", "x", "y"}, {"[\n  \"e1\",\n  \"e 2\"\n]"}, nullptr},
      {"targetSetAdd", {"targetSetAdd", "C", "Set C"}, {"Successfully added"},
       [](Env& env) {
         EXPECT_FALSE(env.config.confSharedTargetSets.at("C").submitsEnabled);
         EXPECT_EQ(env.config.confSharedTargetSets.at("C").name, "Set C");
       }},
      {"targetSetAdd enabled", {"targetSetAdd", "C", "Set C", "true"}, {"Successfully added"},
       [](Env& env) { EXPECT_TRUE(env.config.confSharedTargetSets.at("C").submitsEnabled); }},
      {"targetSetAdd yes is not true", {"targetSetAdd", "C", "Set C", "yes"}, {"Successfully added"},
       [](Env& env) { EXPECT_FALSE(env.config.confSharedTargetSets.at("C").submitsEnabled); }},
      {"targetSetAdd existing", {"targetSetAdd", "A", "x"}, {"Add failed"}, nullptr},
      {"targetSetAdd usage", {"targetSetAdd", "C", "n", "true", "x"},
       {"Usage: targetSetAdd <targetset-id> <targetset-name> [true]"}, nullptr},
      {"targetSetModify", {"targetSetModify", "B", "New B", "true"}, {"Successfully modified"},
       [](Env& env) {
         EXPECT_EQ(env.config.confSharedTargetSets.at("B").name, "New B");
         EXPECT_TRUE(env.config.confSharedTargetSets.at("B").submitsEnabled);
       }},
      {"targetSetModify unknown", {"targetSetModify", "Z", "x"}, {"Modify failed"}, nullptr},
      {"targetSetModify usage", {"targetSetModify", "Z"}, {"Usage: targetSetModify <targetset-id> <targetset-name> [true]"},
       nullptr},
      {"targetSetRemove", {"targetSetRemove", "A"}, {"Successfully removed"},
       [](Env& env) { EXPECT_EQ(env.config.confSharedTargetSets.count("A"), 0u); }},
      {"targetSetRemove unknown", {"targetSetRemove", "x/y"}, {"Remove failed"}, nullptr},
      {"targetSetRemove usage", {"targetSetRemove", "A", "B"}, {"Usage: targetSetRemove <name>"}, nullptr},
      {"targetSetList", {"targetSetList", "x"}, {"[\n  \"A\",\n  \"B\"\n]"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server per case, so a change made by one case never shows in another.
    Env env;
    env.tokens.setClient("cid", "sec", "wvq");
    Collector out;
    AdminClient client("127.0.0.1", env.port(), out.output());
    ASSERT_TRUE(client.requestToken("cid", "sec"));
    EXPECT_TRUE(client.runCommand(c.args));
    EXPECT_EQ(out.lines, c.output);
    // Each command prints exactly one line, and that line alone decides the expected exit status.
    ASSERT_EQ(out.lines.size(), 1u);
    EXPECT_EQ(client.exitStatus(), statusOfVerdict(out.lines[0]));
    if (c.check) c.check(env);
  }
}

TEST(AdminClient, OperandsWithBlanksAndSlashesRoundTrip) {
  Env env;
  env.tokens.setClient("cid", "sec", "wvq");
  Collector out;
  AdminClient client("127.0.0.1", env.port(), out.output());
  ASSERT_TRUE(client.requestToken("cid", "sec"));
  // One client runs all six commands with a single token; the slash and blank must be encoded so
  // each identifier stays one path segment on the server.
  for (const Lines& args : {Lines{"esmeAdd", "id with/slash", "A"}, Lines{"esmeModify", "id with/slash", "B"},
                            Lines{"esmeView", "id with/slash"}, Lines{"esmeRemove", "id with/slash"},
                            Lines{"targetSetAdd", "s/1 x", "n"}, Lines{"targetSetRemove", "s/1 x"}}) {
    EXPECT_TRUE(client.runCommand(args));
  }
  EXPECT_EQ(out.lines, (Lines{"Successfully added", "Successfully modified",
                              "{\n  \"sharedtargetsetid\": \"B\",\n  \"systemid\": \"id with/slash\"\n}",
                              "Successfully removed", "Successfully added", "Successfully removed"}));
}

TEST(AdminClient, SendsExactRequests) {
  // The same reply carries a token and a 200 status, so the token request and every later command
  // succeed.
  RecordingServer server("HTTP/1.1 200 OK\r\n\r\n{\"access_token\":\"TOKEN123\"}");
  Collector out;
  AdminClient client("127.0.0.1", server.port(), out.output());
  // Unencoded, the "&" would split the form and the "%" start an escape; the expected body below
  // shows them as %26 and %25.
  ASSERT_TRUE(client.requestToken("cid", "s&x%41"));
  EXPECT_EQ(client.apiAccessToken(), "TOKEN123");
  ASSERT_TRUE(client.runCommand({"esmeRemove", "a b"}));
  ASSERT_TRUE(client.runCommand({"targetSetAdd", "ts1", "Name", "true"}));
  ASSERT_TRUE(client.runCommand({"esmeModify", "e/1", "B"}));
  ASSERT_TRUE(client.runCommand({"esmeList"}));

  Lines requests = server.requests();
  // One token request plus one per command, four in all.
  ASSERT_EQ(requests.size(), 5u);
  struct Expect {
    const char* line;
    const char* contentType;  // nullptr: none sent
    const char* body;
  };
  const Expect expects[] = {
      {"POST /oauth2/v1/token HTTP/1.1", "application/x-www-form-urlencoded",
       "grant_type=client_credentials&scope=api&client_id=cid&client_secret=s%26x%2541"},
      {"DELETE /esme/a%20b HTTP/1.1", "application/json", "null"},
      {"POST /targetsets HTTP/1.1", "application/json",
       R"({"id":"ts1","name":"Name","submits_enabled":true,"targets":null})"},
      {"PUT /esme/e%2F1 HTTP/1.1", "application/json", R"({"targetset":"B"})"},
      {"GET /esme HTTP/1.1", nullptr, ""},
  };
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(expects[i].line);
    http::Request request;
    ASSERT_EQ(http::parseRequest(requests[i], request), http::ParseStatus::Ok);
    EXPECT_EQ(requests[i].substr(0, requests[i].find("\r\n")), expects[i].line);
    if (expects[i].contentType == nullptr) {
      EXPECT_EQ(request.headers.count("content-type"), 0u);
    } else {
      EXPECT_EQ(request.headers["content-type"], expects[i].contentType);
    }
    EXPECT_EQ(request.body, expects[i].body);
    // Request 0 is the token request itself, made before any token exists, so only later ones must
    // carry the bearer header.
    if (i > 0) {
      EXPECT_EQ(request.headers["authorization"], "Bearer TOKEN123");
    }
  }
}

TEST(AdminClient, OnlyStatus200CountsAsSuccess) {
  // 201 is a 2xx, so every transfer completes, yet requestToken, change and show all require
  // exactly 200 and report failure.
  RecordingServer server("HTTP/1.1 201 Created\r\n\r\n{}");
  Collector out;
  AdminClient client("127.0.0.1", server.port(), out.output());
  EXPECT_FALSE(client.requestToken("cid", "sec"));
  EXPECT_TRUE(client.runCommand({"targetSetAdd", "ts1", "Name", "true"}));
  EXPECT_EQ(client.exitStatus(), 1);
  EXPECT_TRUE(client.runCommand({"targetSetList"}));
  EXPECT_EQ(client.exitStatus(), 1);
  EXPECT_EQ(out.lines, (Lines{"Failed", "Add failed", "Failed"}));
  // The token was not obtained, so the commands went out with an empty one.
  EXPECT_NE(server.requests().at(1).find("\r\nAuthorization: Bearer \r\n"), std::string::npos);
}

TEST(AdminClient, NoServerRunning) {
  Collector out;
  // Nothing listens on the free port, so every transfer fails to connect and each command ends
  // with exit status 1.
  AdminClient client("127.0.0.1", testsupport::freePort(), out.output());
  EXPECT_FALSE(client.requestToken("cid", "sec"));
  for (const Lines& args : {Lines{"esmeAdd", "a", "b"}, Lines{"esmeModify", "a", "b"}, Lines{"esmeRemove", "a"},
                            Lines{"esmeView", "a"}, Lines{"esmeList"}, Lines{"targetSetAdd", "a", "b"},
                            Lines{"targetSetModify", "a", "b"}, Lines{"targetSetRemove", "a"},
                            Lines{"targetSetList"}}) {
    EXPECT_TRUE(client.runCommand(args));
    EXPECT_EQ(client.exitStatus(), 1);
  }
  // The first line is the token failure; then one verdict per command, in order: change commands
  // print their own failure text, view and list print "Failed".
  EXPECT_EQ(out.lines, (Lines{"Failed", "Add failed", "Modify failed", "Remove failed", "Failed", "Failed",
                              "Add failed", "Modify failed", "Remove failed", "Failed"}));
}

TEST(AdminClient, StartUpHookRequestsATokenEvenForAnUnknownWord) {
  RecordingServer server("HTTP/1.1 200 OK\r\n\r\n{\"access_token\":\"T\"}");
  ZorbelConfiguration config;
  config.jconfig = {{"base", {{"auth.client_id", "cid"}, {"auth.client_secret", "sec"}, {"api.port", server.port()}}}};
  // The unknown word still makes a token request, which is why three requests are recorded below.
  EXPECT_EQ(runClientCommand({"frobnicate"}, config), std::nullopt);
  testing::internal::CaptureStdout();
  EXPECT_EQ(runClientCommand({"esmeList", "extra"}, config), std::optional<int>(0));
  std::string printed = testing::internal::GetCapturedStdout();
  // The recording server answers the GET with the same token JSON, so esmeList prints that object
  // indented; runClientCommand uses the default output, hence the capture of standard output.
  EXPECT_NE(printed.find("{\n  \"access_token\": \"T\"\n}\n"), std::string::npos) << printed;

  Lines requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].substr(0, requests[0].find("\r\n")), "POST /oauth2/v1/token HTTP/1.1");
  EXPECT_NE(requests[0].find("client_id=cid&client_secret=sec"), std::string::npos);
  // requests[1] is the token request made for esmeList.
  EXPECT_EQ(requests[2].substr(0, requests[2].find("\r\n")), "GET /esme HTTP/1.1");
}

TEST(AdminClient, TokenRequestLogLineMasksTheSecret) {
  testsupport::TempDir dir;
  // The test reads application.log from the temporary directory it has changed into.
  testsupport::ScopedCwd cwd(dir.path());
  RecordingServer server("HTTP/1.1 200 OK\r\n\r\n{\"access_token\":\"T\"}");
  Collector out;
  AdminClient client("127.0.0.1", server.port(), out.output());
  // FINE must be on for makeHTTPRequest to log the URL and body at all; the level is set back to
  // INFO afterwards.
  setLogLevel(FINE);
  client.requestToken("cid", "TopSecret");
  setLogLevel(INFO);
  std::string log = testsupport::readFile(dir.file("application.log"));
  EXPECT_NE(log.find("URL: http://127.0.0.1:" + std::to_string(server.port()) +
                     "/oauth2/v1/token; JSON: grant_type=client_credentials&scope=api&client_id=cid&"
                     "client_secret=********"),
            std::string::npos)
      << log;
  // The secret must not appear anywhere in the log, neither in the masked line nor elsewhere.
  EXPECT_EQ(log.find("TopSecret"), std::string::npos);
}

}  // namespace
