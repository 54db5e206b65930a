#include "cluster/redis_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "redis_server.h"
#include "runtime/clock.h"

namespace {

using testsupport::RedisServer;

RedisSettings settingsFor(const std::string& address, const std::string& password = "",
                          uint64_t timeoutUs = 2000000) {
  RedisSettings s;
  s.address = address;
  s.password = password;
  s.timeoutUs = timeoutUs;
  return s;
}

RedisServer::Options serverOptions(const std::string& password, bool unixSocket) {
  RedisServer::Options o;
  o.password = password;
  o.unixSocket = unixSocket;
  return o;
}

class RedisClientTest : public ::testing::Test {
 protected:
  // Runs passes until cond holds (real waiting only for the sockets; the
  // loop's clock moves by advanceUs per pass, so back-off and time-outs
  // pass without sleeping through them).
  bool pump(const std::function<bool()>& cond, uint64_t advanceUs = 0, int passes = 2000) {
    for (int i = 0; i < passes; ++i) {
      if (cond()) return true;
      loop.runOnce(5);
      clock.advanceUs(advanceUs);
    }
    return cond();
  }

  // Issues a command and waits for its reply.
  resp::Reply call(RedisClient& client, std::vector<std::string> args) {
    bool done = false;
    resp::Reply got;
    client.command(std::move(args), [&](const resp::Reply& r) {
      got = r;
      done = true;
    });
    EXPECT_TRUE(pump([&] { return done; }));
    return got;
  }

