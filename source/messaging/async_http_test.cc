/*
 * Drives AsyncHttpClient against a local HttpService receiver and checks each result twice: in the
 * replies and in what the receiver recorded (requests, headers, accepted connections). Each test
 * builds an EventLoop on a ManualClock that is never advanced, so all progress comes from runUntil
 * spinning the loop in real time until a callback has fired. Callbacks capture replies into
 * optionals or vectors for the checks that follow.
 */
#include "messaging/async_http.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "http_service.h"
#include "test_support.h"

using messaging::AsyncHttpClient;
using testsupport::HttpService;

namespace {

// Passes of the loop until done() holds or the real-time limit passes.
bool runUntil(EventLoop& loop, const std::function<bool()>& done,
              std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  // The limit is real time on steady_clock, not the loop's Clock, because every test holds that
  // clock still; a stuck transfer fails the test after 10 s instead of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // done() is checked before each pass, so a condition that already holds returns at once without
  // running the loop.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    loop.runOnce(5);
  }
  return true;
}

HttpService::Response answer(int status, std::string body = {}) {
  HttpService::Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

bool hasHeader(const HttpService::Request& request, const std::string& line) {
  return std::find(request.headers.begin(), request.headers.end(), line) != request.headers.end();
}

bool hasHeaderNamed(const HttpService::Request& request, const std::string& name) {
  // Matches the name before the colon without regard to case, whatever the value; the size test
  // keeps h[name.size()] in range, and a bare name with no colon does not count.
  for (const std::string& h : request.headers) {
    if (h.size() > name.size() && h[name.size()] == ':' &&
        std::equal(name.begin(), name.end(), h.begin(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return true;
    }
  }
  return false;
}

// Sets an environment variable for one scope and puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv or unsetenv can change or free what getenv returned.
    if (const char* old = getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // Puts the old value back, or unsets the variable if it was not set before, so nothing carries
    // into later tests.
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace

// The loop's clock stands still throughout: curl's time-outs run on the
// real clock whatever the loop's Clock says.
TEST(AsyncHttpClient, PostsAndReportsWhatTheReceiverAnswered) {
  HttpService::Response redirect = answer(302, "moved");
  redirect.headers = {"Location: /elsewhere"};
  HttpService::Response hang;
  hang.hang = true;
  // 100 octets over the cap, so the expected body is its first kMaxReplyBodyBytes with truncated
  // set.
  const std::string big(AsyncHttpClient::kMaxReplyBodyBytes + 100, 'x');
  struct Case {
    const char* name;
    HttpService::Response response;
    int status;
    std::string body;
    bool truncated;
  } cases[] = {
      {"200 with a body", answer(200, "{\"ok\":true}"), 200, "{\"ok\":true}", false},
      {"an error status is an answer", answer(500, "oops"), 500, "oops", false},
      {"410", answer(410), 410, "", false},
      {"redirect not followed", redirect, 302, "moved", false},
      {"body cut at the cap, status kept", answer(200, big),
       200, big.substr(0, AsyncHttpClient::kMaxReplyBodyBytes), true},
      {"no answer in time is status 0", hang, 0, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh receiver, clock, loop and client per case, so no connection or request count carries
    // over between cases.
    HttpService service([&c](const HttpService::Request&) { return c.response; });
    ManualClock clock;
    EventLoop loop(clock);
    AsyncHttpClient client(loop, 4);
    ASSERT_TRUE(client.ok());
    std::optional<AsyncHttpClient::Reply> reply;
    // Only the receiver that hangs waits out its (short) time-out.
    const uint64_t timeoutUs = c.response.hang ? 300000 : 10000000;
    client.post(service.url("/hook?x=1"), {"Content-Type: application/json", "X-Tag: a b"},
                "{\"n\":1}", timeoutUs, [&reply](const AsyncHttpClient::Reply& r) { reply = r; });
    // The callback never runs inside post(), so the loop must be spun before reply can be set.
    ASSERT_TRUE(runUntil(loop, [&] { return reply.has_value(); }));
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
    EXPECT_EQ(reply->truncated, c.truncated);
    EXPECT_EQ(reply->error.empty(), c.status != 0) << reply->error;

    auto requests = service.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/hook?x=1");
    EXPECT_EQ(requests[0].body, "{\"n\":1}");
    EXPECT_TRUE(hasHeader(requests[0], "Content-Type: application/json"));
    EXPECT_TRUE(hasHeader(requests[0], "X-Tag: a b"));
    // rfind at position 0 only tests for a prefix, so no header line may begin with Expect:.
    for (const std::string& h : requests[0].headers) EXPECT_NE(h.rfind("Expect:", 0), 0u) << h;
  }
}

TEST(AsyncHttpClient, RefusesOtherProtocolsAndReportsUnreachableReceivers) {
  HttpService service([](const HttpService::Request&) { return answer(200); });
  // The host and port the receiver listens on, placed behind each non-http scheme, so any
  // connection would show in connectionsAccepted.
  const std::string hostPort = "127.0.0.1:" + std::to_string(service.port());
  const char* urls[] = {"ftp://", "gopher://", "dict://", "file://"};
  ManualClock clock;
  EventLoop loop(clock);
  AsyncHttpClient client(loop, 4);
  std::vector<AsyncHttpClient::Reply> replies;
  auto keep = [&replies](const AsyncHttpClient::Reply& r) { replies.push_back(r); };
  // Four posts with refused schemes and one to a port from testsupport::freePort where no receiver
  // is started, each with a 1 s time-out.
  for (const char* scheme : urls) client.post(scheme + hostPort + "/", {}, "x", 1000000, keep);
  client.post("http://127.0.0.1:" + std::to_string(testsupport::freePort()) + "/", {}, "x", 1000000,
              keep);
  // Even refused requests report through the loop, never from inside post(), so all five replies
  // come only after passes of the loop.
  ASSERT_TRUE(runUntil(loop, [&] { return replies.size() == 5; }));
  for (const AsyncHttpClient::Reply& r : replies) {
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.error.empty());
  }
  // Refused before any connection was made.
  EXPECT_EQ(service.connectionsAccepted(), 0u);
}

// One connection serves requests made one after the other; at most
// maxActive run at once and the rest wait their turn in posting order.
TEST(AsyncHttpClient, ReusesConnectionsAndRunsAtMostMaxActive) {
  ManualClock clock;
  EventLoop loop(clock);
  AsyncHttpClient client(loop, 2);
  {
    HttpService service([](const HttpService::Request&) { return answer(200, "ok"); });
    int done = 0;
    // Each post waits for its reply before the next is made, so the three run one after the other
    // and can share one kept-alive connection.
    for (int i = 0; i < 3; ++i) {
      const int before = done;
      client.post(service.url("/"), {}, "x", 2000000, [&done](const AsyncHttpClient::Reply& r) {
        EXPECT_EQ(r.status, 200);
        ++done;
      });
      ASSERT_TRUE(runUntil(loop, [&] { return done == before + 1; }));
    }
    EXPECT_EQ(service.connectionsAccepted(), 1u);
  }

  HttpService service([](const HttpService::Request& r) {
    HttpService::Response slow = answer(200, r.body);
    // The 50 ms delay keeps each transfer running long enough for the others to pile up behind the
    // two places.
    slow.delay = std::chrono::milliseconds(50);
    return slow;
  });
  std::vector<std::string> order;
  for (int i = 0; i < 6; ++i) {
    client.post(service.url("/"), {}, std::to_string(i), 2000000,
                [&order](const AsyncHttpClient::Reply& r) { order.push_back(r.body); });
  }
  // Counted right after posting, before any loop pass: request() has already taken two places and
  // left four ids waiting.
  EXPECT_EQ(client.activeCount(), 2u);
  EXPECT_EQ(client.queuedCount(), 4u);
  size_t mostActive = 0;
  ASSERT_TRUE(runUntil(loop, [&] {
    // Sampled on every pass, so a moment with more than two running would be seen.
    mostActive = std::max(mostActive, client.activeCount());
    return order.size() == 6;
  }));
  EXPECT_LE(mostActive, 2u);
  EXPECT_EQ(client.activeCount(), 0u);
  // Sorted because replies may come back in any order; only the set of bodies is checked.
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order, (std::vector<std::string>{"0", "1", "2", "3", "4", "5"}));
  // Started in posting order: the first two the receiver saw were the
  // first two posted, the others waited for their places.
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 6u);
  std::vector<std::string> firstTwo{requests[0].body, requests[1].body};
  // The first two may reach the receiver in either order, so only which two they were is checked.
  std::sort(firstTwo.begin(), firstTwo.end());
  EXPECT_EQ(firstTwo, (std::vector<std::string>{"0", "1"}));
  EXPECT_LE(service.connectionsAccepted(), 2u);
}

// A cancelled transfer, waiting or running, never calls back and gives its
// place to the next; destruction drops the running ones the same way and
// leaves nothing of the client's on the loop.
TEST(AsyncHttpClient, CancelledAndDestroyedTransfersNeverCallBack) {
  // A receiver that never answers, with 60 s time-outs, so no transfer ends on its own during the
  // test.
  HttpService service([](const HttpService::Request&) {
    HttpService::Response r;
    r.hang = true;
    return r;
  });
  ManualClock clock;
  EventLoop loop(clock);
  // Taken before the client exists, to show afterwards that every file the client added to the
  // loop was removed.
  const size_t filesBefore = loop.fileCount();
  int callbacks = 0;
  {
    AsyncHttpClient client(loop, 1);
    auto count = [&callbacks](const AsyncHttpClient::Reply&) { ++callbacks; };
    const auto first = client.post(service.url("/1"), {}, "1", 60000000, count);
    const auto second = client.post(service.url("/2"), {}, "2", 60000000, count);
    const auto third = client.post(service.url("/3"), {}, "3", 60000000, count);
    // With maxActive 1 only /1 runs while /2 and /3 wait, so the receiver sees just one request.
    ASSERT_TRUE(runUntil(loop, [&] { return service.requestCount() == 1; }));
    EXPECT_TRUE(client.cancel(second));
    EXPECT_EQ(client.queuedCount(), 1u);
    // Cancelling the running transfer frees its place; a second cancel of the same id, and one of
    // kNoRequest, answer false.
    EXPECT_TRUE(client.cancel(first));
    EXPECT_FALSE(client.cancel(first));
    EXPECT_FALSE(client.cancel(AsyncHttpClient::kNoRequest));
    // The freed place went to /3 within cancel() itself: one running and none waiting, with no
    // loop pass in between.
    EXPECT_EQ(client.activeCount(), 1u);
    EXPECT_EQ(client.queuedCount(), 0u);
    ASSERT_TRUE(runUntil(loop, [&] { return service.requestCount() == 2; }));
    EXPECT_EQ(service.requests()[1].target, "/3");
    (void)third;
  }
  // The client's scope ended with /3 still running; the destructor dropped it and unwatched every
  // file it had added.
  EXPECT_EQ(loop.fileCount(), filesBefore);
  for (int i = 0; i < 5; ++i) loop.runOnce(5);
  EXPECT_EQ(callbacks, 0);
}

// A GET (a "dlr-url" callback) carries its data in the URL: the headers
// given, no body and nothing that announces one.
TEST(AsyncHttpClient, GetsWithTheHeadersGivenAndNoBody) {
  HttpService service([](const HttpService::Request&) { return answer(202, "ack"); });
  ManualClock clock;
  EventLoop loop(clock);
  AsyncHttpClient client(loop, 4);
  std::optional<AsyncHttpClient::Reply> reply;
  // The body given to a GET is ignored; the receiver must see an empty one.
  client.request(AsyncHttpClient::Method::Get, service.url("/dlr?id=7&status=1"), {"X-Tag: a b"},
                 "not sent", 10000000, [&reply](const AsyncHttpClient::Reply& r) { reply = r; });
  ASSERT_TRUE(runUntil(loop, [&] { return reply.has_value(); }));
  EXPECT_EQ(reply->status, 202);
  EXPECT_EQ(reply->body, "ack");
  EXPECT_TRUE(reply->error.empty()) << reply->error;

  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/dlr?id=7&status=1");
  EXPECT_EQ(requests[0].body, "");
  EXPECT_TRUE(hasHeader(requests[0], "X-Tag: a b"));
  EXPECT_FALSE(hasHeaderNamed(requests[0], "Content-Length"));
  EXPECT_FALSE(hasHeaderNamed(requests[0], "Content-Type"));
  EXPECT_FALSE(hasHeaderNamed(requests[0], "Transfer-Encoding"));
}

// The check is made on the address about to be connected to, so a name
// that resolves to loopback is refused like the literal address, and the
// receiver never sees a connection.
TEST(AsyncHttpClient, RefusesPrivateAddressesAtConnectTime) {
  using Method = AsyncHttpClient::Method;
  HttpService service([](const HttpService::Request&) { return answer(200, "ok"); });
  const std::string port = std::to_string(service.port());
  struct Case {
    const char* name;
    bool refuse;
    Method method;
    std::string url;
    int status;
  } cases[] = {
      {"literal loopback refused", true, Method::Post, "http://127.0.0.1:" + port + "/", 0},
      {"name resolving to loopback refused", true, Method::Post, "http://localhost:" + port + "/", 0},
      {"GET refused too", true, Method::Get, "http://localhost:" + port + "/dlr", 0},
      {"literal loopback allowed when not refusing", false, Method::Post,
       "http://127.0.0.1:" + port + "/", 200},
      {"name allowed when not refusing", false, Method::Get, "http://localhost:" + port + "/", 200},
  };
  // One receiver serves every case, so accepted connections are counted from the previous case's
  // total.
  size_t acceptedBefore = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    EventLoop loop(clock);
    AsyncHttpClient client(loop, 4);
    EXPECT_FALSE(client.refusesPrivateAddresses());
    client.setRefusePrivateAddresses(c.refuse);
    std::optional<AsyncHttpClient::Reply> reply;
    client.request(c.method, c.url, {}, "x", 10000000,
                   [&reply](const AsyncHttpClient::Reply& r) { reply = r; });
    ASSERT_TRUE(runUntil(loop, [&] { return reply.has_value(); }));
    EXPECT_EQ(reply->status, c.status) << reply->error;
    if (c.refuse) {
      // localhost may be tried as ::1 first: either address is named.
      const std::string suffix = " is a private address";
      EXPECT_EQ(reply->error.rfind("refused: ", 0), 0u) << reply->error;
      ASSERT_GE(reply->error.size(), suffix.size()) << reply->error;
      EXPECT_EQ(reply->error.substr(reply->error.size() - suffix.size()), suffix) << reply->error;
      // With a literal address there is only one address curl can try, so the whole text is
      // checked.
      if (c.url.find("127.0.0.1") != std::string::npos) {
        EXPECT_EQ(reply->error, "refused: 127.0.0.1 is a private address");
      }
      EXPECT_EQ(service.connectionsAccepted(), acceptedBefore);
    } else {
      EXPECT_EQ(reply->body, "ok");
      EXPECT_EQ(service.connectionsAccepted(), acceptedBefore + 1);
    }
    acceptedBefore = service.connectionsAccepted();
  }
}

// A proxy named in the environment is not used while refusing: it would
// be the only address checked. Here it is itself private, so which address
// the refusal names shows whether the proxy or the receiver was tried.
TEST(AsyncHttpClient, RefusalIgnoresProxiesFromTheEnvironment) {
  HttpService service([](const HttpService::Request&) { return answer(200); });
  // The ScopedEnv objects are declared before the client, so the variables stay set for its whole
  // life and are restored only after it is gone.
  ScopedEnv proxy("http_proxy", ("http://127.0.0.2:" + std::to_string(service.port())).c_str());
  // Both spellings of no_proxy are cleared so nothing in the environment exempts the receiver's
  // address from the proxy.
  ScopedEnv noProxy("no_proxy", nullptr);
  ScopedEnv noProxyUpper("NO_PROXY", nullptr);
  ManualClock clock;
  EventLoop loop(clock);
  AsyncHttpClient client(loop, 4);
  client.setRefusePrivateAddresses(true);
  std::optional<AsyncHttpClient::Reply> reply;
  client.post(service.url("/"), {}, "x", 10000000,
              [&reply](const AsyncHttpClient::Reply& r) { reply = r; });
  ASSERT_TRUE(runUntil(loop, [&] { return reply.has_value(); }));
  EXPECT_EQ(reply->status, 0);
  EXPECT_EQ(reply->error, "refused: 127.0.0.1 is a private address");
  EXPECT_EQ(service.connectionsAccepted(), 0u);
}
