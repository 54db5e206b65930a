// The status page's data ("/status.json") and files ("/ui"): the document
// built from the metrics, the bound sessions and the upstream binds, and what
// the server answers with and without a token.
#include "management/rest_status_json.h"

#include <gtest/gtest.h>

#include <regex>

#include "management/http_response.h"
#include "management/rest_ui.h"
#include "rest_test_env.h"
#include "runtime/build_info.h"
#include "smpp/pdu_header.h"

namespace {

using nlohmann::json;
using resttest::Env;
using resttest::request;

// An upstream source that returns whatever the test puts in `binds`. Its statusReport is only an
// empty object, because StatusJson reads only bindStatus.
class ListedUpstream final : public UpstreamStatusSource {
 public:
  void statusReport(json& out) override { out = json::object(); }
  // Assignment replaces the caller's vector entirely, so the reused bindRows_ never keeps rows
  // from an earlier build.
  void bindStatus(std::vector<UpstreamBindStatus>& out) override { out = binds; }
  std::vector<UpstreamBindStatus> binds;
};

// An ESME source that returns exactly `rows` on each call. Like ListedUpstream, it overwrites the
// reused esmeRows_.
class ListedESMEs final : public BoundESMESource {
 public:
  void boundESMEs(std::vector<BoundESMEStatus>& out) override { out = rows; }
  std::vector<BoundESMEStatus> rows;
};

UpstreamBindStatus bind(const char* set, const char* target, uint64_t smscid, uint32_t index,
                        UpstreamBindStatus::State state, uint64_t nextTryUs = 0) {
  UpstreamBindStatus b;
  b.targetSet = set;
  b.target = target;
  b.smscid = smscid;
  b.bindIndex = index;
  b.bindType = 2;
  b.host = "10.0.0.1";
  b.port = 2775;
  b.state = state;
  // nextTryUs reaches the document only when the state is BackOff; for any other state it is
  // dropped.
  b.nextTryUs = nextTryUs;
  return b;
}

// Target set A (target t1) and B (empty) are configured; t1 has two binds,
// a target "gone" of set A and a set "Z" are left over from earlier
// configurations.
TEST(StatusJson, DocumentFromMetricsSessionsAndBinds) {
  Env env;
  ListedUpstream upstream;
  ListedESMEs esmes;
  // Taken before the clock advances, so boundSince and nextTry are fixed offsets from this instant
  // rather than from the later build time.
  const uint64_t now = env.clock.nowUs();
  using State = UpstreamBindStatus::State;
  // Binds of one target keep this order in the output, because targetSets appends pointers in
  // input order. "gone" is not configured in A, so it follows t1. "Z" is not configured at all, so
  // it comes last with an empty name.
  upstream.binds = {bind("A", "t1", 0x100, 0, State::Bound),
                    bind("A", "t1", 0x101, 1, State::BackOff, now + 15000000),
                    bind("A", "gone", 0x200, 0, State::AdminDown),
                    bind("Z", "old", 0x300, 0, State::Connecting)};
  // An IPv6 host checks that joinHostPort brackets it, giving "[2001:db8::7]:2775".
  upstream.binds[3].host = "2001:db8::7";
  BoundESMEStatus e;
  e.sessionId = 7;
  // Markup and quotes pass through unchanged: the expected document holds the same string, so
  // build does no HTML escaping.
  e.systemId = "<b>\"x\"</b>";
  // The label must match the one used for the per-ESME series below, or the ESME's rate and
  // throttled count would read 0.
  e.metricsLabel = "<b>\"x\"</b>";
  e.esmeKey = "<b>\"x\"</b>";
  e.address = "127.0.0.1";
  e.port = 40001;
  e.bindCommandId = SMPP::BIND_TRANSMITTER;
  // Bound 90 s before `now`, so boundSince is now/1000 - 90000 ms.
  e.boundSinceUs = now - 90000000;
  e.deliverQueueDepth = 4;
  esmes.rows = {e};

  MetricsRegistry& m = env.metrics;
  m.addCounter("smppSubmitSMTotal", 50);
  m.addCounter("smppSubmitSMRespTotal", 40);
  m.addCounter("smppDeliverSMDLR", 30);
  m.addCounter("smppSubmitSMThrottle", 3);
  m.addCounter("smppSubmitSMRespRefused", 2);
  // "failed" sums this and the next counter: 5 + 1 = 6.
  m.addCounter("smppSubmitSMNoRoute", 5);
  m.addCounter("smppSubmitSMUnanswered", 1);
  m.setGauge("sysDeliverSMQueue_fifo_queue_size", 9);
  m.addCounter(metricSeries("smppSubmitSMThrottle_ESME", {{"esme", e.metricsLabel}}), 3);
  m.addRate(metricSeries("smppSubmitSMRate_ESME", {{"esme", e.metricsLabel}}), 12);
  // SMSC series are keyed by target name. Only t1 gets any, so "gone" and "old" show zero rate,
  // answers and refusals.
  m.addRate(metricSeries("smppSubmitSMRate_SMSC", {{"smsc", "t1"}}), 11);
  m.addCounter(metricSeries("smppSubmitSMResp_SMSC", {{"smsc", "t1"}}), 40);
  m.addCounter(metricSeries("smppSubmitSMRespRefused_SMSC", {{"smsc", "t1"}}), 2);

  // The start time is read from steadyNs here. After the 1.5 s advance, uptimeSeconds is 1500000 /
  // 1000000 = 1 by integer division, and startedAt is nowMs - 1500.
  StatusJson status(StatusJsonDeps{env.config, m, upstream, &esmes, env.clock});
  env.clock.advanceUs(1500000);  // the rate windows above close
  // Set after construction: build reads the generation on each call and copies it unchanged.
  env.config.configGeneration = 1700000000123456ULL;
  const uint64_t nowMs = env.clock.nowUs() / 1000;

  // JSON objects compare by key whatever their order, but arrays compare in order. So this fixes
  // the order of sets, targets and binds, not of fields.
  const json expected = {
      {"version", kBuildRevision},
      {"buildTime", std::string(kBuildDate) + " " + kBuildTime},
      {"now", nowMs},
      {"startedAt", nowMs - 1500},
      {"uptimeSeconds", 1},
      {"configGeneration", 1700000000123456ULL},
      {"totals",
       {{"submits", 50}, {"responses", 40}, {"receipts", 30}, {"throttled", 3}, {"refused", 2},
        {"failed", 6}, {"deliverQueue", 9}}},
      {"esmes", json::array({{{"systemId", "<b>\"x\"</b>"},
                              {"address", "127.0.0.1"},
                              {"port", 40001},
                              {"bindType", "transmitter"},
                              {"boundSince", now / 1000 - 90000},
                              {"submitRate", 12},
                              {"throttled", 3},
                              {"deliverQueue", 4}}})},
      {"targetSets",
       json::array(
           {{{"id", "A"},
             {"name", "Set A"},
             {"submitsEnabled", true},
             {"targets",
              json::array(
                  {{{"name", "t1"},
                    {"submitRate", 11},
                    {"answers", 40},
                    {"refusals", 2},
                    {"binds", json::array({{{"smscid", 0x100},
                                            {"bindIndex", 0},
                                            {"bindType", "transceiver"},
                                            {"address", "10.0.0.1:2775"},
                                            {"state", "bound"}},
                                           {{"smscid", 0x101},
                                            {"bindIndex", 1},
                                            {"bindType", "transceiver"},
                                            {"address", "10.0.0.1:2775"},
                                            {"state", "back-off"},
                                            {"nextTry", now / 1000 + 15000}}})}},
                   {{"name", "gone"},
                    {"submitRate", 0},
                    {"answers", 0},
                    {"refusals", 0},
                    {"binds", json::array({{{"smscid", 0x200},
                                            {"bindIndex", 0},
                                            {"bindType", "transceiver"},
                                            {"address", "10.0.0.1:2775"},
                                            {"state", "admin-down"}}})}}})}},
            {{"id", "B"}, {"name", "Set B"}, {"submitsEnabled", false}, {"targets", json::array()}},
            {{"id", "Z"},
             {"name", ""},
             {"submitsEnabled", false},
             {"targets", json::array({{{"name", "old"},
                                       {"submitRate", 0},
                                       {"answers", 0},
                                       {"refusals", 0},
                                       {"binds", json::array({{{"smscid", 0x300},
                                                               {"bindIndex", 0},
                                                               {"bindType", "transceiver"},
                                                               {"address", "[2001:db8::7]:2775"},
                                                               {"state", "connecting"}}})}}})}}})},
  };
  EXPECT_EQ(status.build(), expected);

  // Rates are per second: once the load stops they fall back to zero.
  env.clock.advanceUs(2000000);
  // This second build reuses the same StatusJson and its row buffers. Uptime is now 3.5 s, which
  // truncates to 3.
  const json later = status.build();
  EXPECT_EQ(later["esmes"][0]["submitRate"], 0);
  EXPECT_EQ(later["targetSets"][0]["targets"][0]["submitRate"], 0);
  EXPECT_EQ(later["uptimeSeconds"], 3);
}

// There is no ESME source (null), and env.status is the upstream source, which lists no binds in
// this test.
TEST(StatusJson, WithoutSessionsOrBinds) {
  Env env;
  const json doc = StatusJson(StatusJsonDeps{env.config, env.metrics, env.status, nullptr, env.clock}).build();
  EXPECT_EQ(doc["esmes"], json::array());
  // The configured target still gets a row, with an empty bind list, because targetRow is called
  // with null when no bind names it.
  EXPECT_EQ(doc["targetSets"][0]["targets"][0]["binds"], json::array());
  EXPECT_EQ(doc["targetSets"][0]["targets"][0]["name"], "t1");
  EXPECT_EQ(doc["totals"]["submits"], 0);
}

std::string header(const resttest::Reply& reply, const std::string& name) {
  const std::string key = "\r\n" + name + ": ";
  size_t at = reply.head.find(key);
  if (at == std::string::npos) return "<none>";
  // If no CRLF follows, `end` is npos and substr takes the rest of the head.
  size_t end = reply.head.find("\r\n", at + key.size());
  return reply.head.substr(at + key.size(), end - at - key.size());
}

// "/status.json" takes the bearer token of the other protected routes.
TEST(StatusJsonRoute, NeedsAValidToken) {
  Env env;
  struct Case {
    const char* name;
    std::string token;
    int status;
  };
  // "wvq" is a token the test environment accepts; the other two cases must both be refused.
  const Case cases[] = {{"no token", "", 401}, {"unknown token", "nope", 401}, {"valid token", "wvq", 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resttest::Reply reply = env.send(request("GET", "/status.json", "", "", c.token));
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 401) {
      // A refused request gets "{}" as its body, not the document.
      EXPECT_EQ(reply.body, "{}");
      continue;
    }
    EXPECT_EQ(header(reply, "Content-Type"), "application/json");
    // The data is never cached, unlike the page's files, which use no-cache.
    EXPECT_EQ(header(reply, "Cache-Control"), "no-store");
    EXPECT_EQ(header(reply, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(header(reply, "Content-Length"), std::to_string(reply.body.size()));
    const json doc = json::parse(reply.body);
    EXPECT_EQ(doc["version"], kBuildRevision);
    // Two sets, the ones configured in Env, appear even though no binds are listed.
    EXPECT_EQ(doc["targetSets"].size(), 2u);
  }
  // An expired token is refused like an unknown one.
  env.clock.advanceUs(91ULL * 24 * 3600 * 1000000);
  EXPECT_EQ(env.send(request("GET", "/status.json", "", "", "wvq")).status, 401);
}

// The page's files need no token, come with their content type and, for the
// page itself, a policy that allows scripts and styles from the daemon only.
TEST(StatusPageRoute, ServesTheCompiledInFiles) {
  Env env;
  struct Case {
    const char* path;
    const char* contentType;
    const char* contains;
    bool policy;
  };
  // "/ui" and "/ui/" both serve the HTML page. Only that page expects a Content-Security-Policy
  // header.
  const Case cases[] = {
      {"/ui", "text/html; charset=utf-8", "<script src=\"/ui/app.js\" defer></script>", true},
      {"/ui/", "text/html; charset=utf-8", "<title>Tandrel status</title>", true},
      {"/ui/app.js", "text/javascript; charset=utf-8", "fetch('/status.json'", false},
      {"/ui/style.css", "text/css; charset=utf-8", ".plots", false},
      {"/ui/favicon.svg", "image/svg+xml", "<svg", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The last argument is empty, so these files are fetched with no token at all.
    resttest::Reply reply = env.send(request("GET", c.path, "", "", ""));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(header(reply, "Content-Type"), c.contentType);
    EXPECT_EQ(header(reply, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(header(reply, "Cache-Control"), "no-cache");
    EXPECT_EQ(header(reply, "Content-Length"), std::to_string(reply.body.size()));
    // Each file must contain a marker string of its own, so a path cannot silently serve another
    // file.
    EXPECT_NE(reply.body.find(c.contains), std::string::npos);
    const std::string policy = header(reply, "Content-Security-Policy");
    if (c.policy) {
      EXPECT_NE(policy.find("script-src 'self'"), std::string::npos) << policy;
      // "unsafe-inline" would let inline scripts or styles run, so the policy must not contain it.
      EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos) << policy;
      EXPECT_NE(policy.find("connect-src 'self'"), std::string::npos) << policy;
    } else {
      EXPECT_EQ(policy, "<none>");
    }
  }
  // Anything else under /ui is no file: it goes where it went before.
  EXPECT_EQ(env.send(request("GET", "/ui/missing.js", "", "", "")).status, 401);
  // With a valid token, an unknown file under /ui gets exactly the server's default reply, byte
  // for byte.
  EXPECT_EQ(env.send(request("GET", "/ui/missing.js", "", "", "wvq")).raw, std::string(http::kDefaultReply));
}

// The page carries no inline script or style, which the policy would block.
TEST(StatusPageRoute, PageHasNoInlineScriptOrStyle) {
  std::string page;
  for (size_t i = 0; i < kUiFileCount; ++i) {
    // The page is looked up among the compiled-in files by name.
    if (kUiFiles[i].name == "index.html") page = std::string(kUiFiles[i].body);
  }
  // Without this, every find below would pass trivially on an empty string.
  ASSERT_FALSE(page.empty());
  EXPECT_EQ(page.find("<style"), std::string::npos);
  EXPECT_EQ(page.find("style="), std::string::npos);
  // Only a bare "<script>" is inline; external tags such as `<script src=...>` do not match.
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  // Catches attributes like " onclick=" preceded by whitespace, which a policy without
  // unsafe-inline would block.
  EXPECT_FALSE(std::regex_search(page, std::regex(R"(\son[a-z]+\s*=)"))) << "inline event handler";
}

}  // namespace