  ManualClock clock;
  EventLoop loop{clock};
};

// Everything one pass issues leaves in one write; the replies come back in
// order, binary values whole.
TEST_F(RedisClientTest, PipelinedCommandsAnswerInOrder) {
  for (bool unixSocket : {false, true}) {
    SCOPED_TRACE(unixSocket ? "unix socket" : "tcp");
    RedisServer server(serverOptions("", unixSocket));
    RedisClient client(loop, settingsFor(server.address()));
    client.start();
    ASSERT_TRUE(pump([&] { return client.ready(); }));

    const std::string binary("a\r\n\0b", 5);
    std::vector<std::string> got;
    client.command({"SET", "k", binary}, [&](const resp::Reply& r) { got.push_back("set " + r.text); });
    for (int i = 0; i < 100; ++i) {
      client.command({"INCR", "n"}, [&](const resp::Reply& r) { got.push_back(std::to_string(r.integer)); });
    }
    client.command({"GET", "k"}, [&](const resp::Reply& r) { got.push_back("get " + r.text); });
    client.command({"GET", "missing"}, [&](const resp::Reply& r) {
      got.push_back(r.type == resp::Reply::Type::Nil ? "nil" : "?");
    });
    client.command({"NOSUCHCOMMAND"}, [&](const resp::Reply& r) {
      got.push_back(r.isError() ? "error" : "?");
    });
    EXPECT_EQ(client.inFlight(), 104u);
    ASSERT_TRUE(pump([&] { return got.size() == 104; }));
    EXPECT_EQ(got.front(), "set OK");
    for (int i = 0; i < 100; ++i) EXPECT_EQ(got[1 + i], std::to_string(i + 1));
    EXPECT_EQ(got[101], "get " + binary);
    EXPECT_EQ(got[102], "nil");
    EXPECT_EQ(got[103], "error");
    EXPECT_EQ(client.inFlight(), 0u);
    EXPECT_EQ(client.outages(), 0u);
  }
}

TEST_F(RedisClientTest, PasswordIsSentAfterEachConnect) {
  RedisServer server(serverOptions("s3cret", false));
  RedisClient good(loop, settingsFor(server.address(), "s3cret"));
  good.start();
  ASSERT_TRUE(pump([&] { return good.ready(); }));
  EXPECT_EQ(call(good, {"PING"}).text, "PONG");

  // A wrong password drops the connection before any command goes out on it.
  RedisClient bad(loop, settingsFor(server.address(), "wrong"));
  bad.start();
  ASSERT_TRUE(pump([&] { return bad.outages() == 1; }));
  const resp::Reply refused = call(bad, {"PING"});
  EXPECT_TRUE(refused.isError());
  EXPECT_TRUE(refused.text.starts_with(RedisClient::kUnavailable)) << refused.text;
}

// A server that dies fails what was in flight, commands fail at once while
// it is away, and the client is back once it is: one outage however many
// reconnects failed meanwhile.
TEST_F(RedisClientTest, KilledServerIsOneOutageAndTheClientComesBack) {
  RedisServer server;
  RedisClient client(loop, settingsFor(server.address()));
  client.start();
  ASSERT_TRUE(pump([&] { return client.ready(); }));
  ASSERT_EQ(call(client, {"SET", "k", "v"}).text, "OK");

  server.kill();
  const resp::Reply lost = call(client, {"GET", "k"});
  EXPECT_TRUE(lost.text.starts_with(RedisClient::kUnavailable)) << lost.text;
  EXPECT_FALSE(client.ready());
  EXPECT_EQ(client.outages(), 1u);
  // Several back-off periods pass with the server away.
  pump([] { return false; }, RedisClient::kMaxBackoffUs / 10, 60);
  EXPECT_TRUE(call(client, {"PING"}).text.starts_with(RedisClient::kUnavailable));
  EXPECT_GT(client.outageUs(), 0u);

  server.start();
  ASSERT_TRUE(pump([&] { return client.ready(); }, RedisClient::kMaxBackoffUs / 10));
  EXPECT_EQ(call(client, {"PING"}).text, "PONG");
  EXPECT_EQ(client.outages(), 1u);
  EXPECT_EQ(client.outageUs(), 0u);
}

// A server that stops answering is noticed by the age of the oldest
// command on the loop's clock.
TEST_F(RedisClientTest, SilentServerFailsTheCommandsAfterTheTimeOut) {
  RedisServer server;
  RedisClient client(loop, settingsFor(server.address(), "", 2000000));
  client.start();
  ASSERT_TRUE(pump([&] { return client.ready(); }));
  server.freeze();
  std::vector<std::string> got;
  client.command({"PING"}, [&](const resp::Reply& r) { got.push_back(r.text); });
  pump([] { return false; }, 0, 20);  // the write leaves; no answer comes
  EXPECT_TRUE(got.empty());
  clock.advanceUs(1999999);
  pump([] { return false; }, 0, 5);
  EXPECT_TRUE(got.empty());
  clock.advanceUs(1);
  ASSERT_TRUE(pump([&] { return !got.empty(); }));
  EXPECT_TRUE(got[0].starts_with(RedisClient::kUnavailable)) << got[0];
  EXPECT_NE(got[0].find("time-out"), std::string::npos) << got[0];
  server.thaw();
}

// The client asks the Sentinels in turn (the first one here is not
// running) for the primary, and after the primary dies it follows the
// replica the Sentinel promotes; what was written with WAIT is there.
TEST_F(RedisClientTest, SentinelsNameThePrimaryAndTheClientFollowsAFailover) {
  RedisServer primary;
  RedisServer::Options replicaOptions;
  replicaOptions.replicaOf = primary.port();
  RedisServer replica(replicaOptions);
  testsupport::RedisSentinel sentinel("tandrel", primary.port());

  // Before the primary dies the Sentinel must know its replica.
  RedisClient watcher(loop, settingsFor(sentinel.address()));
  watcher.start();
  ASSERT_TRUE(pump([&] { return watcher.ready(); }));
  ASSERT_TRUE(pump([&] {
    return !call(watcher, {"SENTINEL", "replicas", "tandrel"}).elements.empty();
  }, 100000, 3000));

  RedisSettings settings;
  settings.sentinels = {"127.0.0.1:" + std::to_string(testsupport::freePort()), sentinel.address()};
  settings.masterName = "tandrel";
  RedisClient client(loop, settings);
  client.start();
  ASSERT_TRUE(pump([&] { return client.ready(); }, 100000));
  EXPECT_EQ(client.current(), primary.address());
  ASSERT_EQ(call(client, {"SET", "k", "v"}).text, "OK");
  ASSERT_EQ(call(client, {"WAIT", "1", "2000"}).integer, 1);

  primary.kill();
  ASSERT_TRUE(pump([&] { return client.ready() && client.current() == replica.address(); },
                   100000, 4000));
  EXPECT_EQ(call(client, {"GET", "k"}).text, "v");
  EXPECT_EQ(client.outages(), 1u);
}

// TLS to the server: the certificate must chain to the CA given and name the
// address; one that does not is an outage, and nothing goes out in clear.
TEST_F(RedisClientTest, TlsToTheServerIsVerified) {
  testsupport::TempDir certs;
  ASSERT_EQ(testsupport::makeTestCertificates(certs.path()), "");
  RedisServer::Options options;
  options.tlsDir = certs.path();
  RedisServer server(options);

  RedisSettings settings = settingsFor(server.address());
  settings.tls = true;
  settings.tlsCA = certs.path() + "/ca.pem";
  RedisClient client(loop, settings);
  client.start();
  ASSERT_TRUE(pump([&] { return client.ready(); }));
  const std::string big(100000, 'x');  // many TLS records each way
  ASSERT_EQ(call(client, {"SET", "k", big}).text, "OK");
  EXPECT_EQ(call(client, {"GET", "k"}).text, big);

  RedisSettings untrusted = settings;
  untrusted.tlsCA = certs.path() + "/selfsigned.pem";
  RedisClient refused(loop, untrusted);
  refused.start();
  ASSERT_TRUE(pump([&] { return refused.outages() == 1; }));
  EXPECT_FALSE(refused.ready());
  EXPECT_TRUE(call(refused, {"PING"}).text.starts_with(RedisClient::kUnavailable));
}

TEST(RedisAddress, Forms) {
  struct Case {
    const char* text;
    bool ok;
    bool unixSocket;
    const char* host;
    int port;
  } cases[] = {
      {"127.0.0.1:6379", true, false, "127.0.0.1", 6379},
      {"localhost:7000", true, false, "127.0.0.1", 7000},
      {"[::1]:6380", true, false, "::1", 6380},
      {"unix:/run/redis/redis.sock", true, true, "/run/redis/redis.sock", 0},
      {"redis.example:6379", false, false, "", 0},
      {"127.0.0.1", false, false, "", 0},
      {"127.0.0.1:0", false, false, "", 0},
      {"127.0.0.1:65536", false, false, "", 0},
      {"[::1]6379", false, false, "", 0},
      {"unix:", false, false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    RedisEndpoint e;
    std::string reason;
    ASSERT_EQ(parseRedisAddress(c.text, e, reason), c.ok) << reason;
    if (!c.ok) {
      EXPECT_FALSE(reason.empty());
      continue;
    }
    EXPECT_EQ(e.unixSocket, c.unixSocket);
    EXPECT_EQ(e.host, c.host);
    EXPECT_EQ(e.port, c.port);
  }
}

}  // namespace
