/*
 * Runs makeHTTPGETRequest and makeHTTPPOSTRequest against a loopback HttpService whose handler
 * chooses each response. Each test checks the result flag, the status and body written back, the
 * requests the service saw and the connections it accepted. Within a test a single CurlHandle is
 * reused across requests, as a worker reuses its own. The tests therefore also show that one
 * request leaves nothing behind for the next and that the connection is kept alive. Time-outs are
 * cut to a few hundred milliseconds so the failing cases finish quickly.
 */
#include "lookup/http_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "http_service.h"
#include "test_support.h"

using testsupport::HttpService;

namespace {

// Builds a plain response with the given status and body; the other Response members keep their
// defaults, so there are no extra headers, no delay and no hang.
HttpService::Response answer(int status, const std::string& body) {
  HttpService::Response r;
  r.status = status;
  r.body = body;
  return r;
}

}  // namespace

TEST(HTTPClient, ResultsAndStatuses) {
  struct Case {
    const char* name;
    HttpService::Response response;
    bool result;
    long status;
    std::string body;
  } cases[] = {
      {"200 with a body", answer(200, "{\"a\":1}"), true, 200, "{\"a\":1}"},
      {"200 empty", answer(200, ""), false, 200, ""},
      {"500 with a body", answer(500, "oops"), true, 500, "oops"},
      {"redirect not followed", {302, "moved", {"Location: /elsewhere"}, {}, false}, true, 302,
       "moved"},
      {"body over the cap", answer(200, std::string(kMaxResponseBytes + 1, 'x')), false, -7, "-"},
      {"hang ends at the time-out", {200, "", {}, {}, true}, false, -7, "-"},
  };
  CurlHandle handle;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpService service([&c](const HttpService::Request&) { return c.response; });
    // response and status start as the sentinels "-" and -7. The failing cases expect them back
    // unchanged, which shows that a failed transfer writes neither. "200 empty" expects 200 and ""
    // because a completed transfer with an empty body sets both and still answers false.
    std::string response = "-";
    long status = -7;
    HTTPRequestLimits limits;
    // 300 ms bounds the hanging case; every other case answers at once.
    limits.timeoutMs = 300;
    EXPECT_EQ(makeHTTPGETRequest(nullptr, "Test", handle.get(), service.url("/x"), {}, response,
                                 false, status, limits),
              c.result);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(response, c.body);
    // Even the refused and timed-out cases reached the service exactly once, so the client made a
    // single request in each.
    EXPECT_EQ(service.requestCount(), 1u);
  }
}

TEST(HTTPClient, UnreachableLeavesStatusAlone) {
  // A port from freePort is taken to have no listener, so the connect fails before any HTTP status
  // exists.
  int port = testsupport::freePort();
  CurlHandle handle;
  std::string response = "unchanged";
  long status = 42;
  EXPECT_FALSE(makeHTTPGETRequest(nullptr, "Test", handle.get(),
                                  "http://127.0.0.1:" + std::to_string(port) + "/", {}, response,
                                  false, status));
  EXPECT_EQ(status, 42);
  EXPECT_EQ(response, "unchanged");
  // A null handle answers false as well.
  EXPECT_FALSE(makeHTTPGETRequest(nullptr, "Test", nullptr, "http://127.0.0.1:1/", {}, response,
                                  false, status));
}

TEST(HTTPClient, HeadersInByteOrderAndNothingCarriesOverFromAPOST) {
  HttpService service([](const HttpService::Request&) { return answer(200, "ok"); });
  CurlHandle handle;
  std::string response;
  long status = 0;
  // The headers are given out of order and the body holds a NUL. The set sorts the headers, and
  // the body must arrive with all three octets.
  ASSERT_TRUE(makeHTTPPOSTRequest(nullptr, "Test", handle.get(), service.url("/p"),
                                  {"X-B: 2", "X-A: 1"}, std::string("a\0b", 3), response, true,
                                  status));
  ASSERT_TRUE(makeHTTPGETRequest(nullptr, "Test", handle.get(), service.url("/g"), {}, response,
                                 false, status));
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, std::string("a\0b", 3));
  std::vector<std::string> mine;
  for (const auto& h : requests[0].headers) {
    if (h.rfind("X-", 0) == 0 || h.rfind("Accept:", 0) == 0) mine.push_back(h);
  }
  // acceptJson adds "Accept: application/json", which sorts before the X- lines because 'A'
  // precedes 'X'.
  EXPECT_EQ(mine, (std::vector<std::string>{"Accept: application/json", "X-A: 1", "X-B: 2"}));
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_TRUE(requests[1].body.empty());
  for (const auto& h : requests[1].headers) {
    EXPECT_EQ(h.rfind("X-", 0), std::string::npos) << h;
    EXPECT_EQ(h.rfind("Accept: application/json", 0), std::string::npos) << h;
  }
  // One connection served both: the handle keeps it alive.
  EXPECT_EQ(service.connectionsAccepted(), 1u);
}

TEST(HTTPClient, AbortFlagEndsATransferInProgress) {
  HttpService service([](const HttpService::Request&) {
    HttpService::Response r;
    r.hang = true;
    return r;
  });
  std::atomic<bool> abort{false};
  // The flag is set only once the service holds the request, so the abort hits a transfer in
  // progress. With a 60 s time-out, finishing in under 30 s shows that the flag ended it.
  std::thread stopper([&] {
    service.waitForRequests(1);
    abort.store(true);
  });
  CurlHandle handle;
  std::string response;
  long status = 0;
  HTTPRequestLimits limits;
  limits.timeoutMs = 60000;
  limits.abort = &abort;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(makeHTTPGETRequest(nullptr, "Test", handle.get(), service.url("/"), {}, response,
                                  false, status, limits));
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}
