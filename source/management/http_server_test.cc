// The server over real loopback sockets: reading whole requests, limits,
// time-out, open routes, preflight and the token endpoint.
#include "management/http_server.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <thread>

#include "management/http_response.h"
#include "rest_test_env.h"

namespace {

using nlohmann::json;
using resttest::Env;
using resttest::request;

// The reply the server gives to a request it can parse but that reaches no route, for example POST
// /nothing or a request whose client stops sending before the blank line.
const std::string kDefault(http::kDefaultReply);

// Id and secret go into the form exactly as given; a caller that needs reserved characters in them
// passes them already percent-encoded.
std::string tokenForm(const std::string& id, const std::string& secret) {
  return "grant_type=client_credentials&scope=api&client_id=" + id + "&client_secret=" + secret;
}

TEST(HttpServer, OpenRoutesNeedNoToken) {
  Env env;
  env.tokens.setClient("cid", "sec", "wvq");  // no built-in token either
  env.metrics.setPrefix("tandrel_");
  env.metrics.registerCounter("apiTestCounter", "A test counter", false);
  env.metrics.addCounter("apiTestCounter", 7);

  // No Authorization header is sent on either request. The counter appears with the prefix set
  // above in front of its name, and the head is compared up to its blank line.
  resttest::Reply metrics = env.send("GET /metrics HTTP/1.1\r\n\r\n");
  EXPECT_EQ(metrics.head, "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nContent-Type: text/plain");
  EXPECT_NE(metrics.body.find("tandrel_apiTestCounter 7"), std::string::npos) << metrics.body;

  // DELETE still gets the status report: this route answers that method as well as GET.
  resttest::Reply status = env.send("DELETE /status HTTP/1.1\r\n\r\n");
  EXPECT_EQ(status.status, 200);
  EXPECT_NE(status.head.find("Content-Type: text/plain"), std::string::npos);
  EXPECT_EQ(json::parse(status.body),
            json::parse(R"({"statusReport":[],"summary":{"admindown":0,"bindRX":0,"bindTRX":0,"bindTX":0,)"
                        R"("bindUnbound":0,"targets":0,"targetsets":2}})"));
}

// Both spellings of OPTIONS get the same fixed preflight bytes, without a token and whatever the
// path.
TEST(HttpServer, PreflightAnswersAnyPath) {
  Env env;
  for (const char* method : {"OPTIONS", "options"}) {
    SCOPED_TRACE(method);
    resttest::Reply reply = env.send(std::string(method) + " /anything HTTP/1.1\r\n\r\n");
    EXPECT_EQ(reply.raw,
              "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\nAccess-Control-Allow-Headers: *\r\n"
              "Access-Control-Allow-Methods: *\r\n\r\n{}");
  }
}

TEST(HttpServer, MalformedRequestsGetNoReplyOrTheDefault) {
  Env env;
  struct Case {
    const char* name;
    std::string bytes;
    bool halfClose;  // the client stops sending after the bytes
    std::string expected;
  };
  // Each case follows a different branch of readRequest. The first two frame as Complete but fail
  // parsing, so the connection closes unanswered. The half-closed one hits n == 0 with no blank
  // line and is parsed as it stands. The cut body hits n == 0 with headersDone set and is closed.
  // A non-numeric length is refused with 400, without draining.
  const Case cases[] = {
      {"request line without blank", "GARBAGE\r\n\r\n", false, ""},
      {"path not ended by a blank", "GET /metrics\r\n\r\n", false, ""},
      {"no blank line before the client stops", "GET /metrics HTTP/1.1\r\nHost: x\r\n", true, kDefault},
      {"body cut short", "POST /esme HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", true, ""},
      {"bad content length", "POST /esme HTTP/1.1\r\nContent-Length: ten\r\n\r\n", false,
       http::formatResponse(400, "Bad Request", "application/json", "{}")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = testsupport::connectLoopback(env.port());
    ASSERT_NE(fd, -1);
    ASSERT_TRUE(testsupport::sendBytes(fd, c.bytes));
    // Half-closing makes the server's next receive return 0, which is the end-of-request branch
    // these cases test.
    if (c.halfClose) shutdown(fd, SHUT_WR);
    EXPECT_EQ(resttest::readAll(fd), c.expected);
    close(fd);
  }
}

// Every 7-byte piece leaves the frame at NeedMore. The connection stays in Reading, with one
// deadline from accept, until the Content-Length body is whole.
TEST(HttpServer, ReadsARequestThatArrivesInPieces) {
  Env env;
  const std::string full = request("POST", "/esme", R"({"systemid":"e9","targetset":"A"})");
  int fd = testsupport::connectLoopback(env.port());
  ASSERT_NE(fd, -1);
  // Each piece goes out on its own; the server must wait for the rest.
  for (size_t at = 0; at < full.size(); at += 7) {
    ASSERT_TRUE(testsupport::sendBytes(fd, full.substr(at, 7)));
    std::this_thread::yield();
  }
  resttest::Reply reply = resttest::parseReply(resttest::readAll(fd));
  close(fd);
  EXPECT_EQ(reply.reason, "ESME added e9");
}

TEST(HttpServer, AnswersExpectContinueBeforeTheBody) {
  Env env;
  const std::string body = R"({"systemid":"e9","targetset":"A"})";
  int fd = testsupport::connectLoopback(env.port());
  ASSERT_NE(fd, -1);
  // The headers end with Expect: 100-continue and no body. readRequest sees headersDone with
  // expectContinue and queues the interim reply while still in Reading, so flush leaves the
  // connection open.
  ASSERT_TRUE(testsupport::sendBytes(fd, "POST /esme HTTP/1.1\r\nAuthorization: Bearer wvq\r\n"
                                     "Content-Type: application/json\r\nExpect: 100-continue\r\n"
                                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
  std::string interim;
  char c;
  while (interim.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1) interim.push_back(c);
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(testsupport::sendBytes(fd, body));
  EXPECT_EQ(resttest::parseReply(resttest::readAll(fd)).reason, "ESME added e9");
  close(fd);
}

TEST(HttpServer, RefusesRequestsBeyond64KiB) {
  Env env;
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::string body(70000, 'x');
  // The first case exceeds the limit by its declared length alone, the second by its body, the
  // third by headers that never reach a blank line within the limit. Each is refused with drain
  // set, so the client can read the 413 before the close.
  const Case cases[] = {
      {"declared length too large", "POST /esme HTTP/1.1\r\nContent-Length: 70000\r\n\r\n"},
      {"body sent in full", "POST /esme HTTP/1.1\r\nContent-Length: 70000\r\n\r\n" + body},
      {"headers alone too large", "GET /esme HTTP/1.1\r\nX-Long: " + body + "\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = testsupport::connectLoopback(env.port());
    ASSERT_NE(fd, -1);
    // The server may stop reading before everything is sent.
    testsupport::sendBytes(fd, c.bytes);
    resttest::Reply reply = resttest::parseReply(resttest::readAll(fd));
    close(fd);
    EXPECT_EQ(reply.status, 413);
    EXPECT_EQ(reply.reason, "Payload Too Large");
  }
  // A request of exactly 64 KiB is read.
  std::string head = "POST /nothing HTTP/1.1\r\nContent-Type: text/plain\r\nContent-Length: ";
  // The 5 is the digit count of the body length and the 4 is the blank line. With the 66-octet
  // head and a 65536 limit, fixed is 75 and the body is 65461 octets, which is five digits; the
  // size check below confirms the sum.
  size_t fixed = head.size() + 5 + 4;
  std::string exact = head + std::to_string(http::kMaxRequestBytes - fixed) + "\r\n\r\n" +
                      std::string(http::kMaxRequestBytes - fixed, 'y');
  ASSERT_EQ(exact.size(), http::kMaxRequestBytes);
  // A request of exactly the limit frames as Complete, not TooLarge, and gets the default reply.
  EXPECT_EQ(env.send(exact).raw, kDefault);
}

TEST(HttpServer, SlowRequestTimesOutWithoutReply) {
  HttpServerOptions options = Env::localOptions();
  // The deadline is armed at accept. A request line without its blank line is still in Reading
  // when it fires, so onDeadline closes without a reply.
  options.readTimeout = std::chrono::milliseconds(200);
  Env env(resttest::kBaseConfig, options);
  int fd = testsupport::connectLoopback(env.port());
  ASSERT_NE(fd, -1);
  ASSERT_TRUE(testsupport::sendBytes(fd, "GET /metrics HTTP/1.1\r\n"));
  // The server closes the connection on its own; the wait is only a bound.
  EXPECT_EQ(resttest::readAll(fd, std::chrono::seconds(20)), "");
  close(fd);
  // The next client is served normally.
  EXPECT_EQ(env.send("GET /metrics HTTP/1.1\r\n\r\n").status, 200);
}

TEST(HttpServer, LargeResponsesArriveWhole) {
  Env env;
  // 4000 series make the body larger than the 65536 octets flush hands to one send, so the reply
  // goes out over several sends.
  for (int i = 0; i < 4000; ++i) env.metrics.addCounter("apiLongSeriesName_" + std::to_string(i), 1);
  resttest::Reply reply = env.send("GET /metrics HTTP/1.1\r\n\r\n");
  EXPECT_GT(reply.body.size(), 100000u);
  EXPECT_EQ(reply.body, env.metrics.renderPrometheus());
}

TEST(HttpServer, ServesTheConfiguredAddressOnly) {
  HttpServerOptions options = Env::localOptions();
  // Opening the listener fails for this address. The thread sets finished_, start returns false,
  // and the fatal line lands in application.log in the temporary working directory.
  options.address = "not-an-address";
  testsupport::TempDir dir;
  testsupport::ScopedCwd cwd(dir.path());
  ManualClock clock;
  ZorbelConfiguration config(clock);
  MetricsRegistry metrics(clock);
  NoUpstreamStatus status(config);
  TokenStore tokens(clock);
  std::atomic<bool> audit{false};
  HttpServer server(RestApiDeps{config, metrics, status, tokens, audit}, options);
  EXPECT_FALSE(server.start());
  EXPECT_FALSE(server.isRunning());
  EXPECT_NE(testsupport::readFile(dir.file("application.log")).find("fatal error getting listening socket"),
            std::string::npos);
}

TEST(HttpServer, OptionsComeFromTheSettings) {
  testsupport::TempDir dir;
  testsupport::ScopedCwd cwd(dir.path());
  ZorbelConfiguration config;
  // An empty configuration leaves the option defaults untouched.
  HttpServerOptions defaults = httpServerOptionsFrom(config);
  EXPECT_EQ(defaults.address, "::");
  EXPECT_EQ(defaults.port, 80);
  config.jconfig["base"]["api.address"] = "127.0.0.1";
  config.jconfig["base"]["api.port"] = 8080;
  HttpServerOptions set = httpServerOptionsFrom(config);
  EXPECT_EQ(set.address, "127.0.0.1");
  EXPECT_EQ(set.port, 8080);
}

TEST(HttpServer, ApiClientComesFromTheSettings) {
  struct Case {
    const char* name;
    json base;
    bool builtinWorks;
    bool clientWorks;
  };
  // The built-in token works only when configured as exactly the value presented. The client works
  // only with both id and secret set. A setting of the wrong type throws inside
  // configureApiClient, which then clears all three values.
  const Case cases[] = {
      {"defaults: no built-in token", json::object(), false, false},
      {"built-in token set to the old default", {{"auth.builtin_token", "wvq"}}, true, false},
      {"built-in token disabled", {{"auth.builtin_token", ""}}, false, false},
      {"built-in token changed", {{"auth.builtin_token", "other"}}, false, false},
      {"client configured", {{"auth.client_id", "cid"}, {"auth.client_secret", "sec"}}, false, true},
      {"setting of wrong type", {{"auth.client_id", 5}}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    ZorbelConfiguration config(clock);
    config.jconfig = {{"base", c.base}};
    TokenStore tokens(clock);
    configureApiClient(tokens, config);
    EXPECT_EQ(tokens.checkBearerToken({{"authorization", "Bearer wvq"}}), c.builtinWorks);
    std::string body;
    // The form carries scope twice, once from tokenForm and once appended here.
    http::FormMap form = http::parseForm(tokenForm("cid", "sec") + "&scope=api");
    EXPECT_EQ(tokens.issueToken(form, body), c.clientWorks ? 200 : 401);
  }
  // Any non-empty built-in value is accepted, not only the one the cases above present.
  ManualClock clock;
  ZorbelConfiguration config(clock);
  config.jconfig = {{"base", {{"auth.builtin_token", "other"}}}};
  TokenStore tokens(clock);
  configureApiClient(tokens, config);
  EXPECT_TRUE(tokens.checkBearerToken({{"authorization", "Bearer other"}}));
}

// The token endpoint through libcurl, as an outside client would use it.
struct CurlReply {
  // Stays 0 when the transfer itself fails, so a status check fails instead of seeing a stale
  // code.
  long status = 0;
  std::string body;
};

// The write callback of libcurl: returning the full size tells it every octet was taken.
size_t collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

CurlReply curlRequest(const std::string& method, const std::string& url, const std::string& body,
                      const std::vector<std::string>& headers) {
  CurlReply reply;
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // The method is sent as given. A body is attached only for methods other than GET, and its
  // explicit size keeps libcurl from measuring it as a C string.
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method != "GET") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return reply;
}

TEST(HttpServer, TokenFlowOverHttp) {
  Env env;
  // The secret holds every character that form encoding treats specially.
  env.tokens.setClient("cid", "s&=+% A", "wvq");
  const std::string base = "http://127.0.0.1:" + std::to_string(env.port());
  // In this encoding & is %26, = is %3D, + is %2B, % is %25 and the blank is +.
  const std::string encoded = "s%26%3D%2B%25+A";
  const std::string form = "Content-Type: application/x-www-form-urlencoded";

  struct Case {
    const char* name;
    std::string method;
    std::string body;
    long status;
  };
  const Case cases[] = {
      {"wrong secret", "POST", tokenForm("cid", "sA"), 401},
      {"secret sent unencoded", "POST", tokenForm("cid", "s&=+% A"), 401},
      {"unknown client", "POST", tokenForm("nobody", ""), 401},
      {"no scope", "POST", "grant_type=client_credentials&client_id=cid&client_secret=" + encoded, 400},
      {"any method but GET, DELETE, OPTIONS", "PUT", tokenForm("cid", encoded), 200},
      {"secret percent-decoded, + a blank", "POST", tokenForm("cid", encoded), 200},
  };
  std::string token;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CurlReply reply = curlRequest(c.method, base + "/oauth2/v1/token", c.body, {form});
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 200) {
      token = json::parse(reply.body)["access_token"];
    } else {
      // A refused token request carries no body.
      EXPECT_EQ(reply.body, "");
    }
  }
  // The last 200 case leaves the token that the requests below use.
  ASSERT_EQ(token.size(), 32u);
  const std::string auth = "Authorization: Bearer " + token;
  EXPECT_EQ(curlRequest("GET", base + "/esme", "", {auth}).body, R"(["e1","e 2"])");
  // The form type on another path is not the token endpoint.
  EXPECT_EQ(curlRequest("POST", base + "/esme", tokenForm("cid", "s%41"), {form}).body, "OK");
  // Advancing by exactly the lifetime is enough for the issued token to be refused.
  env.clock.advanceUs(TokenStore::kTokenLifetimeUs);
  EXPECT_EQ(curlRequest("GET", base + "/esme", "", {auth}).status, 401);
  EXPECT_EQ(curlRequest("GET", base + "/esme", "", {"Authorization: Bearer wvq"}).status, 401);
}

}  // namespace
